// plan.h - what import, import --replace and edit do to the tree: the
// changes of a .reg file applied inside the caller's registry group, the
// pruning that makes keys exactly what a file says, the tree read as text for
// an export or an editor, and the difference between two states of the tree
// shown as a summary.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "regfile/regfile.h"
#include "regfile/tree.h"

namespace ks {

// The tree at and below one key (a path below HKEY_LOCAL_MACHINE) as an
// export reads it, inside the caller's registry group: every key with the
// .reg lines of its values in the format (UTF-8 text for 5.00), and what the
// format cannot hold, described. found is false when the key is absent.
struct ExportTree {
    std::vector<TreeKey> keys;
    std::vector<std::string> leftOut;
    bool found = false;
};
void ReadExportTree(const std::string &rootPath, RegFormat format, ExportTree *tree);
// The text of the tree, piece by piece: the header, then each key's line, its
// values and a blank line (UTF-8 for 5.00: Utf8ToUtf16le makes the file of it).
void EmitTree(const ExportTree &tree, RegFormat format, const std::function<void(const std::string &)> &put);
// The whole text at once.
std::string TreeText(const ExportTree &tree, RegFormat format);

// The keys at and below one key with their values, by the store's spelling
// of each path compared without case.
struct SnapshotKey {
    std::string path;
    std::vector<RegValue> values;
};
using Snapshot = std::map<std::string, SnapshotKey>;
Snapshot ReadSnapshot(const std::string &rootPath);

// Applies the changes of a parsed file in order; a change the store refuses
// ends the command, naming the file's line (the caller's group then writes
// nothing). Counts keys, values and deletions.
struct OpCounts {
    size_t keys = 0, values = 0, deletions = 0;
};
OpCounts ApplyOps(const std::vector<RegOp> &ops, const std::string &file);
// The same, one change at a time, as a reader hands them over. The key of
// the last CreateKey stays open for the values after it, and so do the keys
// above it that the file made before it: a key whose path is one of theirs
// and one more name is made below that open key, so that the store walks one
// name, not the whole path, for each key of a file in export order.
class OpApplier {
public:
    explicit OpApplier(const std::string &file) : file_(file) {}
    ~OpApplier() { Finish(); }
    OpApplier(const OpApplier &) = delete;
    OpApplier &operator=(const OpApplier &) = delete;
    void Apply(const RegOp &op);
    // Closes the open keys; the counts of what was applied.
    OpCounts Finish();

private:
    struct OpenKey {
        std::string path; // as the file spells it
        HKEY handle;
    };
    void CloseFrom(size_t depth);
    std::string file_;
    std::vector<OpenKey> open_; // each below the one before it; the last is the current key
    OpCounts counts_;
};

// Makes the keys below each scope exactly what the file says: below a scope a
// key that the file neither names nor leads to is deleted with its subtree,
// and a kept key loses every value the file does not set for it. A scope that
// the file neither names nor leads to is deleted itself when deleteScope.
void Prune(const std::vector<RegOp> &ops, const std::vector<std::string> &scopes, bool deleteScope);

// The keys that a file names and that no other key it names lies above: the
// scopes of import --replace.
std::vector<std::string> TopKeys(const std::vector<RegOp> &ops);

// Prints the difference between two states of the tree, one change a line
// ("+ [key]", "- [key]", "+ [key] value", "- [key] "name"", "~ [key] value (was
// value)"), with paths below the settings root; returns how many.
size_t PrintDifference(const Snapshot &before, const Snapshot &after);

// Whether path lies at or below scope (paths compared as the store does).
bool AtOrBelow(const std::string &path, const std::string &scope);

} // namespace ks
