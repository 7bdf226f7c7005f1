// session_bus.h - what the tests of the host agent on a session bus share: a
// private dbus-daemon, the real `kosched host` started on it, a
// StatusNotifierWatcher as a desktop's tray runs it, and the menu's layout as
// the desktop reads it. The including test defines KOSCHED_BIN.
#ifndef KOSCHED_TESTS_SESSION_BUS_H
#define KOSCHED_TESTS_SESSION_BUS_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "KoSched.h"
#include "support/child.h"

namespace kstest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kWait = 30s; // generous: a loaded CI machine

// A process started by a test, ended by it.
struct RunningProgram {
    pid_t pid = -1;
    int out = -1;     // its standard output, when read
    std::string seen; // what was read of it so far

    // Reads standard output until a line holds `what`; false at the time-out.
    bool WaitFor(const std::string &what, std::chrono::seconds limit = kWait)
    {
        auto end = Clock::now() + limit;
        while (seen.find(what) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                return false;
            struct pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, (int)left) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                return seen.find(what) != std::string::npos;
            seen.append(buf, (size_t)n);
        }
        return true;
    }
    // Reads standard output until a whole line holds `what`; the rest of that
    // line after it ("" at the time-out).
    std::string WaitForLine(const std::string &what, std::chrono::seconds limit = kWait)
    {
        auto end = Clock::now() + limit;
        for (;;) {
            size_t at = seen.find(what);
            size_t eol = at == std::string::npos ? at : seen.find('\n', at);
            if (eol != std::string::npos)
                return seen.substr(at + what.size(), eol - at - what.size());
            if (Clock::now() > end)
                return "";
            struct pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t got = read(out, buf, sizeof buf);
            if (got <= 0)
                return "";
            seen.append(buf, (size_t)got);
        }
    }
    // Reads standard output until `what` is in it n times; false at the time-out.
    bool WaitForCount(const std::string &what, size_t n, std::chrono::seconds limit = kWait)
    {
        auto end = Clock::now() + limit;
        for (;;) {
            size_t count = 0;
            for (size_t at = seen.find(what); at != std::string::npos; at = seen.find(what, at + what.size()))
                ++count;
            if (count >= n)
                return true;
            if (Clock::now() > end)
                return false;
            struct pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t got = read(out, buf, sizeof buf);
            if (got <= 0)
                return false;
            seen.append(buf, (size_t)got);
        }
    }
    void Stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        if (out >= 0)
            close(out);
        pid = -1;
        out = -1;
    }
};

inline RunningProgram Start(const std::vector<std::string> &args, int addressFd = -1)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        abort();
    RunningProgram c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(out[1], 1);
        if (addressFd >= 0)
            dup2(out[1], 3);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        std::vector<char *> argv;
        std::vector<std::string> copy = args;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    c.out = out[0];
    return c;
}

// A StatusNotifierWatcher as a desktop's tray runs it: it takes the watcher's
// name and records the items that register.
struct Watcher {
    sd_bus *bus = nullptr;
    sd_bus_slot *slot = nullptr;
    std::vector<std::string> items;

    static int Register(sd_bus_message *m, void *userdata, sd_bus_error *)
    {
        const char *service;
        int r = sd_bus_message_read(m, "s", &service);
        if (r < 0)
            return r;
        static_cast<Watcher *>(userdata)->items.push_back(service);
        return sd_bus_reply_method_return(m, "");
    }
    static int Items(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *userdata,
                     sd_bus_error *)
    {
        Watcher *w = static_cast<Watcher *>(userdata);
        int r = sd_bus_message_open_container(reply, 'a', "s");
        for (const auto &s : w->items)
            if (r >= 0)
                r = sd_bus_message_append(reply, "s", s.c_str());
        return r < 0 ? r : sd_bus_message_close_container(reply);
    }
    static int True(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *)
    {
        return sd_bus_message_append(reply, "b", 1);
    }
    static int Version(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *,
                       sd_bus_error *)
    {
        return sd_bus_message_append(reply, "i", 0);
    }
    static const sd_bus_vtable kVtable[];

