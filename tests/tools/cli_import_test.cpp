// cli_import_test.cpp - `kosched export` and `kosched import` on a real store:
// round trips, the UTF-16 "Windows Registry Editor Version 5.00" format,
// deletions, malformed and unreadable files refused with nothing written,
// deep keys, names a .reg file cannot hold and the store's code page.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kosched_registry.h"
#include "support/regfile_cases.h"
#include "support/cli_fixture.h"

using json = nlohmann::json;
using namespace kstest::cli;
using kstest::kRegSettingsRoot;
using kstest::Utf16le;

namespace {

// Bytes as the comma-separated hex of a .reg file.
std::string HexOf(const std::string &bytes)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(buf, sizeof buf, "%02x", (unsigned char)bytes[i]);
        out += (i ? "," : "") + std::string(buf);
    }
    return out;
}

TEST_F(Cli, ExportImportIntoAnEmptyStoreAndExportAgainGivesTheSameFile)
{
    Sample();
    // Values the library never writes, as another program might store them.
    WriteFile(dir_ + "/odd.reg",
              "REGEDIT4\r\n\r\n[" + Root() +
                  "\\Demo\\Extra]\r\n@=\"default \\\"quoted\\\" C:\\\\path\"\r\n\"Short\"=hex(4):01,00\r\n"
                  "\"Bytes\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,19,\\\r\n"
                  "  1a,1b,1c,1d,1e,1f\r\n\"NoZero\"=hex(1):41,42\r\n\"Lines\"=hex(1):61,0d,0a,62,00\r\n"
                  "\"Empty\"=hex(0):\r\n\"Multi\"=hex(7):61,00,62,00,00\r\n\"Q\"=hex(b):01,02,03,04,05,06,07,08\r\n");
    Ok({"import", dir_ + "/odd.reg"});
    std::string first = Export();
    EXPECT_EQ(0u, first.rfind("REGEDIT4\r\n\r\n[" + Root() + "]\r\n", 0)) << first;
    EXPECT_NE(std::string::npos, first.find("\"Version\"=dword:00020000\r\n")) << first;
    EXPECT_NE(std::string::npos, first.find("\"ScheduleUnits\"=\"Hours\"\r\n")) << first;
    EXPECT_NE(std::string::npos, first.find("\"Short\"=hex(4):01,00\r\n")) << first;
    // Text data gets its terminating zero, as on Windows.
    EXPECT_NE(std::string::npos, first.find("\"NoZero\"=\"AB\"\r\n")) << first;

    Ok({"export", dir_ + "/tree.reg"});
    EXPECT_EQ(first, ReadFile(dir_ + "/tree.reg"));
    std::string fresh = dir_ + "/fresh.db";
    Ok({"--registry", fresh, "import", dir_ + "/tree.reg"});
    EXPECT_EQ(first, Ok({"--registry", fresh, "export"}).out);
    // The imported tree reads back through the library as it was written.
    auto events = [&](const std::vector<std::string> &registry) {
        std::vector<std::string> args = registry;
        args.insert(args.end(), {"event", "list", "--json"});
        json list = json::parse(Ok(args).out);
        // Counted from the moment of the listing (an event that never fired and
        // has no start time is due now), which differs between the two
        // listings when a second boundary falls between them.
        for (auto &e : list) {
            e.erase("SecondsLeft");
            e.erase("SecondsLeftInForce");
            e.erase("SecondsPassed");
            if (e["LastFireTime"].is_null() && e["DefaultSchedule"]["StartTime"].is_null()) {
                e.erase("NextFireTime");
                e.erase("NextFireTimeInForce");
            }
        }
        return list;
    };
    EXPECT_EQ(events({}), events({"--registry", fresh}));
    EXPECT_EQ(Ok({"app", "show", "Demo", "--json"}).out,
              Ok({"--registry", fresh, "app", "show", "Demo", "--json"}).out);

    // An empty store exports the header only, which imports as nothing.
    std::string empty = EmptyStore("empty.db");
    Result e = Ok({"--registry", empty, "export"});
    EXPECT_EQ("REGEDIT4\r\n\r\n", e.out);
}

