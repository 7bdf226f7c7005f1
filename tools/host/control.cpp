// control.cpp - the agent's side of the control protocol (docs/protocol.md):
// the owner check, requests read and answered. The client side, and where the
// agent's files live, are client/control.cpp.
#include "agent.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ks::host {

// --- the agent's side --------------------------------------------------------------

void Agent::AcceptControl()
{
    for (;;) {
        int fd = accept4(control_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        struct ucred cred = {};
        socklen_t len = sizeof cred;
        // The system agent answers every user's status; only root acts on it.
        bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
        bool own = known && (cred.uid == getuid() || cred.uid == 0);
        if (!known || (!own && !machine_)) {
            Warn("refused a control connection from uid %u (pid %d): the agent serves its own user only",
                 (unsigned)cred.uid, (int)cred.pid);
            std::string reply =
                json{{"ok", false}, {"error", "refused: this host agent serves its own user only"}}.dump() + "\n";
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                // the peer is gone; nothing to tell it
            }
            close(fd);
            continue;
        }
        Client client;
        client.dropAtMs = MonoMs() + 5000;
        client.mayAct = own;
        clients_[fd] = std::move(client);
        Watch(fd, kClient);
    }
}

namespace {

constexpr size_t kMaxRequest = 65536; // bytes of one request line, its newline included

// A request field that must be a string: its value, or false when it is
// absent or of another type.
bool StringField(const json &request, const char *name, std::string *out)
{
    auto it = request.find(name);
    if (it == request.end() || !it->is_string())
        return false;
    *out = it->get<std::string>();
    return true;
}

json Refusal(const std::string &error)
{
    return json{{"ok", false}, {"error", error}};
}

} // namespace

// Reads what the client sent; once a whole line (or the end of its sending)
// is there, answers it. A reply the client does not take at once is kept and
// sent as the socket takes it (WriteClient); a client that takes none of it
// by its drop time is dropped like one that sends nothing.
void Agent::ReadClient(int fd)
{
    auto found = clients_.find(fd);
    if (found == clients_.end())
        return;
    Client &client = found->second;
    if (client.answered) {
        if (client.waits && WaiterGone(fd)) {
            // It stopped waiting: the run goes on.
            Unwatch(fd);
            close(fd);
            clients_.erase(found);
            return;
        }
        WriteClient(fd);
        return;
    }
    std::string &buffer = client.request;
    char buf[4096];
    bool done = false;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            buffer.append(buf, (size_t)n);
            if (buffer.find('\n') != std::string::npos || buffer.size() > kMaxRequest) {
                done = true;
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;  // more to come
        done = true; // end of the request
        break;
    }
    if (!done)
        return;
    json reply;
    size_t end = buffer.find('\n');
    if (end == std::string::npos && buffer.size() > kMaxRequest) {
        reply = Refusal("the request is longer than " + std::to_string(kMaxRequest) + " bytes");
    } else {
        json request = json::parse(buffer.substr(0, end), nullptr, false);
        std::string command;
        // Reading the agent (status, plan) is every caller's; acting is not.
        bool status = request.is_object() && StringField(request, "command", &command) &&
                      (command == "status" || command == "plan");
        if (request.is_discarded() || !request.is_object()) {
            reply = Refusal("the request is not a JSON object on one line");
        } else if (!client.mayAct && !status) {
            reply = Refusal("refused: only root runs or aborts the machine store's events (the system agent "
                            "answers every user its status)");
        } else {
            // Whatever a request holds, it is answered and the agent goes on.
            try {
                reply = Handle(request);
                // `event run --wait`: the client stays for the run's end.
                auto wait = request.find("wait");
                if (command == "run" && wait != request.end() && wait->is_boolean() && wait->get<bool>() &&
                    reply.value("ok", false))
                    AttachWaiter(fd, request, &reply);
            } catch (const std::exception &e) {
                Warn("a control request failed: %s", e.what());
                reply = Refusal(std::string("the host agent could not handle the request: ") + e.what());
            }
            // Whether this caller may act on the agent's events (run, abort, ...).
            if (status && reply.is_object() && reply.value("ok", false))
                reply["control"] = client.mayAct;
        }
    }
    // Names from the store need not be UTF-8: such bytes go as U+FFFD.
    client.reply = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    client.answered = true;
    client.request.clear();
    client.request.shrink_to_fit();
    WriteClient(fd);
}

