// transfer.cpp - `kosched export` and `kosched import`: the settings tree as
// a .reg file and back.
#include "commands/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>

#include <CLI/CLI.hpp>

#include "commands/common.h"
#include "regfile/regfile.h"
#include "regfile/tree.h"
#include "text/escape.h"
#include "text/status.h"

namespace ks {

namespace {

const char *Plural(size_t n, const char *one, const char *many)
{
    return n == 1 ? one : many;
}

} // namespace

int CmdExport(const std::string &file)
{
    // The tree is read in one transaction and written after it ended, so that
    // no lock is held while the output is written.
    RequireStore();
    std::vector<TreeKey> keys;
    std::vector<std::string> leftOut;
    {
        RegistryGroup tx("export");
        Key root;
        std::string path = SettingsRootPath();
        LONG status = RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &root.handle);
        if (status == ERROR_SUCCESS)
            ReadTree(root.handle, path, &keys, &leftOut);
        else if (status != ERROR_FILE_NOT_FOUND)
            FailStatus("export: opening the settings root", (unsigned long)status);
        root.Close();
        tx.Commit("export");
    }

    bool toStdout = file.empty() || file == "-";
    std::string where = toStdout ? std::string("standard output") : file;
    FILE *out = toStdout ? stdout : fopen(file.c_str(), "wb");
    if (out == nullptr)
        Fail("export: cannot write " + file + ": " + strerror(errno));
    auto put = [&](const std::string &text) {
        if (fwrite(text.data(), 1, text.size(), out) != text.size()) {
            int error = errno;
            if (!toStdout)
                fclose(out);
            Fail("export: cannot write " + where + ": " + strerror(error));
        }
    };
    put(RegFileHeader());
    // Each key's path is its parent's path and its name: the path of the key
    // before it holds the parent's, since a key follows its parent's subtree.
    std::string path;
    std::vector<size_t> pathLength(keys.size());
    std::string text;
    size_t written = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        const TreeKey &k = keys[i];
        path.resize(k.parent == kNoParent ? 0 : pathLength[k.parent]);
        path += (path.empty() ? "" : "\\") + k.name;
        pathLength[i] = path.size();
        text.assign("[HKEY_LOCAL_MACHINE\\").append(path).append("]\r\n").append(k.values).append("\r\n");
        put(text);
        ++written;
    }
    int error = 0;
    if (fflush(out) != 0 || ferror(out))
        error = errno != 0 ? errno : EIO;
    if (!toStdout && fclose(out) != 0 && error == 0)
        error = errno;
    if (error != 0)
        Fail("export: cannot write " + where + ": " + strerror(error));
    if (!toStdout)
        std::cout << "exported " << written << Plural(written, " key", " keys") << " to " << file << "\n";
    if (!leftOut.empty()) {
        for (const std::string &what : leftOut)
            std::cerr << "kosched: export: left out " << Printable(what)
                      << ": a .reg file cannot hold a line break in a name\n";
        Fail("export: " + std::to_string(leftOut.size()) + Plural(leftOut.size(), " name", " names") +
             " could not be written (listed above); everything else was written to " + where);
    }
    return kExitOk;
}

int CmdImport(const std::string &file, bool refresh)
{
    std::string bytes;
    {
        FILE *in = fopen(file.c_str(), "rb");
        if (in == nullptr)
            Fail("import: cannot read " + file + ": " + strerror(errno));
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0)
            bytes.append(buf, n);
        int error = ferror(in) ? errno : 0;
        fclose(in);
        if (error != 0)
            Fail("import: cannot read " + file + ": " + strerror(error));
    }
    std::vector<RegOp> ops;
    RegParseError error{0, ""};
    if (!ParseRegFile(bytes, &ops, &error))
        Fail(file + ":" + std::to_string(error.line) + ": " + error.message + "; nothing was imported");

    size_t keys = 0, values = 0, deletions = 0;
    {
        RegistryGroup tx("import");
        Key current;
        for (const RegOp &op : ops) {
            std::string where = file + ":" + std::to_string(op.line) + ": ";
            LONG status = ERROR_SUCCESS;
            switch (op.kind) {
            case RegOp::CreateKey:
                current.Close();
                status = RegCreateKeyA(HKEY_LOCAL_MACHINE, op.path.c_str(), &current.handle);
                if (status != ERROR_SUCCESS)
                    FailStatus(where + "creating key " + op.path + " (nothing was imported)", (unsigned long)status);
                ++keys;
                break;
            case RegOp::DeleteKey:
                current.Close();
                status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, op.path.c_str());
                if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
                    FailStatus(where + "deleting key " + op.path + " (nothing was imported)", (unsigned long)status);
                ++deletions;
                break;
            case RegOp::SetValue:
                status = RegSetValueExA(current.handle, op.name.c_str(), 0, op.type,
                                        reinterpret_cast<const BYTE *>(op.data.data()), (DWORD)op.data.size());
                if (status != ERROR_SUCCESS)
                    FailStatus(where + "writing value \"" + op.name + "\" (nothing was imported)",
                               (unsigned long)status);
                ++values;
                break;
            case RegOp::DeleteValue:
                status = RegDeleteValueA(current.handle, op.name.c_str());
                if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
                    FailStatus(where + "deleting value \"" + op.name + "\" (nothing was imported)",
                               (unsigned long)status);
                ++deletions;
                break;
            }
        }
        current.Close();
        tx.Commit("import: committing " + file);
    }
    std::cout << "imported " << file << ": " << keys << Plural(keys, " key, ", " keys, ") << values
              << Plural(values, " value", " values") << ", " << deletions
              << Plural(deletions, " deletion", " deletions") << "\n";
    if (refresh) {
        LRESULT reply = KoSchedRefreshTessary();
        if (reply != 0)
            std::cout << "host refreshed (reply " << (long long)reply << ")\n";
        else
            std::cout << "no host agent answered the refresh\n";
    }
    return kExitOk;
}

namespace {

const Command kCommands[] = {
    {"export", "write the whole settings tree as a REGEDIT4 .reg file",
     [](CLI::App *c, Request &r) { c->add_option("file", r.file, "the file to write (default: standard output)"); },
     [](const Request &r) { return CmdExport(r.file); }},
    {"import",
     "apply a .reg file (REGEDIT4, or Windows Registry Editor 5.00 in UTF-16LE) in one transaction: all of it or, "
     "on any error, nothing; then refresh the host",
     [](CLI::App *c, Request &r) {
         c->add_option("file", r.file, "the .reg file to read")->required();
         c->add_flag("--no-refresh", r.noRefresh, "do not refresh the host afterwards");
     },
     [](const Request &r) { return CmdImport(r.file, !r.noRefresh); }},
};

} // namespace

const CommandGroup kTransferCommands = {nullptr, nullptr, kCommands, std::size(kCommands)};

} // namespace ks
