// plan.cpp - the changes of a .reg file applied to the tree, the pruning of
// import --replace and edit, the tree as export text, and the summary of what
// changed between two states of the tree.
#include "commands/plan.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "commands/records.h"
#include "kosched_registry.h"
#include "text/escape.h"
#include "text/status.h"

namespace ks {

namespace {

// A path as the store compares it: non-empty components, ASCII letters in
// lower case, joined by single backslashes.
std::string Normal(const std::string &path)
{
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('\\', start);
        size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            out += (out.empty() ? "" : "\\") + Lower(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return out;
}

bool NormalAtOrBelow(const std::string &path, const std::string &scope)
{
    return path == scope ||
           (path.size() > scope.size() && path.compare(0, scope.size(), scope) == 0 && path[scope.size()] == '\\');
}

// Whether the key (a normal path) or a key above it is in the set.
bool AtOrBelowAny(const std::set<std::string> &keys, const std::string &key)
{
    for (size_t end = key.size();;) {
        if (keys.count(key.substr(0, end)) != 0)
            return true;
        size_t slash = key.rfind('\\', end - 1);
        if (end == 0 || slash == std::string::npos)
            return false;
        end = slash;
    }
}

// A path below the settings root as the summary shows it.
std::string Shown(const std::string &path)
{
    std::string root = SettingsRootPath();
    if (NormalAtOrBelow(Normal(path), Normal(root))) {
        // The store keeps the root's spelling; the components after it follow.
        std::string n = Normal(root);
        size_t parts = 1 + (size_t)std::count(n.begin(), n.end(), '\\');
        size_t at = 0;
        for (size_t seen = 0; seen < parts && at != std::string::npos; ++seen) {
            at = path.find('\\', at);
            if (at != std::string::npos)
                ++at;
        }
        std::string below = at == std::string::npos ? "" : path.substr(at);
        return Printable(below.empty() ? "(settings root)" : below);
    }
    return Printable(path);
}

std::string ValueText(const RegValue &v)
{
    std::string line;
    std::vector<RegLeftOut> left;
    RegValueLines({v}, &line, &left);
    if (!left.empty())
        return Printable("\"" + v.name + "\"") + "=(a name with a line break)";
    std::string joined;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line.compare(i, 5, "\\\r\n  ") == 0) {
            i += 4;
            continue;
        }
        if (line[i] != '\r' && line[i] != '\n')
            joined.push_back(line[i]);
    }
    return Printable(joined);
}

} // namespace

bool AtOrBelow(const std::string &path, const std::string &scope)
{
    return NormalAtOrBelow(Normal(path), Normal(scope));
}

void ReadExportTree(const std::string &rootPath, RegFormat format, ExportTree *tree)
{
    Key root;
    LONG status = RegOpenKeyA(HKEY_LOCAL_MACHINE, rootPath.c_str(), &root.handle);
    if (status == ERROR_FILE_NOT_FOUND)
        return;
    if (status != ERROR_SUCCESS)
        FailStatus("opening " + Printable(rootPath), (unsigned long)status);
    std::string why;
    if (!RegKeyNameWritable(rootPath, format, &why))
        Fail("key " + Printable(rootPath) + " cannot be written: " + why);
    tree->found = true;
    ReadTree(root.handle, rootPath, &tree->keys, &tree->leftOut, format);
}

void EmitTree(const ExportTree &tree, RegFormat format, const std::function<void(const std::string &)> &put)
{
    put(RegFileHeader(format));
    // Each key's path is its parent's path and its name: the path of the key
    // before it holds the parent's, since a key follows its parent's subtree.
    std::string path;
    std::vector<size_t> pathLength(tree.keys.size());
    std::string text;
    for (size_t i = 0; i < tree.keys.size(); ++i) {
        const TreeKey &k = tree.keys[i];
        path.resize(k.parent == kNoParent ? 0 : pathLength[k.parent]);
        path += (path.empty() ? "" : "\\") + k.name;
        pathLength[i] = path.size();
        std::string shown = path;
        if (format == RegFormat::Windows5)
            AnsiToUtf8(path, &shown); // every name was checked by ReadTree
        text.assign("[HKEY_LOCAL_MACHINE\\").append(shown).append("]\r\n").append(k.values).append("\r\n");
        put(text);
    }
}

std::string TreeText(const ExportTree &tree, RegFormat format)
{
    std::string text;
    EmitTree(tree, format, [&text](const std::string &piece) { text += piece; });
    return text;
}

