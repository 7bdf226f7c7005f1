// regfile_wine_test.cpp - the .reg cases of tests/support/regfile_cases.h
// imported by Windows' own `reg import` (Wine's), with the tree read back
// through the registry's ANSI functions: every case that kosched imports makes
// this tree on Windows too, and a statement that kosched refuses sets nothing
// on Windows unless the table says Windows reads it. Also the export of a tree
// by Windows' `regedit /E`, the text that `kosched export --format 5` writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <windows.h>

#include "support/regfile_cases.h"

namespace {

std::string TempDir()
{
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    std::string path = std::string(dir) + "kosched-regfile-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(path.c_str(), nullptr);
    return path;
}

void WriteBytes(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::string ReadBytes(const std::string &path)
{
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    fclose(f);
    return bytes;
}

// Runs a command line of Windows' own programs and waits for it; its exit code.
DWORD RunProgram(const std::string &command)
{
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string line = command;
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return (DWORD)-1;
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = (DWORD)-1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

TEST(RegFileWine, WindowsReadsEveryCaseAsTheTableSays)
{
    std::string dir = TempDir();
    std::vector<kstest::RegFileCase> cases = kstest::RegFileCases();
    for (size_t n = 0; n < cases.size(); ++n) {
        const kstest::RegFileCase &c = cases[n];
        kstest::RegDeleteSettingsTree();
        std::string file = dir + "\\case" + std::to_string(n) + ".reg";
        WriteBytes(file, kstest::RegCaseFile(c));
        RunProgram("reg.exe import \"" + file + "\"");
        std::string tree = kstest::RegTreeDump();
        if (c.line == 0) {
            EXPECT_EQ(c.result, tree) << "case " << n << ": " << c.what;
        } else {
            bool bad = tree.find("\"Bad\"=") != std::string::npos;
            EXPECT_EQ(c.windows == kstest::Windows::Reads, bad) << "case " << n << ": " << c.what << "\n" << tree;
        }
        DeleteFileA(file.c_str());
    }
    kstest::RegDeleteSettingsTree();
    RemoveDirectoryA(dir.c_str());
}

TEST(RegFileWine, RegeditExportsTheTreeAsTheTableSays)
{
    std::string dir = TempDir();
    kstest::RegDeleteSettingsTree();
    std::string in = dir + "\\tree.reg", out = dir + "\\export.reg";
    WriteBytes(in, kstest::Crlf(kstest::RegCaseText(kstest::kRegExportTree)));
    ASSERT_EQ(0u, RunProgram("reg.exe import \"" + in + "\""));
    ASSERT_EQ(0u, RunProgram("regedit.exe /E \"" + out + "\" \"" + kstest::RegCaseText("%K") + "\""));
    EXPECT_EQ(kstest::Utf16le(kstest::Crlf(kstest::RegCaseText(kstest::kRegExport5)), true), ReadBytes(out));
    DeleteFileA(in.c_str());
    DeleteFileA(out.c_str());
    kstest::RegDeleteSettingsTree();
    RemoveDirectoryA(dir.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
