// menu.cpp - the applications' menu on the desktop: the tray module
// (host/tray/) in the agent's loop. A reload hands it the tree; runs that start
// and end update it; what the user picks in it runs as the agent runs an
// event's commands. Without a session bus, or with --no-tray, the agent runs
// headless.
#include "agent.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks::host {

tray::Tree MenuTree(const ReloadResult &reload, const std::vector<HostEvent> &events,
                    std::vector<std::pair<size_t, size_t>> *at)
{
    tray::Tree tree;
    std::map<std::string, size_t> apps; // application key, lower-cased -> its place in the tree
    for (const AppInfo &a : reload.appInfo) {
        apps[Lower(a.key)] = tree.apps.size();
        tray::TreeApp app;
        app.info = a;
        tree.apps.push_back(std::move(app));
    }
    for (const MenuInfo &m : reload.menuItems)
        if (auto it = apps.find(Lower(m.app)); it != apps.end())
            tree.apps[it->second].menus.push_back(m);
    at->assign(events.size(), {SIZE_MAX, 0});
    for (size_t i = 0; i < events.size(); ++i) {
        const HostEvent &e = events[i];
        if (auto it = apps.find(Lower(e.app)); it != apps.end()) {
            tray::TreeEvent te;
            te.info = reload.records[i];
            (*at)[i] = {it->second, tree.apps[it->second].events.size()};
            tree.apps[it->second].events.push_back(std::move(te));
        }
    }
    return tree;
}

void Agent::OpenTray()
{
    // Notifications need no tray: they are the notification server's to show.
    static const char *const modes[] = {"failures", "all", "none"};
    notifier_ = NotifierOpen(options_.notify);
    Log("kosched host: desktop notifications of finished runs: %s (--notify)", modes[(int)options_.notify]);
    if (options_.noTray) {
        Log("kosched host: no tray (--no-tray): running headless");
        return;
    }
    tray::Callbacks callbacks;
    callbacks.runMenuItem = [this](const tray::Action &a) { RunMenuItem(a); };
    callbacks.runEvent = [this](const tray::Action &a) { TrayRequest("run", a); };
    callbacks.abortEvent = [this](const tray::Action &a) { TrayRequest("abort", a); };
    callbacks.eventProperties = [this](const tray::Action &a) { TrayRequest("properties", a); };
    callbacks.looked = [this](const tray::Action &a) { Looked(a); };
    callbacks.log = [](const std::string &line) { Log("%s", line.c_str()); };
    std::string error;
    tray_ = tray::TrayOpen(tray::BuildMenu(trayTree_), callbacks, &error);
    if (tray_ == nullptr) {
        Log("kosched host: no tray (%s): running headless", error.c_str());
        return;
    }
    menuShown_ = true;
    int fd = tray::TrayPoll(tray_).fd;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = Key(kTray, fd);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    Log("kosched host: tray item on the session bus");
}

void Agent::ShowMenu(tray::Tree tree)
{
    if (tray_ == nullptr) {
        // Headless: no menu to keep (the reload thread made no tree for it).
        trayTree_ = tray::Tree();
        return;
    }
    trayTree_ = std::move(tree);
    // The machine store's applications, read-only: their items run as this
    // user; their events are the system agent's, which lets root act only.
    for (const tray::TreeApp &app : machineTree_.apps)
        trayTree_.apps.push_back(app);
    trayTree_.machineControl = machineTree_.machineControl;
    UpdateTray();
}

// A user's agent on the user's own store watches the machine store's
// directory, so that a change of the store (a commit writes the -wal; a
// checkpoint, or a store made anew, the file itself) reloads what the tray
// shows of it, without polling. An agent of a store named by KOSCHED_REGISTRY
// (--registry: a demo's, a test's) serves that store alone, and so does one
// whose machine store has no directory.
void Agent::WatchMachineStore()
{
    const char *named = getenv("KOSCHED_REGISTRY");
    if (machine_ || watch_ < 0 || (named != nullptr && *named != '\0'))
        return;
    std::string store = MachineStorePath();
    size_t slash = store.rfind('/');
    std::string dir = slash == std::string::npos ? "." : store.substr(0, slash == 0 ? 1 : slash);
    // Writes only: a reader that may write (root's child reading the tree)
    // closes the file opened for writing without changing it.
    machineDir_ = inotify_add_watch(watch_, dir.c_str(), IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_DELETE);
}