TEST_F(Cli, AWindows5FileInUtf16IsImportedAndRoundTrips)
{
    // As a Windows registry editor writes it: UTF-16LE with its mark, CRLF, text
    // values as UTF-16 in hex(2) and hex(7), a key and a value to delete.
    std::string expand = HexOf(Utf16le(std::string("%TEMP%\\caf\xC3\xA9", 12) + std::string(1, '\0'), false));
    std::string multi = HexOf(Utf16le(std::string("a\0b\0\0", 5), false));
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"
                       "[" +
                       Root() +
                       "\\Caf\xC3\xA9]\r\n"
                       "\"Version\"=dword:00020000\r\n"
                       "\"AppName\"=\"Caf\xC3\xA9 \xE2\x82\xAC \\\"5\\\"\"\r\n"
                       "\"Path\"=hex(2):" +
                       expand +
                       "\r\n"
                       "\"List\"=hex(7):" +
                       multi +
                       "\r\n"
                       "\"Gone\"=\"soon\"\r\n"
                       "\r\n[" +
                       Root() +
                       "\\Caf\xC3\xA9\\Events\\Old]\r\n\"DisplayName\"=\"old\"\r\n"
                       "\r\n[" +
                       Root() +
                       "\\Caf\xC3\xA9]\r\n\"Gone\"=-\r\n"
                       "\r\n[-" +
                       Root() + "\\Caf\xC3\xA9\\Events\\Old]\r\n";
    WriteFile(dir_ + "/win.reg", Utf16le(text, true));
    Result r = Ok({"import", dir_ + "/win.reg"});
    EXPECT_NE(std::string::npos, r.out.find("2 deletions")) << r.out;

    json app = json::parse(Ok({"app", "show", "Caf\xC3\xA9", "--json"}).out);
    EXPECT_EQ("Caf\xC3\xA9 \xE2\x82\xAC \"5\"", app["AppName"]);
    std::string tree = Export();
    EXPECT_NE(std::string::npos, tree.find("\"AppName\"=\"Caf\xC3\xA9 \xE2\x82\xAC \\\"5\\\"\"")) << tree;
    // UTF-16 text values arrive in the store's code page (UTF-8 here).
    EXPECT_NE(std::string::npos, tree.find("\"Path\"=hex(2):25,54,45,4d,50,25,5c,63,61,66,c3,a9,00")) << tree;
    EXPECT_NE(std::string::npos, tree.find("\"List\"=hex(7):61,00,62,00,00")) << tree;
    EXPECT_EQ(std::string::npos, tree.find("Gone")) << tree;
    EXPECT_EQ(std::string::npos, tree.find("Old")) << tree;
    EXPECT_NE(std::string::npos, tree.find("\\Events]")) << tree;

    WriteFile(dir_ + "/tree.reg", tree);
    std::string fresh = dir_ + "/fresh.db";
    Ok({"--registry", fresh, "import", dir_ + "/tree.reg"});
    EXPECT_EQ(tree, Ok({"--registry", fresh, "export"}).out);
}

TEST_F(Cli, DeletionsInAFileRemoveKeysWithTheirSubtreesAndValues)
{
    Sample();
    WriteFile(dir_ + "/del.reg", "REGEDIT4\r\n\r\n[-" + Root() + "\\Demo\\Events\\Backup]\r\n\r\n[" + Root() +
                                     "\\Demo]\r\n\"ToolTip\"=-\r\n\"NeverThere\"=-\r\n\r\n[-" + Root() +
                                     "\\NoSuchApp]\r\n");
    Ok({"import", dir_ + "/del.reg"});
    json list = json::parse(Ok({"event", "list", "Demo", "--json"}).out);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("Greeting", list[0]["Event"]);
    EXPECT_TRUE(json::parse(Ok({"app", "show", "Demo", "--json"}).out)["ToolTip"].is_null());
    EXPECT_EQ(std::string::npos, Export().find("Backup"));
}

