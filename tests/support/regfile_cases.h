// regfile_cases.h - .reg files as Windows' registry editor reads them: each
// file with the tree it makes below the settings root, or refused with the
// line of the bad statement. `kosched import` is tested against the table on
// Linux, Wine's `reg import` against the same table under Wine, so that every
// rule of the table is Windows' own. Also the tree dump both compare, and the
// tree of the export test with the "Windows Registry Editor Version 5.00" text
// that Windows' editor writes of it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include "KoSched.h"
#include "kosched_registry.h"
#endif

namespace kstest {

// The settings root below HKEY_LOCAL_MACHINE; the cases write below its key "T".
inline const char kRegSettingsRoot[] = "Software\\Kovane\\Kovane Shared Components\\Tessary\\Settings";

// What Windows does with a statement that kosched refuses (the value "Bad").
enum class Windows {
    Drops, // Windows sets no value "Bad" either: kosched keeps nothing that Windows drops
    Reads, // Windows reads it anyway (with a warning, or in a form kosched does not take)
};

struct RegFileCase {
    const char *what;
    std::string text;   // "%K" is the key "T" below the settings root, "%R" the settings root below HKLM
    int line;           // 0: imported; else refused, naming this line
    std::string result; // imported: the tree as RegTreeDump writes it; refused: a part of the message
    Windows windows = Windows::Drops;
};

// The text of a case as the file holds it.
inline std::string RegCaseText(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "%K") == 0) {
            out += std::string("HKEY_LOCAL_MACHINE\\") + kRegSettingsRoot + "\\T";
            ++i;
        } else if (text.compare(i, 2, "%R") == 0) {
            out += kRegSettingsRoot;
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// LF line ends as CR LF.
inline std::string Crlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// UTF-8 text as UTF-16LE, with the byte order mark when bom.
inline std::string Utf16le(const std::string &utf8, bool bom)
{
    std::string out = bom ? std::string("\xFF\xFE", 2) : "";
    auto unit = [&out](unsigned long u) {
        out.push_back((char)(u & 0xFF));
        out.push_back((char)(u >> 8));
    };
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        int n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        unsigned long cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < n && i + k < utf8.size(); ++k)
            cp = (cp << 6) | ((unsigned char)utf8[i + k] & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// The cases. Texts are REGEDIT4 with LF line ends, written with CR LF; a case
// that starts with "raw:" is written as it stands, one that starts with
// "utf16:" as UTF-16LE with the byte order mark and CR LF.
inline std::vector<RegFileCase> RegFileCases()
{
    const std::string h = "REGEDIT4\n\n[%K]\n";
    return {
        // --- read as Windows reads them
        {"plain values", h + "\"a\"=\"b\"\n@=\"d\"\n\"n\"=dword:0000002a\n\"h\"=hex:01,ff\n", 0,
         "[T]\n@=\"d\"\n\"a\"=\"b\"\n\"h\"=hex:01,ff\n\"n\"=dword:0000002a\n"},
        {"blanks and tabs before the header", " \tREGEDIT4\n\n[%K]\n\"a\"=\"b\"\n", 0, "[T]\n\"a\"=\"b\"\n"},
        {"LF line ends and a CR alone", "raw:REGEDIT4\n[%K]\n\"a\"=\"b\"\r\"c\"=\"d\"\r\n", 0,
         "[T]\n\"a\"=\"b\"\n\"c\"=\"d\"\n"},
        {"comments after data", h + "\"a\"=\"b\" ;note\n\"d\"=dword:1234;5678\n\"x\"=\"1\"\n\"x\"=- ;gone\n", 0,
         "[T]\n\"a\"=\"b\"\n\"d\"=dword:00001234\n"},
        {"a comment after a key line", "REGEDIT4\n\n[%K] ; the key\n\"a\"=\"b\"\n", 0, "[T]\n\"a\"=\"b\"\n"},
        {"# and ; comment lines, indented too", h + "# one\n  ; two\n\t# three\n\"a\"=\"b\"\n", 0,
         "[T]\n\"a\"=\"b\"\n"},
        {"blanks before a line, around = and after data", h + "  \"a\" = \"b\"  \n@ =\t\"d\"\t\n\t[%K\\s]\n", 0,
         "[T]\n@=\"d\"\n\"a\"=\"b\"\n[T\\s]\n"},
        {"blanks between dword: and its digits", h + "\"a\"=dword: 12\n\"b\"=dword:\t34 \n", 0,
         "[T]\n\"a\"=dword:00000012\n\"b\"=dword:00000034\n"},
        {"a comment after a continuation backslash", h + "\"h\"=hex:01,02,\\ ;more\n  03\n", 0,
         "[T]\n\"h\"=hex:01,02,03\n"},
        {"comment, blank and blank-looking lines inside a continuation",
         h + "\"h\"=hex:01,\\\n;c\n\n  \t\n  ; c\n  02,\\\n\n  03\n\"z\"=\"ok\"\n", 0,
         "[T]\n\"h\"=hex:01,02,03\n\"z\"=\"ok\"\n"},
        {"a last line that ends in a continuation backslash",
         "raw:REGEDIT4\r\n\r\n[%K]\r\n\"z\"=\"ok\"\r\n\"h\"=hex:01,02,\\", 0, "[T]\n\"h\"=hex:01,02\n\"z\"=\"ok\"\n"},
        {"a continuation followed by blank and comment lines only", h + "\"h\"=hex:01,\\\n\n; end\n", 0,
         "[T]\n\"h\"=hex:01\n"},
        {"hex forms: blanks before bytes, one digit, a last comma, a backslash first",
         h + "\"a\"=hex: 01, 2,\t3\n\"b\"=hex:01,02,\n\"c\"=hex:01, \\\n  03\n\"d\"=hex:\\\n  04\n\"e\"=hex:\n"
             "\"f\"=hex:01,02 ;c\n",
         0, "[T]\n\"a\"=hex:01,02,03\n\"b\"=hex:01,02\n\"c\"=hex:01,03\n\"d\"=hex:04\n\"e\"=hex:\n\"f\"=hex:01,02\n"},
        {"hex(N) types",
         h + "\"a\"=hex( 4):01,00\n\"b\"=hex(A):01\n\"c\"=hex(0):\n\"q\"=hex(b):01,02,03,04,05,06,07,08\n", 0,
         "[T]\n\"a\"=hex(4):01,00\n\"b\"=hex(a):01\n\"c\"=hex(0):\n\"q\"=hex(b):01,02,03,04,05,06,07,08\n"},
        {"hex(1), hex(2) and hex(7) get their terminating zero",
         h + "\"s\"=hex(1):41,42\n\"x\"=hex(2):41,42\n\"x0\"=hex(2):41,00\n\"xe\"=hex(2):\n\"m\"=hex(7):41,00,42\n"
             "\"m2\"=hex(7):41,00,42,00\n\"m3\"=hex(7):41,00,42,00,00\n",
         0,
         "[T]\n\"m\"=hex(7):41,00,42,00\n\"m2\"=hex(7):41,00,42,00\n\"m3\"=hex(7):41,00,42,00,00\n\"s\"=\"AB\"\n"
         "\"x\"=hex(2):41,42,00\n\"x0\"=hex(2):41,00\n\"xe\"=hex(2):\n"},
        {"Windows Registry Editor 5.00 in UTF-16LE: text in the code page, UTF-16 data with its terminator",
         "utf16:Windows Registry Editor Version 5.00\n\n[%K]\n\"t\"=\"caf\xC3\xA9\"\n\"x\"=hex(2):41,00,42,00\n"
         "\"m\"=hex(7):41,00,00,00,42,00\n\"s\"=hex(1):43,00\n\"b\"=hex:41,00\n",
         0,
         "[T]\n\"b\"=hex:41,00\n\"m\"=hex(7):41,00,42,00\n\"s\"=\"C\"\n\"t\"=hex(1):63,61,66,e9,00\n\"x\"=hex(2):41,42,"
         "00\n"},
        {"Windows Registry Editor 5.00 without a byte order mark: hex(2) data is bytes",
         "Windows Registry Editor Version 5.00\n\n[%K]\n\"x\"=hex(2):41,00,42\n", 0, "[T]\n\"x\"=hex(2):41,00,42,00\n"},
        {"HKLM, deleted keys and values",
         "REGEDIT4\n\n[HKLM\\%R\\T\\a]\n\"v\"=\"1\"\n\n[%K\\b]\n\"v\"=\"2\"\n\n[-%K\\b]\n\n[%K]\n\"x\"=\"1\"\n\"x\"=-"
         "\n",
         0, "[T]\n[T\\a]\n\"v\"=\"1\"\n"},

        {"a comment after a key deletion", h + "\"a\"=\"b\"\n[%K\\b]\n\"v\"=\"1\"\n[-%K\\b] ; gone\n", 0,
         "[T]\n\"a\"=\"b\"\n"},
        {"a root in lower case, empty path components, \"\" for the default value",
         "REGEDIT4\n\n[hkey_local_machine\\%R\\T\\\\a\\]\n\"\"=\"x\"\n", 0, "[T]\n[T\\a]\n@=\"x\"\n"},

        // --- refused, naming the line of the bad statement
        {"a continuation followed by a blank line and a value line",
         h + "\"Bad\"=hex(2):4c,69,6e,65,20,\\\n\n\"b\"=\"x\"\n", 4,
         "continued on line 6 by a line that does not start"},
        {"a line holding only a backslash inside a continuation", h + "\"Bad\"=hex(2):4c,\\\n\\\n  41,42\n", 4,
         "continued on line 5 by a line that does not start"},
        {"a # comment inside a continuation", h + "\"Bad\"=hex:01,\\\n  # c\n  02\n", 4, "continued on line 5"},
        {"a bad byte on a continuation line", h + "\"Bad\"=hex:01,\\\n  02,1ff\n", 4,
         "on line 5: \"1ff\" is not a hex byte"},
        {"a blank after the header", "REGEDIT4 \n\n[%K]\n\"Bad\"=\"x\"\n", 1, "text after the header REGEDIT4"},
        {"a blank line before the header", "\nREGEDIT4\n\n[%K]\n\"Bad\"=\"x\"\n", 1, "not a registry file"},
        {"a header in lower case", "regedit4\n\n[%K]\n\"Bad\"=\"x\"\n", 1, "not a registry file"},
        {"DWORD: in capitals", h + "\"Bad\"=DWORD:1\n", 4, "written in lower case"},
        {"HEX: in capitals", h + "\"Bad\"=HEX:01\n", 4, "written in lower case"},
        {"Hex(2): in capitals", h + "\"Bad\"=Hex(2):41\n", 4, "written in lower case"},
        {"a blank before a comma in hex data", h + "\"Bad\"=hex:01 ,02\n", 4, "a blank before a comma"},
        {"a continuation backslash right after a byte", h + "\"Bad\"=hex:01\\\n  02\n", 4,
         "a continuation backslash right after a byte"},
        {"an empty byte", h + "\"Bad\"=hex:01,,02\n", 4, "empty byte"},
        {"text after a continuation backslash", h + "\"Bad\"=hex:01,\\ x\n  03\n", 4, "text after the continuation"},
        {"a blank between hex bytes", h + "\"Bad\"=hex:01 02\n", 4, "a blank between two hex bytes"},
        {"a CR alone inside a string", "raw:REGEDIT4\r\n\r\n[%K]\r\n\"Bad\"=\"x\ry\"\r\n", 4, "not closed"},
        {"text after a string", h + "\"Bad\"=\"x\" y\n", 4, "text after the closing \""},
        {"a blank inside dword data", h + "\"Bad\"=dword:1 2\n", 4, "dword: takes 1 to 8 hex digits"},
        {"dword data with 0x", h + "\"Bad\"=dword:0x10\n", 4, "dword: takes 1 to 8 hex digits"},
        {"nine dword digits", h + "\"Bad\"=dword:123456789\n", 4, "dword: takes 1 to 8 hex digits"},
        {"hex(0x2):", h + "\"Bad\"=hex(0x2):41\n", 4, "hex(N): takes a type number"},
        {"a blank between hex and its colon", h + "\"Bad\"=hex :01\n", 4, "unknown value data"},
        {"text after a value deletion", h + "\"Bad\"=- x\n", 4, "text after the - of a value deletion"},
        {"text between a value name and its =", h + "\"Bad\" x=\"b\"\n", 4, "= expected after the value name"},
        {"a value before any key line", "REGEDIT4\n\n\"Bad\"=\"1\"\n", 3, "value before any [key] line"},
        {"a line that is no statement", h + "Bad = 1\n", 4, "expected a [key] line"},
        {"an unknown escape", h + "\"Bad\"=\"a\\qb\"\n", 4, "unknown escape \\q", Windows::Reads},
        {"a hex byte of three digits", h + "\"Bad\"=hex:001\n", 4, "\"001\" is not a hex byte", Windows::Reads},
        {"text after the ] of a key line", "REGEDIT4\n\n[%K]x\n\"Bad\"=\"1\"\n", 3, "text after the ]", Windows::Reads},
        {"a blank after the [ of a key line", h + "[ %K\\s]\n\"Bad\"=\"1\"\n", 4, "a blank before the key path",
         Windows::Reads},
    };
}

// A tree for the export test, as a REGEDIT4 file (LF line ends, "%K" as in
// the cases; text in code page 1252), each key's values in the order Windows
// enumerates them, and the "Windows Registry Editor Version 5.00" text that
// Windows' editor exports of the key "T" (UTF-8 here, LF line ends; the file
// is UTF-16LE with its byte order mark and CR LF).
inline const char kRegExportTree[] =
    "REGEDIT4\n\n[%K]\n@=\"default\"\n\"Dword\"=dword:0000002a\n"
    "\"Expand\"=hex(2):25,53,79,73,74,65,6d,52,6f,6f,74,25,5c,73,79,73,74,65,6d,33,32,5c,63,61,66,e9,00\n"
    "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,"
    "20,21,22,23,24,25,26,27,28,29\n"
    "\"Multi\"=hex(7):61,00,62,e9,00,00\n\"None\"=hex(0):\n\"Qword\"=hex(b):01,02,03,04,05,06,07,08\n"
    "\"Text\"=\"caf\xE9 \\\"q\\\" C:\\\\x\"\n"
    "\n[%K\\Events]\n\n[%K\\Events\\E]\n\"ExecuteCmd\"=\"run\"\n\"X\"=dword:00000001\n"
    "\n[%K\\Events\\E\\DefaultSchedule]\n\"ScheduleType\"=\"Interval\"\n"
    "\n[%K\\Menus]\n\"A\"=\"\"\n";
inline const char kRegExport5[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[%K]\n"
    "@=\"default\"\n"
    "\"Dword\"=dword:0000002a\n"
    "\"Expand\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\n"
    "  00,25,00,5c,00,73,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,5c,00,63,00,\\\n"
    "  61,00,66,00,e9,00,00,00\n"
    "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
    "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29\n"
    "\"Multi\"=hex(7):61,00,00,00,62,00,e9,00,00,00,00,00\n"
    "\"None\"=hex(0):\n"
    "\"Qword\"=hex(b):01,02,03,04,05,06,07,08\n"
    "\"Text\"=\"caf\xC3\xA9"
    " \\\"q\\\" C:\\\\x\"\n"
    "\n"
    "[%K\\Events]\n"
    "\n"
    "[%K\\Events\\E]\n"
    "\"ExecuteCmd\"=\"run\"\n"
    "\"X\"=dword:00000001\n"
    "\n"
    "[%K\\Events\\E\\DefaultSchedule]\n"
    "\"ScheduleType\"=\"Interval\"\n"
    "\n"
    "[%K\\Menus]\n"
    "\"A\"=\"\"\n"
    "\n";

// The bytes a case's file holds.
inline std::string RegCaseFile(const RegFileCase &c)
{
    if (c.text.compare(0, 4, "raw:") == 0)
        return RegCaseText(c.text.substr(4));
    if (c.text.compare(0, 6, "utf16:") == 0)
        return Utf16le(Crlf(RegCaseText(c.text.substr(6))), true);
    return Crlf(RegCaseText(c.text));
}

// The tree below the settings root, read through the registry's ANSI
// functions: each key as "[path]" below the root, in the registry's order,
// then its values sorted by name without case, one a line, as a REGEDIT4 file
// writes them but with every hex value on one line; a REG_SZ value is shown
// as a string only when it holds printable ASCII and one terminating zero.
// An absent root gives "".
inline std::string RegTreeDump()
{
    std::string out;
    HKEY root = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kRegSettingsRoot, &root) != ERROR_SUCCESS)
        return out;
    struct Level {
        HKEY key;
        std::string path;
        DWORD next;
    };
    std::vector<Level> stack{{root, "", 0}};
    while (!stack.empty()) {
        char name[512];
        Level &top = stack.back();
        if (RegEnumKeyA(top.key, top.next++, name, sizeof name) != ERROR_SUCCESS) {
            RegCloseKey(top.key);
            stack.pop_back();
            continue;
        }
        std::string path = top.path.empty() ? std::string(name) : top.path + "\\" + name;
        HKEY key = nullptr;
        if (RegOpenKeyA(top.key, name, &key) != ERROR_SUCCESS) {
            out += "[" + path + "] cannot be opened\n";
            continue;
        }
        out += "[" + path + "]\n";
        struct Value {
            std::string name;
            DWORD type;
            std::string data;
        };
        std::vector<Value> values;
        for (DWORD i = 0;; ++i) {
            char vname[512];
            unsigned char data[4096];
            DWORD cch = sizeof vname, cb = sizeof data, type = 0;
            if (RegEnumValueA(key, i, vname, &cch, nullptr, &type, data, &cb) != ERROR_SUCCESS)
                break;
            values.push_back({std::string(vname, cch), type, std::string(reinterpret_cast<char *>(data), cb)});
        }
        std::sort(values.begin(), values.end(), [](const Value &a, const Value &b) {
            std::string x = a.name, y = b.name;
            for (char &c : x)
                c = (char)tolower((unsigned char)c);
            for (char &c : y)
                c = (char)tolower((unsigned char)c);
            return x < y;
        });
        for (const Value &v : values) {
            out += v.name.empty() ? "@=" : "\"" + v.name + "\"=";
            bool plain = v.type == REG_SZ && !v.data.empty() && v.data.back() == '\0';
            for (size_t i = 0; plain && i + 1 < v.data.size(); ++i)
                plain = v.data[i] >= 0x20 && v.data[i] < 0x7F && v.data[i] != '"' && v.data[i] != '\\';
            char buf[32];
            if (plain) {
                out += "\"" + v.data.substr(0, v.data.size() - 1) + "\"";
            } else if (v.type == REG_DWORD && v.data.size() == 4) {
                unsigned long n = 0;
                for (int k = 3; k >= 0; --k)
                    n = (n << 8) | (unsigned char)v.data[k];
                snprintf(buf, sizeof buf, "dword:%08lx", n);
                out += buf;
            } else {
                if (v.type == REG_BINARY)
                    out += "hex:";
                else {
                    snprintf(buf, sizeof buf, "hex(%lx):", (unsigned long)v.type);
                    out += buf;
                }
                for (size_t i = 0; i < v.data.size(); ++i) {
                    snprintf(buf, sizeof buf, "%s%02x", i ? "," : "", (unsigned char)v.data[i]);
                    out += buf;
                }
            }
            out += "\n";
        }
        stack.push_back({key, path, 0});
    }
    return out;
}

// Deletes the settings root with everything below it, bottom up (the Windows
// registry deletes no key that has subkeys).
inline void RegDeleteSettingsTree()
{
    std::vector<std::string> pending{kRegSettingsRoot}, order;
    while (!pending.empty()) {
        std::string path = pending.back();
        pending.pop_back();
        order.push_back(path);
        HKEY key = nullptr;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS)
            continue;
        char name[512];
        for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; ++i)
            pending.push_back(path + "\\" + name);
        RegCloseKey(key);
    }
    for (size_t i = order.size(); i-- > 0;)
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, order[i].c_str());
}

} // namespace kstest
