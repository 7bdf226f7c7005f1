// io.cpp - export and import of the settings tree as .reg files, and the host
// refresh.
#include "cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "kosched_window.h"

namespace ks {

namespace {

struct Key {
    HKEY handle = nullptr;
    ~Key()
    {
        if (handle)
            RegCloseKey(handle);
    }
    void Close()
    {
        if (handle)
            RegCloseKey(handle);
        handle = nullptr;
    }
};

// One key of the tree as an export gathers it, in the registry's order (each
// key before its subkeys): its name, the position of its parent and the .reg
// lines of its values, so that the tree takes about the memory of the file
// without its key lines, whatever its depth.
struct TreeKey {
    size_t parent;
    std::string name;
    std::string values;
};
constexpr size_t kNoParent = (size_t)-1;

std::string TreePath(const std::vector<TreeKey> &keys, size_t at)
{
    std::vector<size_t> chain;
    for (size_t k = at; k != kNoParent; k = keys[k].parent)
        chain.push_back(k);
    std::string path;
    for (size_t i = chain.size(); i-- > 0;)
        path += (path.empty() ? "" : "\\") + keys[chain[i]].name;
    return path;
}

// The .reg lines of the values of keys[at], open as key, in their stored
// order; values whose name cannot be written are described in *leftOut.
std::string ReadValues(HKEY key, const std::vector<TreeKey> &keys, size_t at, std::vector<std::string> *leftOut)
{
    static std::vector<RegValue> values;
    values.clear();
    static std::vector<char> name(16384);
    static std::vector<unsigned char> data(4096);
    for (DWORD index = 0;; ++index) {
        DWORD cchName = (DWORD)name.size();
        DWORD cbData = (DWORD)data.size();
        DWORD type = 0;
        LONG status = RegEnumValueA(key, index, name.data(), &cchName, nullptr, &type, data.data(), &cbData);
        if (status == ERROR_MORE_DATA && cbData > data.size()) {
            data.resize(cbData);
            --index;
            continue;
        }
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS)
            FailStatus("export: reading the values of " + Printable(TreePath(keys, at)), (unsigned long)status);
        values.push_back(RegValue{std::string(name.data(), cchName), type,
                                  std::string(reinterpret_cast<char *>(data.data()), cbData)});
    }
    std::string lines;
    std::vector<std::string> names;
    RegValueLines(values, &lines, &names);
    for (const std::string &n : names)
        leftOut->push_back("value \"" + n + "\" of key \"" + TreePath(keys, at) + "\"");
    return lines;
}

// The open keys from the settings root down to the key being walked, each with
// the index of its next subkey; closed when the walk ends, also by a failure.
struct OpenKeys {
    struct Level {
        HKEY handle;
        DWORD next;
        size_t key;
    };
    std::vector<Level> levels;
    ~OpenKeys()
    {
        for (const Level &l : levels)
            RegCloseKey(l.handle);
    }
};

bool HasLineBreak(const std::string &s) { return s.find_first_of("\r\n") != std::string::npos; }

// Reads the tree below the open root key, depth first without recursion. Keys
// whose name holds a line break (which a .reg file cannot hold) are left out
// with everything below them and described in *leftOut.
void ReadTree(HKEY root, const std::string &rootPath, std::vector<TreeKey> *keys,
              std::vector<std::string> *leftOut)
{
    OpenKeys open;
    keys->push_back(TreeKey{kNoParent, rootPath, {}});
    keys->back().values = ReadValues(root, *keys, 0, leftOut);
    HKEY self = nullptr;
    Check("export: opening " + rootPath, (unsigned long)RegOpenKeyA(root, nullptr, &self));
    open.levels.push_back({self, 0, 0});
    char sub[MAX_PATH];
    while (!open.levels.empty()) {
        OpenKeys::Level &level = open.levels.back();
        LONG status = RegEnumKeyA(level.handle, level.next, sub, sizeof sub);
        if (status == ERROR_NO_MORE_ITEMS) {
            RegCloseKey(level.handle);
            open.levels.pop_back();
            continue;
        }
        if (status != ERROR_SUCCESS)
            FailStatus("export: listing the subkeys of " + Printable(TreePath(*keys, level.key)),
                       (unsigned long)status);
        level.next++;
        std::string name = sub;
        if (HasLineBreak(name)) {
            leftOut->push_back("key \"" + TreePath(*keys, level.key) + "\\" + name +
                               "\" and everything below it");
            continue;
        }
        HKEY child = nullptr;
        status = RegOpenKeyA(level.handle, name.c_str(), &child);
        if (status != ERROR_SUCCESS)
            FailStatus("export: opening " + Printable(TreePath(*keys, level.key) + "\\" + name),
                       (unsigned long)status);
        size_t parent = level.key;
        open.levels.push_back({child, 0, keys->size()}); // level is no longer valid
        keys->push_back(TreeKey{parent, name, {}});
        keys->back().values = ReadValues(child, *keys, keys->size() - 1, leftOut);
    }
}

const char *Plural(size_t n, const char *one, const char *many) { return n == 1 ? one : many; }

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
        WarnRuntimeDir();
        if (reply != 0)
            std::cout << "host refreshed (reply " << (long long)reply << ")\n";
        else
            std::cout << "no host agent answered the refresh\n";
    }
    return kExitOk;
}

void WarnRuntimeDir()
{
    static bool warned = false;
    char why[512];
    if (!warned && KsRuntimeDirExplain(why, sizeof why) != 0)
        fprintf(stderr, "kosched: warning: %s\n", why);
    warned = true;
}

int CmdRefresh()
{
    LRESULT reply = KoSchedRefreshTessary();
    WarnRuntimeDir();
    std::cout << "reply " << (long long)reply << "\n";
    if (reply == 0)
        Fail("refresh: no host agent answered (reply 0): no window of class \"" KOSCHED_HOST_CLASS
             "\", or the host replied 0");
    return kExitOk;
}

} // namespace ks
