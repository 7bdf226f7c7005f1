// machine.cpp - the machine store's applications in a user's agent: what its
// tray shows of them, read read-only by a child process of the agent
// (`kosched __machine-tree`, on the machine store) as JSON, since the store a
// process's calls use is the environment's, one for all its threads.
#include "agent.h"
#include "machine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Carries a snapshot of the machine store's applications from a child process to its parent as
// JSON. The child points its environment at the system store, loads the tree and prints it. The
// parent spawns its own executable, collects that output through a pipe and rebuilds the tree from
// it. The two converters must agree on field names and array order, since they are the two ends of
// the same exchange. A separate query asks the system agent's control endpoint whether control is
// allowed.
extern char **environ;

namespace ks::host {

namespace {

json Opt(const OptString &s)
{
    return s ? json(*s) : json(nullptr);
}

// A missing name, a null and a value of another type all come back as nullopt, so the null written
// for an unset string is read as unset again. An empty string stays a set value.
OptString Opt(const json &j, const char *name)
{
    auto it = j.find(name);
    if (it == j.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

json Time(const SYSTEMTIME &t)
{
    // Order matters, as the reader goes by position: Tuesday 5 March 2024, 09:30 becomes
    // [2024,3,2,5,9,30,0,0], the weekday before the day.
    return json::array({t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds});
}

SYSTEMTIME Time(const json &j)
{
    SYSTEMTIME t = {};
    if (!j.is_array() || j.size() != 8)
        return t;
    WORD *fields[] = {&t.wYear, &t.wMonth, &t.wDayOfWeek, &t.wDay, &t.wHour, &t.wMinute, &t.wSecond, &t.wMilliseconds};
    // An element that is not an unsigned integer, such as -1 or "5", becomes 0 without touching
    // the other fields.
    for (size_t i = 0; i < 8; ++i)
        *fields[i] = j[i].is_number_unsigned() ? j[i].get<WORD>() : 0;
    return t;
}

// What the menu shows of the tree, as JSON.
json TreeJson(const tray::Tree &tree)
{
    json apps = json::array();
    for (const tray::TreeApp &app : tree.apps) {
        const AppInfo &a = app.info;
        json menus = json::array(), events = json::array();
        for (const MenuInfo &m : app.menus)
            menus.push_back({{"name", m.name}, {"itemCmd", Opt(m.itemCmd)}, {"itemIcon", Opt(m.itemIcon)}});
        for (const tray::TreeEvent &e : app.events) {
            const EventInfo &i = e.info;
            events.push_back({{"name", i.name},
                              {"displayName", Opt(i.displayName)},
                              {"description", Opt(i.description)},
                              {"eventIcon", Opt(i.eventIcon)},
                              {"executeCmd", Opt(i.executeCmd)},
                              {"propertiesCmd", Opt(i.propertiesCmd)},
                              {"nextDue", Time(e.nextDue)}});
        }
        apps.push_back({{"key", a.key},
                        {"appIcon", Opt(a.appIcon)},
                        {"appName", Opt(a.appName)},
                        {"basePath", Opt(a.basePath)},
                        {"mainIcon", Opt(a.mainIcon)},
                        {"menuText", Opt(a.menuText)},
                        {"toolTip", Opt(a.toolTip)},
                        {"display", a.display},
                        {"grouping", a.grouping},
                        {"menus", menus},
                        {"events", events}});
    }
    return apps;
}

// The tree of TreeJson's JSON; false when it is not one.
bool TreeFromJson(const json &apps, tray::Tree *tree)
{
    // Text that did not parse arrives as a discarded value, which is no array either, so it is
    // refused here.
    if (!apps.is_array())
        return false;
    for (const json &j : apps) {
        // The key is the one required field: an absent one defaults to null, fails the string test
        // and rejects the whole tree. Apps before it have already been appended by then, so the
        // caller has to clear them.
        if (!j.is_object() || !j.value("key", json()).is_string())
            return false;
        tray::TreeApp app;
        // Not part of the JSON; it is set here because what is read this way comes from the
        // machine store.
        app.machine = true;
        AppInfo &a = app.info;
        a.key = j["key"].get<std::string>();
        a.appIcon = Opt(j, "appIcon");
        a.appName = Opt(j, "appName");
        a.basePath = Opt(j, "basePath");
        a.mainIcon = Opt(j, "mainIcon");
        a.menuText = Opt(j, "menuText");
        a.toolTip = Opt(j, "toolTip");
        a.display = j.value("display", 0u);
        a.grouping = j.value("grouping", 0u);
        for (const json &m : j.value("menus", json::array())) {
            MenuInfo item;
            // The owner's key is not repeated in each menu or event in the JSON, so it is put back
            // from the enclosing app.
            item.app = a.key;
            item.name = m.value("name", "");
            item.itemCmd = Opt(m, "itemCmd");
            item.itemIcon = Opt(m, "itemIcon");
            app.menus.push_back(std::move(item));
        }
        for (const json &e : j.value("events", json::array())) {
            tray::TreeEvent event;
            EventInfo &i = event.info;
            i.app = a.key;
            i.name = e.value("name", "");
            i.displayName = Opt(e, "displayName");
            i.description = Opt(e, "description");
            i.eventIcon = Opt(e, "eventIcon");
            i.executeCmd = Opt(e, "executeCmd");
            i.propertiesCmd = Opt(e, "propertiesCmd");
            // Without a nextDue the null default is not an array of eight, and the time stays all
            // zero.
            event.nextDue = Time(e.value("nextDue", json()));
            app.events.push_back(std::move(event));
        }
        tree->apps.push_back(std::move(app));
    }
    return true;
}

} // namespace

bool SystemAgentLetsAct()
{
    std::string reply, error;
    if (!ControlRequest(json{{"command", "status"}}.dump(), &reply, &error, MachineRuntimeDir() + "/host-control"))
        return false;
    json answer = json::parse(reply, nullptr, false);
    // A reply that is not JSON, not an object, or has no boolean "control" counts as no; the type
    // is tested first because get<bool> throws on another type.
    return answer.is_object() && answer["control"].is_boolean() && answer["control"].get<bool>();
}

int WriteMachineTree()
{
    // Both changes must come before the first store call, and they last for the rest of the
    // process, which is why this runs in a child and not in the agent itself.
    unsetenv("KOSCHED_REGISTRY");
    setenv("KOSCHED_SCOPE", "system", 1);
    tray::Tree tree;
    // No machine store yet: nothing to show, and nothing made (root could).
    const char *path = KsRegistryPath();
    struct stat st;
    // Only ENOENT means an empty tree; after another stat error the load goes ahead and reports
    // its own status.
    if (path == nullptr || (stat(path, &st) != 0 && errno == ENOENT)) {
        std::cout << "[]\n";
        return 0;
    }
    unsigned long status = tray::LoadTree(&tree);
    if (status != 0) {
        std::cerr << "kosched: reading the machine store: " << StatusText(status) << "\n";
        return kExitFailed;
    }
    std::cout << TreeJson(tree).dump() << "\n";
    // Flushed before the check, so that a failed write shows in the exit code and not only after
    // it was chosen.
    std::cout.flush();
    return std::cout.good() ? 0 : kExitFailed;
}

bool ReadMachineTree(tray::Tree *tree, std::string *error)
{
    tree->apps.clear();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on descriptor 1 survives the exec, while both original pipe ends close there
    // through O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char self[] = "/proc/self/exe", name[] = "kosched", command[] = "__machine-tree";
    char *argv[] = {name, command, nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or read would never see end of file once the
    // child exits.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        *error = std::string("cannot start kosched __machine-tree: ") + strerror(spawned);
        return false;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        struct pollfd p = {out[0], POLLIN, 0};
        int ready = poll(&p, 1, 30000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is end of file: the write end is closed and the text is complete.
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    close(out[0]);
    // The loop's reaper may have taken the child already (it waits for any
    // child): then its output alone tells, a whole tree or not.
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // The status means something only if this call reaped the child; otherwise it is still the
    // initial 0.
    if (waited == pid && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        *error = "kosched __machine-tree failed";
        return false;
    }
    // Output cut short, such as [{"key":"a", does not parse and fails here, while [] is a valid
    // tree with no apps.
    if (!TreeFromJson(json::parse(text, nullptr, false), tree)) {
        tree->apps.clear();
        *error = "kosched __machine-tree gave no tree";
        return false;
    }
    return true;
}

} // namespace ks::host