void Agent::WriteClient(int fd)
{
    auto found = clients_.find(fd);
    if (found == clients_.end())
        return;
    Client &client = found->second;
    while (client.sent < client.reply.size()) {
        ssize_t n =
            send(fd, client.reply.data() + client.sent, client.reply.size() - client.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            client.sent += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Wait until the socket takes more.
            struct epoll_event ev = {};
            ev.events = EPOLLOUT;
            ev.data.u64 = Key(kClient, fd);
            epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
            return;
        }
        break; // the client is gone: nothing more to tell it
    }
    if (client.waits && !client.ended && client.sent == client.reply.size()) {
        // All sent: it waits for more of its run.
        client.reply.clear();
        client.sent = 0;
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = Key(kClient, fd);
        epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
        return;
    }
    Unwatch(fd);
    close(fd);
    clients_.erase(found);
}

HostEvent *Agent::Find(const std::string &app, const std::string &event)
{
    size_t at = FindEvent(events_, index_, Lower(app) + "\\" + Lower(event));
    return at == SIZE_MAX ? nullptr : &events_[at];
}

std::string Agent::BasePathOf(const std::string &app) const
{
    auto it = basePaths_.find(Lower(app));
    return it == basePaths_.end() ? "" : it->second;
}

bool Agent::Abort(HostEvent &e, std::string *message)
{
    auto running = executing_.find(e.key);
    if (running == executing_.end()) {
        *message = e.app + "\\" + e.name + " is not running";
        return false;
    }
    if (running->second == 0) {
        // It waits for a run slot: it is taken off the queue, never started.
        for (auto w = waiting_.begin(); w != waiting_.end(); ++w)
            if (w->execute && w->key == e.key) {
                waiting_.erase(w);
                break;
            }
        executing_.erase(running);
        *message = "the run of " + e.app + "\\" + e.name + " that waited for a run to end is not started";
        WaitersNotStarted(e.key, "not started: aborted while it waited for a run to end", 0);
        return true;
    }
    Run &run = runs_[running->second];
    run.aborted = true;
    // The record's "AbortCmd" now; one that cannot be read (the event deleted
    // since the reload) leaves the run's process group to be ended.
    std::string abortCmd, basePath = BasePathOf(e.app);
    if (ReadCommand(e.app, e.name, "abort", &abortCmd) != 0)
        abortCmd.clear();
    if (!abortCmd.empty()) {
        std::string error;
        if (!StartRun(e, "abort", "manual", abortCmd, basePath, "", false, false, &error)) {
            *message = "cannot run AbortCmd: " + error;
            return false;
        }
        *message = "AbortCmd started for the run of pid " + std::to_string(run.pid);
        return true;
    }
    kill(-run.pid, SIGTERM);
    run.killAtMs = MonoMs() + (int64_t)options_.killAfterSeconds * 1000;
    Log("aborting %s\\%s: TERM to process group %d", e.app.c_str(), e.name.c_str(), (int)run.pid);
    *message = "sent TERM to process group " + std::to_string(run.pid) + " (KILL follows in " +
               std::to_string(options_.killAfterSeconds) + "s)";
    return true;
}

json Agent::Status()
{
    json running = json::array();
    for (const auto &[pid, run] : runs_) {
        // The time limit of the event's run, when it has one (null otherwise).
        const EventSettings *limit = run.execute ? SettingsOf(run.key) : nullptr;
        running.push_back(
            {{"app", run.app},
             {"event", run.event},
             {"action", run.action},
             {"trigger", run.trigger},
             {"pid", (int)pid},
             {"seconds", (MonoMs() - run.startMs) / 1000},
             {"timeout", limit != nullptr && limit->timeoutSeconds > 0 ? json(limit->timeoutSeconds) : json(nullptr)}});
    }
    size_t disabled = 0;
    for (const HostEvent &e : events_)
        disabled += Disabled(e.key) ? 1 : 0;
    json next = nullptr;
    if (nextDueMs_ != INT64_MAX)
        next = {{"event", nextDueName_}, {"at", FormatMs(nextDueMs_)}};
    const char *path = KsRegistryPath(); // valid until the next registry call
    std::string store = path ? path : "";
    return json{{"ok", true},
                {"pid", (int)getpid()},
                {"started", started_},
                {"store", store},
                {"history", HistoryPath()},
                {"events", events_.size()},
                {"disabled", disabled},
                {"refreshes", refreshes_.load()},
                {"reloads", reloads_},
                {"reloading", reloading_},
                {"lastReloadMs", lastReloadMs_},
                {"running", running},
                {"waiting", waiting_.size()},
                {"maxRuns", options_.maxRuns},
                {"nextDue", next},
                {"idleHint", idleKnown_}};
}

