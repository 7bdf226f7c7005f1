// io.cpp - export and import of the settings tree as .reg files, the host
// refresh, and the reference host agent.
#include "cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "hostmenu.h"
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
        open = true;
    }
    void Commit(const std::string &what)
    {
        open = false;
        Check(what, (unsigned long)KsRegistryEnd(TRUE));
    }
    ~Transaction()
    {
        if (open)
            KsRegistryEnd(FALSE);
    }
};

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

void ReadKey(HKEY key, const std::string &path, std::vector<RegKey> *out)
{
    RegKey k;
    k.path = path;
    std::vector<char> name(16384);
    std::vector<unsigned char> data(4096);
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
        Check("export: reading the values of " + path, (unsigned long)status);
        k.values.push_back(RegValue{std::string(name.data(), cchName), type,
                                    std::string(reinterpret_cast<char *>(data.data()), cbData)});
    }
    out->push_back(k);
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
        Transaction tx;
        tx.Begin("export");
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
    if (file.empty() || file == "-") {
        std::cout << text << std::flush;
        return kExitOk;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        Fail("export: cannot write " + file + ": " + strerror(errno));
    out << text;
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
        Transaction tx;
        tx.Begin("import");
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

int CmdRefresh()
{
    LRESULT reply = KoSchedRefreshTessary();
    std::cout << "reply " << (long long)reply << "\n";
    if (reply == 0)
        Fail("refresh: no host agent answered (reply 0): no window of class \"" KOSCHED_HOST_CLASS
             "\", or the host replied 0");
    return kExitOk;
}

// --- the reference host agent ------------------------------------------------

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

struct HostState {
    long refreshes = 0;
    bool reloaded = false;
};

// Reloads the whole tree and tells what it found in one line.
std::string Reload()
{
    std::vector<AppInfo> apps;
    unsigned long status = LoadApps(&apps);
    if (status != 0)
        return "error: listing applications: " + StatusText(status);
    size_t events = 0, menus = 0;
    const EventInfo *next = nullptr;
    long long nextLeft = 0;
    std::vector<std::vector<EventInfo>> all(apps.size());
    for (size_t i = 0; i < apps.size(); ++i) {
        status = LoadEvents(apps[i].key, &all[i]);
        if (status != 0)
            return "error: listing the events of " + apps[i].key + ": " + StatusText(status);
        std::vector<MenuInfo> m;
        status = LoadMenus(apps[i].key, &m);
        if (status != 0)
            return "error: listing the menu items of " + apps[i].key + ": " + StatusText(status);
        events += all[i].size();
        menus += m.size();
    }
    for (const auto &list : all) {
        for (const EventInfo &e : list) {
            std::optional<long long> left = SecondsUntil(e.nextFireTime);
            if (left && (next == nullptr || *left < nextLeft)) {
                next = &e;
                nextLeft = *left;
            }
        }
    }
    std::string line = std::to_string(apps.size()) + Plural(apps.size(), " application, ", " applications, ") +
                       std::to_string(events) + Plural(events, " event, ", " events, ") + std::to_string(menus) +
                       Plural(menus, " menu item", " menu items");
    if (next)
        line += "; next due: " + next->app + "\\" + next->name + " at " + FormatTime(next->nextFireTime) + " (" +
                (nextLeft <= 0 ? std::string("now") : "in " + FormatDuration(nextLeft)) + ")";
    else
        line += "; no event due";
    return line;
}

LRESULT HostProc(void *context, UINT message, WPARAM, LPARAM)
{
    HostState *state = static_cast<HostState *>(context);
    if (message != KOSCHED_REFRESH_MESSAGE)
        return 0;
    ++state->refreshes;
    std::string line;
    try {
        line = Reload();
    } catch (const std::exception &e) {
        line = std::string("error: ") + e.what();
    }
    printf("refresh %ld: %s\n", state->refreshes, line.c_str());
    fflush(stdout);
    state->reloaded = true;
    return 1;
}

} // namespace

int CmdHost(long count, bool noTray)
{
    KsHostWindow *window = KsHostWindowCreate(KOSCHED_HOST_CLASS);
    if (window == nullptr)
        Fail(std::string("host: cannot own the window \"" KOSCHED_HOST_CLASS "\": ") + strerror(errno) +
             " (is another host agent running?)");
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    HostState state;
    const char *store = KsRegistryPath();
    printf("kosched host: owning \"%s\", store %s; waiting for refreshes\n", KOSCHED_HOST_CLASS,
           store ? store : "(unknown)");
    fflush(stdout);
    HostMenu *menu = HostMenuOpen(noTray);
    int result = kExitOk;
    while (!g_stop && (count <= 0 || state.refreshes < count)) {
        struct pollfd fds[2] = {{KsHostWindowFd(window), POLLIN, 0}, {}};
        int trayTimeout = HostMenuPoll(menu, &fds[1]);
        int timeout = trayTimeout >= 0 && trayTimeout < 500 ? trayTimeout : 500;
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            fprintf(stderr, "kosched: host: waiting for messages: %s\n", strerror(errno));
            result = kExitFailed;
            break;
        }
        if (fds[0].revents) {
            int r = KsHostWindowDispatch(window, HostProc, &state, 0);
            if (r < 0 && errno != EINTR) {
                fprintf(stderr, "kosched: host: waiting for messages: %s\n", strerror(errno));
                result = kExitFailed;
                break;
            }
            if (state.reloaded)
                HostMenuReload(menu);
            state.reloaded = false;
        }
        HostMenuProcess(menu);
    }
    HostMenuClose(menu);
    KsHostWindowDestroy(window);
    printf("kosched host: stopped after %ld %s\n", state.refreshes, state.refreshes == 1 ? "refresh" : "refreshes");
    fflush(stdout);
    return result;
}

} // namespace ks