// Whether a change of the file name in the machine store's directory may have
// changed the store. A -wal cut to nothing is a checkpoint's end (one that a
// reader of this agent may have made): nothing new to read.
bool Agent::MachineStoreChanged(const std::string &name) const
{
    std::string store = MachineStorePath();
    std::string base = store.substr(store.rfind('/') + 1);
    if (name == base)
        return true;
    if (name != base + "-wal")
        return false;
    struct stat st;
    return stat((store + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

// The menu of the tree the last reload read, with the runs going on and each
// event's next firing as the agent counts it.
void Agent::UpdateTray()
{
    trayWanted_ = tray_ != nullptr;
}

void Agent::UpdateTrayNow()
{
    trayWanted_ = false;
    if (tray_ == nullptr)
        return;
    int64_t now = NowMs(), bootLocal = now - BootMs();
    for (tray::TreeApp &app : trayTree_.apps) {
        for (tray::TreeEvent &e : app.events) {
            std::string key = Lower(app.info.key + "\\" + e.info.name);
            e.running = executing_.count(key) > 0;
            auto failed = app.machine ? failed_.end() : failed_.find(key);
            e.failed = failed == failed_.end() ? "" : failed->second;
            e.nextDue = {};
            size_t found = FindEvent(events_, index_, key);
            if (found == SIZE_MAX)
                continue;
            HostEvent &held = events_[found];
            Due d = FiringInForce(held, held.state, now, bootLocal); // none while disabled
            if (d.due)
                e.nextDue = FromLocalMs(d.atMs);
        }
    }
    // The marks of events that are gone go with them.
    for (auto it = failed_.begin(); it != failed_.end();)
        it = FindEvent(events_, index_, it->first) != SIZE_MAX ? std::next(it) : failed_.erase(it);
    tray::TraySetMenu(tray_, tray::BuildMenu(trayTree_));
}

void Agent::RunEnded(const RunRecord &r, bool failed)
{
    // Runs that the agent ends as it stops are not the events' failures.
    if (termSent_)
        return;
    NotifierSend(notifier_, {r.app, r.event, r.trigger, r.result, failed});
    std::string key = Lower(r.app + "\\" + r.event);
    if (failed)
        failed_[key] = r.result;
    else if (failed_.erase(key) == 0)
        return;
    UpdateTray();
}

// The user looked at the event's submenu: its failed mark goes.
void Agent::Looked(const tray::Action &a)
{
    if (!a.machine && failed_.erase(Lower(a.app + "\\" + a.name)) > 0)
        UpdateTray();
}

// "Run now", "Abort" and "Properties" do what `kosched event run|abort|properties` does.
void Agent::TrayRequest(const char *command, const tray::Action &a)
{
    json request = {{"command", command}, {"app", a.app}, {"event", a.name}};
    if (a.machine) {
        // A machine event's: the system agent's to do, which tells whether this
        // user may.
        std::string reply, error;
        json answer;
        if (ControlRequest(request.dump(), &reply, &error, MachineRuntimeDir() + "/host-control"))
            answer = json::parse(reply, nullptr, false);
        // A reply of the wrong form is a failure, never an exception in the loop.
        bool ok = answer.is_object() && answer["ok"].is_boolean() && answer["ok"].get<bool>();
        if (!ok && answer.is_object() && answer["error"].is_string())
            error = answer["error"].get<std::string>();
        else if (!ok && answer.is_object())
            error = "failed";
        if (!ok)
            Warn("tray: %s of %s\%s (the machine store's): %s", command, a.app.c_str(), a.name.c_str(), error.c_str());
        return;
    }
    json reply = Handle(request);
    if (!reply.value("ok", false))
        Warn("tray: %s of %s\\%s: %s", command, a.app.c_str(), a.name.c_str(),
             reply.value("error", std::string("failed")).c_str());
}

// A menu item's "ItemCmd" runs as an event's commands do, and is recorded in the
// run history with the action "menu" under the item's name.
void Agent::RunMenuItem(const tray::Action &a)
{
    if (stopping_ || a.command.empty())
        return;
    HostEvent item;
    item.app = a.app;
    item.name = a.name;
    item.key = Lower("menu\\" + a.app + "\\" + a.name);
    std::string error;
    StartRun(item, "menu", "menu", a.command, a.basePath, "", false, false, &error);
}

// The time-out of the next wait, shortened to the tray's; the tray's descriptor
// is watched for what its bus needs now (writing only while messages wait).
int Agent::TrayTimeout(int timeout)
{
    if (tray_ == nullptr)
        return timeout;
    tray::PollSpec wanted = tray::TrayPoll(tray_);
    struct epoll_event ev = {};
    ev.events = (wanted.events & POLLIN ? (uint32_t)EPOLLIN : 0u) | (wanted.events & POLLOUT ? (uint32_t)EPOLLOUT : 0u);
    ev.data.u64 = Key(kTray, wanted.fd);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, wanted.fd, &ev);
    if (wanted.timeoutMs >= 0 && (timeout < 0 || wanted.timeoutMs < timeout))
        return wanted.timeoutMs;
    return timeout;
}

// Handles what the bus brought; a bus that went away leaves the agent headless.
void Agent::ProcessTray()
{
    if (tray_ == nullptr || tray::TrayProcess(tray_))
        return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, tray::TrayPoll(tray_).fd, nullptr);
    tray::TrayClose(tray_);
    tray_ = nullptr;
    menuShown_ = false;
}

} // namespace ks::host