json Agent::Plan()
{
    // What each loaded event is due for next, as the loop fires it; each
    // event's state is copied, so that asking changes nothing the loop keeps.
    int64_t now = NowMs(), bootLocal = now - BootMs();
    json events = json::array();
    for (HostEvent &e : events_) {
        EventState state = e.state;
        Due d = FiringInForce(e, state, now, bootLocal);
        events.push_back({{"app", e.app},
                          {"event", e.name},
                          {"schedule", ScheduleStamp(e.schedule, e.lastFireTime)},
                          {"atMs", d.due ? json(d.atMs) : json(nullptr)},
                          {"trigger", d.due ? json(TriggerName(d.trigger)) : json(nullptr)}});
    }
    const char *path = KsRegistryPath(); // valid until the next registry call
    std::string store = path ? path : "";
    return json{{"ok", true}, {"pid", (int)getpid()}, {"store", store}, {"events", events}};
}

json Agent::Handle(const json &request)
{
    std::string command;
    if (!StringField(request, "command", &command))
        return Refusal("the request needs \"command\", a string");
    if (command == "status")
        return Status();
    if (command == "plan")
        return Plan();
    std::string app, event;
    static const std::map<std::string, std::string> actions = {{"run", ""},
                                                               {"abort", ""},
                                                               {"start", "StartCmd"},
                                                               {"close", "CloseCmd"},
                                                               {"update", "UpdateCmd"},
                                                               {"properties", "PropertiesCmd"},
                                                               {"progress", "ProgressCmd"}};
    if (!actions.count(command))
        return Refusal("unknown command \"" + (command.size() > 64 ? command.substr(0, 64) + "..." : command) + "\"");
    if (!StringField(request, "app", &app) || !StringField(request, "event", &event))
        return Refusal("the command \"" + command + "\" needs \"app\" and \"event\", each a string");
    if (stopping_)
        return json{{"ok", false}, {"error", "the host agent is stopping"}};
    HostEvent *e = Find(app, event);
    if (!e)
        return json{{"ok", false},
                    {"error", "the host agent has no event " + app + "\\" + event +
                                  " (kosched event list shows the events; kosched refresh reloads them)"}};
    std::string label = e->app + "\\" + e->name, message;
    if (command == "abort") {
        bool ok = Abort(*e, &message);
        return json{{"ok", ok}, {ok ? "message" : "error", message}};
    }
    if (command == "run") {
        auto running = executing_.find(e->key);
        if (running != executing_.end())
            return json{{"ok", false},
                        {"error", label + (running->second == 0
                                               ? std::string(" waits for a run to end already")
                                               : " is running already (pid " + std::to_string(running->second) + ")")}};
    }
    // What the record says now is what runs.
    std::string action = command == "run" ? "execute" : command, cmd, basePath = BasePathOf(e->app);
    if (unsigned long status = ReadCommand(e->app, e->name, action, &cmd); status != 0)
        return json{{"ok", false}, {"error", "cannot start " + label + ": " + CommandUnread(status)}};
    if (cmd.empty())
        return json{
            {"ok", false},
            {"error", label + " has no " + (command == "run" ? std::string("ExecuteCmd") : actions.at(command))}};
    std::string error;
    if (!StartRun(*e, action, "manual", cmd, basePath, "", command == "run", false, &error))
        return json{{"ok", false}, {"error", "cannot start: " + error}};
    pid_t pid = command == "run" ? executing_[e->key] : 0;
    if (pid == 0)
        for (const auto &[p, run] : runs_)
            if (run.key == e->key && run.action == command)
                pid = p;
    if (pid == 0 && !waiting_.empty() && waiting_.back().key == e->key)
        return json{{"ok", true},
                    {"message", "queued " + (command == "run" ? std::string("ExecuteCmd") : actions.at(command)) +
                                    " of " + label + ": it starts when one of the " + std::to_string(runs_.size()) +
                                    " runs going on ends (--max-runs " + std::to_string(options_.maxRuns) + ")"},
                    {"queued", true}};
    return json{{"ok", true},
                {"message", "started " + (command == "run" ? std::string("ExecuteCmd") : actions.at(command)) + " of " +
                                label + ": pid " + std::to_string(pid)},
                {"pid", (int)pid}};
}

} // namespace ks::host
