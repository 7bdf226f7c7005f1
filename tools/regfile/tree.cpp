// tree.cpp - the settings tree read for an export, depth first, with the .reg
// lines of every key's values.
#include "regfile/tree.h"

#include "regfile/regfile.h"
#include "text/escape.h"
#include "text/status.h"

namespace ks {

namespace {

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
std::string ReadValues(HKEY key, const std::vector<TreeKey> &keys, size_t at, std::vector<std::string> *leftOut,
                       RegFormat format)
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
    std::vector<RegLeftOut> names;
    RegValueLines(values, &lines, &names, format);
    for (const RegLeftOut &n : names)
        leftOut->push_back("value \"" + n.name + "\" of key \"" + TreePath(keys, at) + "\": " + n.why);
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

} // namespace

// Reads the tree below the open root key, depth first without recursion, with
// the value lines in the given format. Keys whose name cannot be written
// (a line break, which a .reg file cannot hold, or for 5.00 a name that is not
// text in the store's code page) are left out with everything below them,
// values alike; each is described in *leftOut with the reason.
void ReadTree(HKEY root, const std::string &rootPath, std::vector<TreeKey> *keys, std::vector<std::string> *leftOut,
              RegFormat format)
{
    OpenKeys open;
    keys->push_back(TreeKey{kNoParent, rootPath, {}});
    keys->back().values = ReadValues(root, *keys, 0, leftOut, format);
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
        std::string name = sub, why;
        if (!RegKeyNameWritable(name, format, &why)) {
            leftOut->push_back("key \"" + TreePath(*keys, level.key) + "\\" + name +
                               "\" and everything below it: " + why);
            continue;
        }
        HKEY child = nullptr;
        status = RegOpenKeyA(level.handle, name.c_str(), &child);
        if (status != ERROR_SUCCESS)
            FailStatus("export: opening " + Printable(TreePath(*keys, level.key) + "\\" + name), (unsigned long)status);
        size_t parent = level.key;
        open.levels.push_back({child, 0, keys->size()}); // level is no longer valid
        keys->push_back(TreeKey{parent, name, {}});
        keys->back().values = ReadValues(child, *keys, keys->size() - 1, leftOut, format);
    }
}

} // namespace ks
