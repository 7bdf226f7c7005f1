// tree.h - the settings tree as an export reads it: every key with the .reg
// lines of its values, in the registry's order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "KoSched.h"
#include "kosched_registry.h"
#include "regfile/regfile.h"

namespace ks {

// An open key, closed when it goes out of scope.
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

// Reads the tree below the open root key, depth first without recursion, with
// the value lines in the given format. Keys whose name cannot be written
// (a line break, which a .reg file cannot hold, or for 5.00 a name that is not
// text in the store's code page) are left out with everything below them,
// values alike; each is described in *leftOut with the reason.
void ReadTree(HKEY root, const std::string &rootPath, std::vector<TreeKey> *keys, std::vector<std::string> *leftOut,
              RegFormat format = RegFormat::Regedit4);

} // namespace ks