// A malformed file is refused with its line number, and nothing of it is written.
TEST_F(Cli, MalformedFilesAreRefusedWithTheLineAndNothingIsWritten)
{
    Sample();
    std::string before = Export();
    const std::string key = "[" + Root() + "\\Demo\\New]\r\n";
    // Megabytes of well-formed keys and values before the fault: a file read
    // piece by piece still changes nothing.
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "[" + Root() + "\\Demo\\Many" + std::to_string(i) + "]\r\n\"A\"=\"" + std::string(40, 'a') +
                "\"\r\n\"B\"=dword:00000001\r\n\r\n";
    const struct {
        std::string body;
        int line;
        const char *message;
    } cases[] = {
        {"", 1, "empty file"},
        {"REGEDIT5\r\n", 1, "not a registry file"},
        {"Windows Registry Editor Version 4.00\r\n", 1, "not a registry file"},
        {"REGEDIT4\r\n\"A\"=\"1\"\r\n", 2, "value before any [key] line"},
        {"REGEDIT4\r\n\r\n" + many + key + "junk\r\n", 80004, "expected a [key] line"},
        // A NUL is reported wherever it lies, before any other fault.
        {"REGEDIT4\r\n\r\n" + key + "junk\r\n\r\n\"A\"=\"" + std::string("\0", 1) + "\"\r\n", 6, "not a text file"},
        {"REGEDIT4\r\n\r\n" + many + std::string("\"A\"=\"1\0\"\r\n", 10), 80003, "not a text file"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=\"1\"\r\njunk\r\n", 5, "expected a [key] line"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=\"unclosed\r\n", 4, "not closed"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=\"C:\\path\"\r\n", 4, "unknown escape \\p"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\" \"1\"\r\n", 4, "= expected"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=dword:123456789\r\n", 4, "dword: takes 1 to 8 hex digits"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=dword:xyz\r\n", 4, "dword: takes 1 to 8 hex digits"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex:01,zz\r\n", 4, "\"zz\" is not a hex byte"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex:01,,02\r\n", 4, "empty byte"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex:01,\\\r\n  02,1ff\r\n", 4, "on line 5: \"1ff\" is not a hex byte"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex:01,\\\r\n\r\n\"B\"=\"1\"\r\n", 4, "does not start with a hex byte"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex(zz):01\r\n", 4, "hex(N): takes a type number"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=word:1\r\n", 4, "unknown value data"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=\"1\" trailing\r\n", 4, "text after the closing"},
        {"REGEDIT4\r\n\r\n[" + Root() + "\\Demo\r\n", 3, "without a closing ]"},
        {"REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software]\r\n", 3, "keeps only HKEY_LOCAL_MACHINE"},
        {"REGEDIT4\r\n\r\n[NOWHERE\\Software]\r\n", 3, "unknown root key"},
        {"REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE]\r\n", 3, "cannot be deleted"},
        {"REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"A\"=\"1\"\r\n", 3,
         "key HKEY_LOCAL_MACHINE\\Software\\Other lies outside the settings root"},
        {"REGEDIT4\r\n\r\n" + key + "\r\n[-HKEY_LOCAL_MACHINE\\Software]\r\n", 5, "outside the settings root"},
        {"REGEDIT4\r\n\r\n[HKLM\\Software\\Kovane\\Kovane Shared Components\\Tessary]\r\n", 3,
         "outside the settings root"},
        {"REGEDIT4\r\n\r\n[" + Root() + "X\\A]\r\n", 3, "outside the settings root"},
        {"REGEDIT4\r\n\r\n[-" + Root() + "\\Demo]\r\n\"A\"=\"1\"\r\n", 4, "deleted key"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=\"1\"\r\n" + std::string("\0", 1) + "\r\n", 5, "not a text file"},
        {std::string("\xFE\xFF\0R", 4), 1, "big-endian"},
        {"Windows Registry Editor Version 5.00\r\n\r\n" + key + "\"A\"=\"\xFF\xFE\"\r\n", 4, "code page"},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string file = dir_ + "/bad" + std::to_string(++n) + ".reg";
        WriteFile(file, c.body);
        Result r = Kosched({"import", file});
        EXPECT_EQ(1, r.code) << "case " << n << "\n" << r.err;
        std::string where = file + ":" + std::to_string(c.line) + ": ";
        EXPECT_NE(std::string::npos, r.err.find(where)) << "case " << n << "\nstderr: " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << "case " << n << "\nstderr: " << r.err;
        EXPECT_NE(std::string::npos, r.err.find("nothing was imported")) << r.err;
    }
    // A UTF-16 file with a broken surrogate, on its third line.
    WriteFile(dir_ + "/bad16.reg", Utf16le("Windows Registry Editor Version 5.00\r\n\r\n[", true) +
                                       std::string("\x00\xD8", 2) + Utf16le("x]\r\n", false));
    Result r = Kosched({"import", dir_ + "/bad16.reg"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("bad16.reg:3: not valid UTF-16LE")) << r.err;

    // A file whose text is well formed but whose last change the store refuses
    // (a key name over 255 characters): everything before it is rolled back.
    WriteFile(dir_ + "/late.reg", "REGEDIT4\r\n\r\n" + key + "\"A\"=\"1\"\r\n\r\n[" + Root() +
                                      "\\Demo]\r\n\"ToolTip\"=-\r\n"
                                      "\r\n[-" +
                                      Root() + "\\Demo\\Events\\Backup]\r\n\r\n[" + Root() + "\\" +
                                      std::string(300, 'k') + "]\r\n");
    r = Kosched({"import", dir_ + "/late.reg"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("late.reg:11: creating key")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("nothing was imported")) << r.err;

    EXPECT_EQ(before, Export());
}

TEST_F(Cli, UnreadableFilesAreRefused)
{
    const struct {
        std::string path;
        const char *message;
    } cases[] = {
        {dir_ + "/missing.reg", "No such file or directory"},
        {dir_, "cannot read"},
    };
    for (const auto &c : cases) {
        Result r = Kosched({"import", c.path});
        EXPECT_EQ(1, r.code) << c.path;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
    Ok({"app", "create", "A"});
    Result r = Kosched({"export", dir_ + "/no/such/dir/tree.reg"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("cannot write")) << r.err;
}

// A key far deeper than an import makes, made by another program through the
// registry API: export walks it without recursion (a small stack suffices) and
// writes every level.
TEST_F(Cli, ADeepKeyIsExportedWithASmallStack)
{
    const int depth = 5000;
    ASSERT_TRUE(InChild([&] {
        HKEY key = nullptr;
        if (KsRegistryBegin() != 0 || RegCreateKeyA(HKEY_LOCAL_MACHINE, kRegSettingsRoot, &key) != 0)
            return false;
        for (int i = 0; i < depth; ++i) {
            HKEY child = nullptr;
            if (RegCreateKeyA(key, "k", &child) != 0)
                return false;
            RegCloseKey(key);
            key = child;
        }
        bool ok = RegSetValueExA(key, "Bottom", 0, REG_SZ, reinterpret_cast<const BYTE *>("x"), 2) == 0;
        RegCloseKey(key);
        return KsRegistryEnd(ok) == 0 && ok;
    }));
    std::string file = dir_ + "/deep.reg";
    How smallStack;
    smallStack.stackLimit = 1 << 20;
    Result r = Finish(Spawn({"export", file}, smallStack));
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("exported " + std::to_string(depth + 1) + " keys")) << r.out;
    std::string text = ReadFile(file);
    std::string bottom = "[" + Root();
    for (int i = 0; i < depth; ++i)
        bottom += "\\k";
    bottom += "]\r\n\"Bottom\"=\"x\"\r\n\r\n";
    ASSERT_GE(text.size(), bottom.size());
    EXPECT_EQ(bottom, text.substr(text.size() - bottom.size()));
}

// Import makes keys down to the depth limit, and refuses a deeper one with its
// line (nothing written); what it makes exports and imports again unchanged.
TEST_F(Cli, ImportRefusesKeysDeeperThanTheLimit)
{
    const int rootDepth = 5; // Software\Kovane\Kovane Shared Components\Tessary\Settings
    std::string path = Root();
    for (int i = rootDepth; i < 512; ++i)
        path += "\\" + std::string(200, 'd');
    WriteFile(dir_ + "/deepest.reg", "REGEDIT4\r\n\r\n[" + path + "]\r\n\"V\"=dword:00000001\r\n");
    WriteFile(dir_ + "/deeper.reg", "REGEDIT4\r\n\r\n[" + Root() + "\\A]\r\n\r\n[" + path + "\\x]\r\n");
    Result r = Kosched({"import", dir_ + "/deeper.reg"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("deeper.reg:5: key 513 levels deep: a key lies at most 512 levels"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("nothing was imported")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(store_));

    Ok({"import", dir_ + "/deepest.reg"});
    std::string tree = Export();
    EXPECT_NE(std::string::npos, tree.find("[" + path + "]\r\n\"V\"=dword:00000001\r\n")) << tree.size();
    WriteFile(dir_ + "/tree.reg", tree);
    std::string fresh = dir_ + "/fresh.db";
    Ok({"--registry", fresh, "import", dir_ + "/tree.reg"});
    EXPECT_EQ(tree, Ok({"--registry", fresh, "export"}).out);
}

// A name with a line break cannot be written to a .reg file: export writes
// everything else, names what it left out, and fails.
TEST_F(Cli, ExportLeavesOutNamesWithALineBreakAndSaysSo)
{
    Sample();
    Ok({"app", "create", "Two\nLines", "--app-name", "odd"});
    ASSERT_TRUE(InChild([] {
        HKEY key = nullptr;
        std::string path = std::string(kRegSettingsRoot) + "\\Demo";
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != 0)
            return false;
        bool ok = RegSetValueExA(key, "Bad\r\nName", 0, REG_SZ, reinterpret_cast<const BYTE *>("v"), 2) == 0 &&
                  RegSetValueExA(key, "After", 0, REG_SZ, reinterpret_cast<const BYTE *>("w"), 2) == 0;
        RegCloseKey(key);
        return ok;
    }));
    for (bool toFile : {false, true}) {
        std::string file = dir_ + "/tree.reg";
        Result r = toFile ? Kosched({"export", file}) : Kosched({"export"});
        std::string text = toFile ? ReadFile(file) : r.out;
        EXPECT_EQ(1, r.code) << r.err;
        EXPECT_NE(std::string::npos,
                  r.err.find("left out key \"" + std::string(kRegSettingsRoot) + "\\Two\\nLines\" and"))
            << r.err;
        EXPECT_NE(std::string::npos,
                  r.err.find("left out value \"Bad\\r\\nName\" of key \"" + std::string(kRegSettingsRoot) + "\\Demo\""))
            << r.err;
        EXPECT_NE(std::string::npos, r.err.find("2 names could not be written")) << r.err;
        EXPECT_EQ(std::string::npos, text.find("Lines")) << text;
        EXPECT_EQ(std::string::npos, text.find("Bad")) << text;
        // Everything else is there: the file imports into a fresh store.
        EXPECT_NE(std::string::npos, text.find("\"After\"=\"w\"\r\n")) << text;
        EXPECT_NE(std::string::npos, text.find("\"DisplayName\"=\"Nightly backup\"")) << text;
        WriteFile(dir_ + "/copy.reg", text);
        std::string fresh = dir_ + "/fresh" + std::to_string(toFile) + ".db";
        Ok({"--registry", fresh, "import", dir_ + "/copy.reg"});
        EXPECT_EQ(Ok({"menu", "list", "Demo", "--json"}).out,
                  Ok({"--registry", fresh, "menu", "list", "Demo", "--json"}).out);
    }
}

// The store's code page is the library's: for a locale that is not installed,
// the character set its name gives, as the library reads the strings.
TEST_F(Cli, ImportTurnsTextIntoTheLibrarysCodePageForALocaleNotInstalled)
{
    std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n[" + Root() + "\\Cafe]\r\n\"AppName\"=\"caf\xC3\xA9\"\r\n";
    WriteFile(dir_ + "/cafe.reg", Utf16le(text, true));
    const struct {
        const char *locale;
        std::string stored;
    } cases[] = {
        {"xx_XX.UTF-8", "\"AppName\"=\"caf\xC3\xA9\"\r\n"},
        {"xx_XX.ISO-8859-1", "\"AppName\"=\"caf\xE9\"\r\n"},
    };
    for (const auto &c : cases) {
        setenv("LC_ALL", c.locale, 1);
        std::string store = dir_ + "/" + c.locale + ".db";
        Ok({"--registry", store, "import", dir_ + "/cafe.reg"});
        std::string tree = Ok({"--registry", store, "export"}).out;
        EXPECT_NE(std::string::npos, tree.find(c.stored)) << c.locale << "\n" << tree;
        if (std::string(c.locale).find("UTF-8") != std::string::npos) {
            json app = json::parse(Ok({"--registry", store, "app", "show", "Cafe", "--json"}).out);
            EXPECT_EQ("caf\xC3\xA9", app["AppName"]);
        }
    }
    setenv("LC_ALL", "C.UTF-8", 1);
}

// Keys outside the settings root are refused (in the malformed files above);
// the root spelled in another case or with doubled backslashes is the root.
TEST_F(Cli, ImportTakesTheSettingsRootAsTheStoreSpellsIt)
{
    WriteFile(dir_ + "/case.reg", "REGEDIT4\r\n\r\n[hklm\\SOFTWARE\\\\kovane\\Kovane shared components\\TESSARY\\"
                                  "settings\\\\Demo\\]\r\n\"AppName\"=\"x\"\r\n");
    Ok({"import", dir_ + "/case.reg"});
    EXPECT_EQ("x", json::parse(Ok({"app", "show", "Demo", "--json"}).out)["AppName"]);
}

} // namespace