Snapshot ReadSnapshot(const std::string &rootPath)
{
    Snapshot snap;
    std::vector<std::string> pending{rootPath};
    std::vector<char> name(16384);
    std::vector<unsigned char> data(4096);
    while (!pending.empty()) {
        std::string path = pending.back();
        pending.pop_back();
        Key key;
        LONG status = RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key.handle);
        if (status == ERROR_FILE_NOT_FOUND)
            continue;
        if (status != ERROR_SUCCESS)
            FailStatus("opening " + Printable(path), (unsigned long)status);
        SnapshotKey &entry = snap[Normal(path)];
        entry.path = path;
        for (DWORD index = 0;; ++index) {
            DWORD cchName = (DWORD)name.size(), cbData = (DWORD)data.size(), type = 0;
            status = RegEnumValueA(key.handle, index, name.data(), &cchName, nullptr, &type, data.data(), &cbData);
            if (status == ERROR_MORE_DATA && cbData > data.size()) {
                data.resize(cbData);
                --index;
                continue;
            }
            if (status == ERROR_NO_MORE_ITEMS)
                break;
            if (status != ERROR_SUCCESS)
                FailStatus("reading the values of " + Printable(path), (unsigned long)status);
            entry.values.push_back(RegValue{std::string(name.data(), cchName), type,
                                            std::string(reinterpret_cast<char *>(data.data()), cbData)});
        }
        char sub[MAX_PATH];
        for (DWORD index = 0;; ++index) {
            status = RegEnumKeyA(key.handle, index, sub, sizeof sub);
            if (status == ERROR_NO_MORE_ITEMS)
                break;
            if (status != ERROR_SUCCESS)
                FailStatus("listing the subkeys of " + Printable(path), (unsigned long)status);
            pending.push_back(path + "\\" + sub);
        }
    }
    return snap;
}

void OpApplier::CloseFrom(size_t depth)
{
    while (open_.size() > depth) {
        RegCloseKey(open_.back().handle);
        open_.pop_back();
    }
}

void OpApplier::Apply(const RegOp &op)
{
    LONG status = ERROR_SUCCESS;
    auto where = [&] { return file_ + ":" + std::to_string(op.line) + ": "; };
    HKEY current = open_.empty() ? nullptr : open_.back().handle;
    switch (op.kind) {
    case RegOp::CreateKey: {
        // The deepest open key that the path names one name below.
        while (!open_.empty()) {
            const std::string &above = open_.back().path;
            if (op.path.size() > above.size() + 1 && op.path.compare(0, above.size(), above) == 0 &&
                op.path[above.size()] == '\\')
                break;
            CloseFrom(open_.size() - 1);
        }
        HKEY parent = HKEY_LOCAL_MACHINE;
        const char *sub = op.path.c_str();
        if (!open_.empty() && op.path.find('\\', open_.back().path.size() + 1) == std::string::npos) {
            parent = open_.back().handle;
            sub += open_.back().path.size() + 1;
        }
        HKEY made = nullptr;
        status = RegCreateKeyA(parent, sub, &made);
        if (status != ERROR_SUCCESS)
            FailStatus(where() + "creating key " + op.path + " (nothing was imported)", (unsigned long)status);
        if (parent == HKEY_LOCAL_MACHINE)
            CloseFrom(0); // the keys open are not above it by their spelling
        open_.push_back(OpenKey{op.path, made});
        ++counts_.keys;
        break;
    }
    case RegOp::DeleteKey:
        CloseFrom(0);
        status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, op.path.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            FailStatus(where() + "deleting key " + op.path + " (nothing was imported)", (unsigned long)status);
        ++counts_.deletions;
        break;
    case RegOp::SetValue:
        status = RegSetValueExA(current, op.name.c_str(), 0, op.type, reinterpret_cast<const BYTE *>(op.data.data()),
                                (DWORD)op.data.size());
        if (status != ERROR_SUCCESS)
            FailStatus(where() + "writing value \"" + op.name + "\" (nothing was imported)", (unsigned long)status);
        ++counts_.values;
        break;
    case RegOp::DeleteValue:
        status = RegDeleteValueA(current, op.name.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            FailStatus(where() + "deleting value \"" + op.name + "\" (nothing was imported)", (unsigned long)status);
        ++counts_.deletions;
        break;
    }
}

OpCounts OpApplier::Finish()
{
    CloseFrom(0);
    return counts_;
}

OpCounts ApplyOps(const std::vector<RegOp> &ops, const std::string &file)
{
    OpApplier applier(file);
    for (const RegOp &op : ops)
        applier.Apply(op);
    return applier.Finish();
}

std::vector<std::string> TopKeys(const std::vector<RegOp> &ops)
{
    std::set<std::string> named;
    for (const RegOp &op : ops)
        if (op.kind == RegOp::CreateKey)
            named.insert(Normal(op.path));
    std::vector<std::string> top;
    std::set<std::string> seen;
    for (const RegOp &op : ops) {
        if (op.kind != RegOp::CreateKey)
            continue;
        std::string key = Normal(op.path);
        size_t slash = key.rfind('\\');
        bool below = slash != std::string::npos && AtOrBelowAny(named, key.substr(0, slash));
        if (!below && seen.insert(key).second)
            top.push_back(op.path);
    }
    return top;
}

void Prune(const std::vector<RegOp> &ops, const std::vector<std::string> &scopes, bool deleteScope)
{
    std::set<std::string> named;
    std::map<std::string, std::set<std::string>> values; // set by the file, per named key
    for (const RegOp &op : ops) {
        std::string key = Normal(op.path);
        if (op.kind == RegOp::CreateKey) {
            named.insert(key);
            values[key];
        } else if (op.kind == RegOp::SetValue) {
            values[key].insert(Lower(op.name));
        } else if (op.kind == RegOp::DeleteValue) {
            values[key].erase(Lower(op.name));
        }
    }
    // The named keys and every key above one.
    std::set<std::string> kept;
    for (const std::string &n : named)
        for (size_t end = n.size(); end != std::string::npos && kept.insert(n.substr(0, end)).second;)
            end = n.rfind('\\', end - 1);
    for (const std::string &scope : scopes) {
        Snapshot tree = ReadSnapshot(scope);
        std::set<std::string> deleted;
        for (const auto &[key, entry] : tree) {
            if (AtOrBelowAny(deleted, key))
                continue;
            if (kept.count(key) == 0) {
                if (key == Normal(scope) && !deleteScope)
                    continue;
                LONG status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, entry.path.c_str());
                if (status != ERROR_SUCCESS)
                    FailStatus("deleting key " + Printable(entry.path), (unsigned long)status);
                deleted.insert(key);
                continue;
            }
            const std::set<std::string> &keep = values[key];
            Key handle;
            for (const RegValue &v : entry.values) {
                if (keep.count(Lower(v.name)) != 0)
                    continue;
                if (handle.handle == nullptr) {
                    LONG status = RegOpenKeyA(HKEY_LOCAL_MACHINE, entry.path.c_str(), &handle.handle);
                    if (status != ERROR_SUCCESS)
                        FailStatus("opening " + Printable(entry.path), (unsigned long)status);
                }
                LONG status = RegDeleteValueA(handle.handle, v.name.c_str());
                if (status != ERROR_SUCCESS)
                    FailStatus("deleting value " + Printable("\"" + v.name + "\"") + " of " + Printable(entry.path),
                               (unsigned long)status);
            }
        }
    }
}

