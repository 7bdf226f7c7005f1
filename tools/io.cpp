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

// Ends the transaction that an import or export opened, rolling it back unless
// it was committed.
struct Transaction {
    bool open = false;
    void Begin(const std::string &what)
    {
        Check(what, (unsigned long)KsRegistryBegin());
        // Set only after the check, so that a Begin that failed leaves nothing for the destructor
        // to roll back.
        open = true;
    }
    void Commit(const std::string &what)
    {
        // Cleared before the commit is tried, so that the destructor does not end the transaction
        // a second time when the commit reports an error.
        open = false;
        Check(what, (unsigned long)KsRegistryEnd(TRUE));
    }
    ~Transaction()
    {
        if (open)
            KsRegistryEnd(FALSE);
    }
};

// Owns one open registry handle. It must not be copied, since both copies would close the same
// handle.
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
        // Reset so that neither the destructor nor a second Close closes the handle again, and the
        // object can take a new key.
        handle = nullptr;
    }
};

// Appends the key itself and then its subkeys, depth first, so a parent stands before its children
// in the list.
void ReadKey(HKEY key, const std::string &path, std::vector<RegKey> *out)
{
    RegKey k;
    k.path = path;
    std::vector<char> name(16384);
    std::vector<unsigned char> data(4096);
    for (DWORD index = 0;; ++index) {
        // Both sizes are in-out: the call overwrites them with the lengths it found, so they are
        // set to the full buffer sizes on each round.
        DWORD cchName = (DWORD)name.size();
        DWORD cbData = (DWORD)data.size();
        DWORD type = 0;
        LONG status = RegEnumValueA(key, index, name.data(), &cchName, nullptr, &type, data.data(), &cbData);
        // A value larger than the buffer, say 10000 bytes against 4096, reports its size; the
        // buffer grows and the same index is read again. At index 0 the decrement wraps around and
        // the loop's increment brings it back to 0. When the data size is not the cause, the
        // status goes on to Check.
        if (status == ERROR_MORE_DATA && cbData > data.size()) {
            data.resize(cbData);
            --index;
            continue;
        }
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        Check("export: reading the values of " + path, (unsigned long)status);
        // Name and data are taken by their counted lengths, so zero bytes inside the data are
        // kept.
        k.values.push_back(RegValue{std::string(name.data(), cchName), type,
                                    std::string(reinterpret_cast<char *>(data.data()), cbData)});
    }
    out->push_back(k);
    // The names are collected before the first descent, so the enumeration of this key is finished
    // before its subkeys are opened.
    std::vector<std::string> subkeys;
    for (DWORD index = 0;; ++index) {
        char sub[MAX_PATH];
        LONG status = RegEnumKeyA(key, index, sub, sizeof sub);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        Check("export: listing the subkeys of " + path, (unsigned long)status);
        subkeys.push_back(sub);
    }
    for (const std::string &sub : subkeys) {
        // Closed at the end of each round, so only the handles along the current path are open at
        // one time.
        Key child;
        Check("export: opening " + path + "\\" + sub,
              (unsigned long)RegOpenKeyA(key, sub.c_str(), &child.handle));
        ReadKey(child.handle, path + "\\" + sub, out);
    }
}

const char *Plural(size_t n, const char *one, const char *many) { return n == 1 ? one : many; }

} // namespace

int CmdExport(const std::string &file)
{
    std::vector<RegKey> keys;
    {
        // All keys are read inside one transaction, and the block ends it before the output is
        // written.
        Transaction tx;
        tx.Begin("export");
        // Declared after the transaction, so it is destroyed first when the block is left early.
        Key root;
        std::string path = SettingsRootPath();
        LONG status = RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &root.handle);
        if (status == ERROR_SUCCESS)
            ReadKey(root.handle, path, &keys);
        else if (status != ERROR_FILE_NOT_FOUND)
            FailStatus("export: opening the settings root", (unsigned long)status);
        root.Close();
        tx.Commit("export");
    }
    std::string text = WriteRegFile(keys);
    // No summary is printed in this case, so standard output carries nothing but the exported
    // text.
    if (file.empty() || file == "-") {
        std::cout << text << std::flush;
        return kExitOk;
    }
    // Opened only now because trunc empties an existing file; a failed registry read leaves the
    // old one untouched. Binary mode keeps the line ends as WriteRegFile made them.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        Fail("export: cannot write " + file + ": " + strerror(errno));
    out << text;
    // Buffered data may reach the disk only on close, so the stream is tested again after it.
    out.close();
    if (!out)
        Fail("export: cannot write " + file + ": " + strerror(errno));
    std::cout << "exported " << keys.size() << Plural(keys.size(), " key", " keys") << " to " << file << "\n";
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
        // Saved before fclose, which may change errno.
        int error = ferror(in) ? errno : 0;
        fclose(in);
        if (error != 0)
            Fail("import: cannot read " + file + ": " + strerror(error));
    }
    std::vector<RegOp> ops;
    RegParseError error{0, ""};
    // The whole file is parsed before the transaction starts, so a syntax error on the last line
    // still changes nothing.
    if (!ParseRegFile(bytes, &ops, &error))
        Fail(file + ":" + std::to_string(error.line) + ": " + error.message + "; nothing was imported");

    size_t keys = 0, values = 0, deletions = 0;
    {
        Transaction tx;
        tx.Begin("import");
        // The key that the value operations below work on: CreateKey sets it, and it stays until
        // the next key operation. Like the root in the export, it is closed before the transaction
        // ends.
        Key current;
        for (const RegOp &op : ops) {
            std::string where = file + ":" + std::to_string(op.line) + ": ";
            LONG status = ERROR_SUCCESS;
            switch (op.kind) {
            case RegOp::CreateKey:
                // Closed first because the call below overwrites the handle, and the old one would
                // stay open.
                current.Close();
                status = RegCreateKeyA(HKEY_LOCAL_MACHINE, op.path.c_str(), &current.handle);
                if (status != ERROR_SUCCESS)
                    FailStatus(where + "creating key " + op.path + " (nothing was imported)", (unsigned long)status);
                ++keys;
                break;
            case RegOp::DeleteKey:
                // Leaves no current key, so a value operation needs another CreateKey before it.
                current.Close();
                status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, op.path.c_str());
                // A key that is already absent is the wanted result, so it passes and still counts
                // as a deletion; the same holds for values below.
                if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
                    FailStatus(where + "deleting key " + op.path + " (nothing was imported)", (unsigned long)status);
                ++deletions;
                break;
            case RegOp::SetValue:
                // The size comes from the string, so binary data with zero bytes is written whole.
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
    // Done after the commit, so that the host reads the new settings. A missing answer is only
    // reported here, since the import itself has succeeded.
    if (refresh) {
        LRESULT reply = KoSchedRefreshTessary();
        if (reply != 0)
            std::cout << "host refreshed (reply " << (long long)reply << ")\n";
        else
            std::cout << "no host agent answered the refresh\n";
    }
    return kExitOk;
}

// Unlike the refresh after an import, a reply of 0 is a failure here; the reply is printed first
// in both cases.
int CmdRefresh()
{
    LRESULT reply = KoSchedRefreshTessary();
    std::cout << "reply " << (long long)reply << "\n";
    if (reply == 0)
        Fail("refresh: no host agent answered (reply 0): no window of class \"" KOSCHED_HOST_CLASS
             "\", or the host replied 0");
    return kExitOk;
}

} // namespace ks