    void Open(const std::string &address)
    {
        ASSERT_GE(sd_bus_new(&bus), 0);
        ASSERT_GE(sd_bus_set_address(bus, address.c_str()), 0);
        ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
        ASSERT_GE(sd_bus_start(bus), 0);
        ASSERT_GE(sd_bus_add_object_vtable(bus, &slot, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                           kVtable, this),
                  0);
        ASSERT_GE(sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0), 0);
    }
    // Serves the bus until `done` holds; false at the time-out.
    bool PumpUntil(const std::function<bool()> &done)
    {
        auto end = Clock::now() + kWait;
        while (!done()) {
            if (Clock::now() > end)
                return false;
            int r = sd_bus_process(bus, nullptr);
            if (r < 0)
                return false;
            if (r == 0)
                sd_bus_wait(bus, 100000);
        }
        return true;
    }
    void Close()
    {
        slot = sd_bus_slot_unref(slot);
        bus = sd_bus_flush_close_unref(bus);
        items.clear();
    }
};

inline const sd_bus_vtable Watcher::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    // Unprivileged: an item of another user than the watcher's registers too.
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", Watcher::Register, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", Watcher::Items, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", Watcher::True, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", Watcher::Version, 0, 0),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_VTABLE_END,
};

// One node of the layout as the desktop reads it.
struct LNode {
    int32_t id = -1;
    std::map<std::string, std::string> props; // strings; "enabled" as "0"/"1"; icon-data as its bytes
    std::vector<LNode> children;
    std::string Prop(const std::string &name) const
    {
        auto it = props.find(name);
        return it == props.end() ? "" : it->second;
    }
    std::string Label() const
    {
        auto t = props.find("type");
        if (t != props.end() && t->second == "separator")
            return "--";
        auto l = props.find("label");
        return l == props.end() ? "" : l->second;
    }
    std::vector<std::string> Labels() const
    {
        std::vector<std::string> out;
        for (const auto &c : children)
            out.push_back(c.Label());
        return out;
    }
    const LNode *Child(const std::string &label) const
    {
        for (const auto &c : children)
            if (c.Label() == label)
                return &c;
        return nullptr;
    }
};