size_t PrintDifference(const Snapshot &before, const Snapshot &after)
{
    size_t changes = 0;
    std::set<std::string> deleted;
    for (const auto &[key, entry] : before) {
        if (after.count(key) != 0)
            continue;
        bool under = AtOrBelowAny(deleted, key);
        deleted.insert(key);
        if (under)
            continue;
        std::cout << "- [" << Shown(entry.path) << "]\n";
        ++changes;
    }
    for (const auto &[key, entry] : after) {
        auto old = before.find(key);
        std::string shown = "[" + Shown(entry.path) + "]";
        if (old == before.end()) {
            std::cout << "+ " << shown << "\n";
            ++changes;
            for (const RegValue &v : entry.values) {
                std::cout << "+ " << shown << " " << ValueText(v) << "\n";
                ++changes;
            }
            continue;
        }
        const std::vector<RegValue> &was = old->second.values;
        for (const RegValue &v : was) {
            bool found = false;
            for (const RegValue &n : entry.values)
                found = found || Lower(n.name) == Lower(v.name);
            if (!found) {
                std::cout << "- " << shown << " " << (v.name.empty() ? "@" : Printable("\"" + v.name + "\"")) << "\n";
                ++changes;
            }
        }
        for (const RegValue &v : entry.values) {
            const RegValue *prior = nullptr;
            for (const RegValue &o : was)
                if (Lower(o.name) == Lower(v.name))
                    prior = &o;
            if (prior == nullptr) {
                std::cout << "+ " << shown << " " << ValueText(v) << "\n";
                ++changes;
            } else if (prior->type != v.type || prior->data != v.data) {
                RegValue then = *prior;
                then.name.clear(); // "@=" and the data
                std::cout << "~ " << shown << " " << ValueText(v) << " (was " << ValueText(then).substr(2) << ")\n";
                ++changes;
            }
        }
    }
    return changes;
}

} // namespace ks
