// hostmenu.cpp - the reference host's menu on the desktop: the tray module fed
// with the tree on every reload, and the commands its menu starts (a menu
// item's "ItemCmd", an event's "ExecuteCmd", "AbortCmd", "PropertiesCmd"), run
// by /bin/sh -c in the application's base directory, in a process group of
// their own.
#include "hostmenu.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tray.h"

namespace ks {

namespace {

// Runs the commands behind the tray menu and keeps the menu in step with them. A click arrives
// during TrayProcess as a callback into HostMenu, which looks up the command and forks it in
// Start; Reap later collects the ended child and rebuilds the menu if an event's run is over. The
// children and eventRuns maps link the two halves, and Rebuild derives the running flags from
// eventRuns. The owner calls HostMenuPoll before each wait and HostMenuProcess after it, also when
// headless, because the reaping happens there.
std::string Directory(const std::string &baseDir)
{
    struct stat st;
    // A base directory that is missing or not a directory does not stop the command: it starts in
    // HOME, else in the home directory of the user's passwd entry, else in "/".
    if (!baseDir.empty() && stat(baseDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return baseDir;
    if (const char *home = getenv("HOME"); home && *home)
        return home;
    if (struct passwd *pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

void Say(const std::string &line)
{
    printf("%s\n", line.c_str());
    fflush(stdout);
}

} // namespace

struct HostMenu {
    tray::Tray *tray = nullptr;
    tray::Tree tree;
    struct Child {
        std::string what; // "menu item App\Open", "event App\Backup"
        std::string eventKey; // app\event for an event's run, else ""
    };
    // Holds each started command until Reap collects it, including menu items, abort commands and
    // property commands.
    std::map<pid_t, Child> children;
    // One entry per event, which is what keeps a second run from starting beside the first. The
    // group number equals the shell's pid because Start makes the shell a group leader.
    std::map<std::string, pid_t> eventRuns; // app\event -> the run's process group

    void Rebuild()
    {
        // The flags are set anew from eventRuns each time, so a freshly loaded tree still shows
        // the runs that were started before it.
        for (tray::TreeApp &app : tree.apps)
            for (tray::TreeEvent &e : app.events)
                e.running = eventRuns.count(app.info.key + "\\" + e.info.name) > 0;
        if (tray)
            tray::TraySetMenu(tray, tray::BuildMenu(tree));
    }

    // Matches both names exactly and returns a pointer into tree, valid only until the tree is
    // replaced. NULL means that the event is gone since the menu was built.
    const EventInfo *FindEvent(const tray::Action &a) const
    {
        for (const tray::TreeApp &app : tree.apps)
            if (app.info.key == a.app)
                for (const tray::TreeEvent &e : app.events)
                    if (e.info.name == a.name)
                        return &e.info;
        return nullptr;
    }

    // Starts /bin/sh -c command; the child's output goes to the host's standard error.
    pid_t Start(const std::string &command, const tray::Action &a, const char *trigger, const std::string &what,
                const std::string &eventKey)
    {
        // The directory and the environment strings are prepared before the fork, which leaves the
        // child little to do. putenv stores the pointer and not a copy, so the strings must live
        // until execl.
        std::string dir = Directory(a.basePath);
        std::string envApp = "KOSCHED_APP=" + a.app, envEvent = "KOSCHED_EVENT=" + a.name,
                    envTrigger = std::string("KOSCHED_TRIGGER=") + trigger;
        bool isEvent = a.kind != tray::Action::RunMenuItem;
        fflush(stdout);
        // Signals stay blocked until the child has its default handlers, so
        // that an abort which comes at once still ends it.
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, &old);
        pid_t pid = fork();
        if (pid < 0) {
            sigprocmask(SIG_SETMASK, &old, nullptr);
            Say("tray: cannot start " + what + ": " + strerror(errno));
            return -1;
        }
        if (pid == 0) {
            // execl resets caught signals by itself but leaves ignored ones ignored, so the
            // defaults are set explicitly, and before the mask is lifted.
            for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
                signal(sig, SIG_DFL);
            // Parent and child both set the group, so it exists whichever of them runs first; an
            // abort signals the group and depends on it.
            setpgid(0, 0);
            sigprocmask(SIG_SETMASK, &old, nullptr);
            // The command gets no input, and its standard output joins standard error, which keeps
            // it out of the host's own output.
            int in = open("/dev/null", O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0 || dup2(2, 1) < 0)
                _exit(126);
            if (chdir(dir.c_str()) != 0 && chdir("/") != 0)
                _exit(126);
            putenv(envApp.data());
            // For a menu item the action's name is not an event, so a KOSCHED_EVENT inherited from
            // the host is removed.
            if (isEvent)
                putenv(envEvent.data());
            else
                unsetenv("KOSCHED_EVENT");
            putenv(envTrigger.data());
            execl("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr);
            // Reached only when execl fails. Reap then logs exit 127, while 126 from the steps
            // above means that the setup failed.
            _exit(127);
        }
        setpgid(pid, pid);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        children[pid] = Child{what, eventKey};
        Say("tray: started " + what + " (pid " + std::to_string(pid) + ")");
        return pid;
    }

    // The command comes from the action itself, not from the tree, and the empty event key keeps
    // it out of eventRuns.
    void RunMenuItem(const tray::Action &a)
    {
        Start(a.command, a, "menu", "menu item " + a.app + "\\" + a.name, "");
    }

    void RunEvent(const tray::Action &a)
    {
        std::string key = a.app + "\\" + a.name;
        const EventInfo *e = FindEvent(a);
        // Checked again here because the activated node may come from a menu older than the
        // present tree or run state.
        if (e == nullptr || !e->executeCmd || e->executeCmd->empty() || eventRuns.count(key))
            return;
        pid_t pid = Start(*e->executeCmd, a, "manual", "event " + key, key);
        if (pid > 0) {
            eventRuns[key] = pid;
            // Shows "Running" and "Abort" at once instead of at the next reload.
            Rebuild();
        }
    }

    void AbortEvent(const tray::Action &a)
    {
        std::string key = a.app + "\\" + a.name;
        auto run = eventRuns.find(key);
        if (run == eventRuns.end())
            return;
        const EventInfo *e = FindEvent(a);
        // An abort command replaces the signal. Either way the entry in eventRuns stays until Reap
        // sees the run's shell end.
        if (e && e->abortCmd && !e->abortCmd->empty())
            Start(*e->abortCmd, a, "manual", "abort of event " + key, "");
        else if (kill(-run->second, SIGTERM) == 0)
            Say("tray: ended event " + key + " (TERM to its process group)");
    }

    void Properties(const tray::Action &a)
    {
        const EventInfo *e = FindEvent(a);
        if (e && e->propertiesCmd && !e->propertiesCmd->empty())
            Start(*e->propertiesCmd, a, "manual", "properties of event " + a.app + "\\" + a.name, "");
    }

    void Reap()
    {
        bool changed = false;
        int status;
        pid_t pid;
        // Loops because several children may have ended since the last call; WNOHANG keeps it from
        // waiting for those still running.
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            auto it = children.find(pid);
            if (it == children.end())
                continue;
            std::string result = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                 : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                       : "ended";
            Say("tray: " + it->second.what + " ended: " + result);
            if (!it->second.eventKey.empty()) {
                // Must come before children.erase, which destroys the key used here.
                eventRuns.erase(it->second.eventKey);
                changed = true;
            }
            children.erase(it);
        }
        if (changed)
            Rebuild();
    }
};

HostMenu *HostMenuOpen(bool noTray)
{
    HostMenu *menu = new HostMenu;
    if (noTray) {
        Say("kosched host: no tray (--no-tray): running headless");
        return menu;
    }
    unsigned long status = tray::LoadTree(&menu->tree);
    if (status != 0)
        Say("tray: reading the tree: " + StatusText(status));
    tray::Callbacks callbacks;
    // The callbacks hold the bare pointer, so the HostMenu must outlive the tray.
    callbacks.runMenuItem = [menu](const tray::Action &a) { menu->RunMenuItem(a); };
    callbacks.runEvent = [menu](const tray::Action &a) { menu->RunEvent(a); };
    callbacks.abortEvent = [menu](const tray::Action &a) { menu->AbortEvent(a); };
    callbacks.eventProperties = [menu](const tray::Action &a) { menu->Properties(a); };
    std::string error;
    menu->tray = tray::TrayOpen(tray::BuildMenu(menu->tree), callbacks, &error);
    if (menu->tray == nullptr)
        Say("kosched host: no tray (" + error + "): running headless");
    else
        Say("kosched host: tray item on the session bus");
    return menu;
}

void HostMenuReload(HostMenu *menu)
{
    if (menu->tray == nullptr)
        return;
    // Read into a local tree, so that a failed read leaves both the old tree and the shown menu as
    // they were.
    tray::Tree tree;
    unsigned long status = tray::LoadTree(&tree);
    if (status != 0) {
        Say("tray: reading the tree: " + StatusText(status) + "; the menu stays as it was");
        return;
    }
    menu->tree = std::move(tree);
    menu->Rebuild();
}

int HostMenuPoll(HostMenu *menu, struct pollfd *fd)
{
    // poll ignores an entry whose descriptor is -1, so a headless host can pass it on unchanged.
    fd->fd = -1;
    fd->events = 0;
    fd->revents = 0;
    if (menu->tray == nullptr)
        return -1;
    tray::PollSpec spec = tray::TrayPoll(menu->tray);
    fd->fd = spec.fd;
    fd->events = spec.events;
    return spec.timeoutMs;
}

void HostMenuProcess(HostMenu *menu)
{
    // Reaping comes first so that a menu changed by an ended run is handed to the tray before
    // TrayProcess sends what is queued.
    menu->Reap();
    if (menu->tray && !tray::TrayProcess(menu->tray)) {
        // Commands already started go on, and later calls still reap them.
        tray::TrayClose(menu->tray);
        menu->tray = nullptr;
    }
}

void HostMenuClose(HostMenu *menu)
{
    if (menu == nullptr)
        return;
    // The tray goes first because its callbacks point to menu; NULL is fine for a headless host.
    tray::TrayClose(menu->tray);
    delete menu;
}

} // namespace ks