inline int ReadNode(sd_bus_message *m, LNode *n)
{
    int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
    if (r < 0)
        return r;
    if ((r = sd_bus_message_read(m, "i", &n->id)) < 0 || (r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char *key;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0)
            return r;
        const char *contents;
        char type;
        if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0 ||
            (r = sd_bus_message_enter_container(m, 'v', contents)) < 0)
            return r;
        if (strcmp(contents, "s") == 0) {
            const char *s;
            r = sd_bus_message_read(m, "s", &s);
            n->props[key] = s;
        } else if (strcmp(contents, "b") == 0) {
            int b;
            r = sd_bus_message_read(m, "b", &b);
            n->props[key] = b ? "1" : "0";
        } else if (strcmp(contents, "ay") == 0) {
            const void *data;
            size_t size;
            r = sd_bus_message_read_array(m, 'y', &data, &size);
            n->props[key] = std::string(static_cast<const char *>(data), size);
        } else {
            r = sd_bus_message_skip(m, contents);
        }
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0 || (r = sd_bus_message_enter_container(m, 'a', "v")) < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
        LNode child;
        if ((r = ReadNode(m, &child)) < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
        n->children.push_back(std::move(child));
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

// A private session bus (dbus-daemon) for one test, with the test's own
// store and runtime directory in a new temporary directory, a client
// connection of the test's, a StatusNotifierWatcher to open, and the real
// `kosched host` (KOSCHED_BIN) started on it.
class SessionBusTest : public ::testing::Test {
protected:
    std::string dir, address;
    RunningProgram daemon, host;
    Watcher watcher;
    sd_bus *client = nullptr;
    std::map<std::string, std::string> savedEnv;

    // Set before SetUp: the bus has no service directories, so that no
    // service of the machine's is started for a name the test leaves free.
    bool noActivation = false;

    void SetEnv(const char *name, const std::string &value)
    {
        if (!savedEnv.count(name))
            savedEnv[name] = getenv(name) ? std::string("=") + getenv(name) : "";
        setenv(name, value.c_str(), 1);
    }

    void SetUp() override
    {
        dir = kstest::MakeTempDir("kosched-tray-test");
        ASSERT_FALSE(dir.empty());
        mkdir((dir + "/run").c_str(), 0700);
        SetEnv("KOSCHED_REGISTRY", dir + "/registry.db");
        SetEnv("KOSCHED_RUNTIME_DIR", dir + "/run");
        if (noActivation) {
            std::ofstream(dir + "/bus.conf")
                << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir="
                << dir
                << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                   "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
            daemon = Start({"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--print-address=3"}, 3);
        } else {
            daemon = Start({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, 3);
        }
        ASSERT_TRUE(daemon.WaitFor("\n")) << "dbus-daemon gave no address";
        address = daemon.seen.substr(0, daemon.seen.find('\n'));
        SetEnv("DBUS_SESSION_BUS_ADDRESS", address);
        ASSERT_GE(sd_bus_new(&client), 0);
        ASSERT_GE(sd_bus_set_address(client, address.c_str()), 0);
        ASSERT_GE(sd_bus_set_bus_client(client, 1), 0);
        ASSERT_GE(sd_bus_start(client), 0);
    }

    void TearDown() override
    {
        host.Stop();
        watcher.Close();
        client = sd_bus_flush_close_unref(client);
        daemon.Stop();
        for (const auto &[name, value] : savedEnv) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str() + 1, 1);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void StartHost(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {KOSCHED_BIN, "host"};
        args.insert(args.end(), extra.begin(), extra.end());
        host = Start(args);
        ASSERT_TRUE(host.WaitFor("waiting for refreshes")) << host.seen;
    }

    // The item's bus name, once it registered with the watcher.
    std::string Registered()
    {
        EXPECT_TRUE(watcher.PumpUntil([&] { return !watcher.items.empty(); })) << host.seen;
        return watcher.items.empty() ? "" : watcher.items.back();
    }

    uint32_t GetLayout(const std::string &service, LNode *root)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        int r = sd_bus_call_method(client, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &error,
                                   &reply, "iias", 0, -1, 0);
        EXPECT_GE(r, 0) << (error.message ? error.message : "") << "\n" << host.seen;
        sd_bus_error_free(&error);
        uint32_t revision = 0;
        if (r >= 0) {
            EXPECT_GE(sd_bus_message_read(reply, "u", &revision), 0);
            EXPECT_GE(ReadNode(reply, root), 0);
        }
        sd_bus_message_unref(reply);
        return revision;
    }

    // The description of the item's tooltip.
    std::string ToolTipText(const std::string &service)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *tip = nullptr;
        std::string text;
        const char *icon, *title, *description;
        if (sd_bus_get_property(client, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip",
                                &error, &tip, "(sa(iiay)ss)") >= 0 &&
            sd_bus_message_enter_container(tip, 'r', "sa(iiay)ss") >= 0 && sd_bus_message_read(tip, "s", &icon) >= 0 &&
            sd_bus_message_skip(tip, "a(iiay)") >= 0 && sd_bus_message_read(tip, "ss", &title, &description) >= 0)
            text = description;
        sd_bus_message_unref(tip);
        sd_bus_error_free(&error);
        return text;
    }

    int Click(const std::string &service, int32_t id)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_call_method(client, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", &error,
                                   nullptr, "isvu", id, "clicked", "s", "", 0u);
        sd_bus_error_free(&error);
        return r;
    }

    // Runs kosched to its end and returns its standard output.
    std::string Kosched(const std::vector<std::string> &args)
    {
        std::vector<std::string> all = {KOSCHED_BIN};
        all.insert(all.end(), args.begin(), args.end());
        RunningProgram c = Start(all);
        c.WaitFor("\x01", 60s); // to the end of its output
        int status = 0;
        waitpid(c.pid, &status, 0);
        close(c.out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.seen;
        return c.seen;
    }
};

inline KoSchedAppParams AppParams()
{
    KoSchedAppParams p = {};
    p.cbSize = sizeof p;
    return p;
}

inline void CreateMenu(const char *app, const char *name, const char *cmd, const char *icon)
{
    KoSchedMenuParams m = {};
    m.cbSize = sizeof m;
    m.ItemCmd = const_cast<char *>(cmd);
    m.ItemIcon = const_cast<char *>(icon);
    ASSERT_EQ(0u, KoSchedCreateMenu(app, name, &m));
}

// Waits until the layout passes a check; the last layout read is left in *root.
inline bool WaitForLayout(const std::function<uint32_t(LNode *)> &read, const std::function<bool(const LNode &)> &ok,
                          LNode *root)
{
    auto end = Clock::now() + kWait;
    for (;;) {
        *root = LNode();
        read(root);
        if (ok(*root))
            return true;
        if (Clock::now() > end)
            return false;
        usleep(50000);
    }
}
} // namespace kstest

#endif
