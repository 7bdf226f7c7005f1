// waiters.cpp - the clients of the control socket that wait for a run of an
// event's ExecuteCmd (`kosched event run --wait`): after the answer to their
// request they are kept open and sent, one JSON line each, the run's start
// (when it waited for a slot), its output as it comes (when asked for), a sign
// of life every few seconds, and its end, after which the connection closes.
#include "agent.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ks::host {

namespace {

constexpr int64_t kHeartbeatMs = 10000;    // a sign of life while nothing else is sent
constexpr size_t kPendingBound = 1u << 20; // bytes a waiter may leave untaken before output is skipped
constexpr int kLastFlushMs = 1000;         // the agent's last lines, as it ends, are sent within this

// Output bytes as a JSON string, each byte the code point of its value
// (Latin-1), so that any bytes go through JSON unchanged.
std::string Latin1(const std::string &bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back((char)c);
        } else {
            out.push_back((char)(0xC0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace

// The client asked to wait for the run it started (or queued): it stays open.
// The answer gains the run's history id when the run started.
void Agent::AttachWaiter(int fd, const json &request, json *reply)
{
    auto found = clients_.find(fd);
    HostEvent *e = Find(request.value("app", std::string()), request.value("event", std::string()));
    if (found == clients_.end() || e == nullptr)
        return;
    Client &client = found->second;
    client.waits = true;
    auto output = request.find("output");
    client.wantsOutput = output != request.end() && output->is_boolean() && output->get<bool>();
    client.runKey = e->key;
    auto running = executing_.find(e->key);
    client.runPid = running == executing_.end() ? 0 : running->second;
    client.dropAtMs = MonoMs() + kHeartbeatMs;
    (*reply)["wait"] = true;
    if (client.runPid != 0)
        if (auto run = runs_.find(client.runPid); run != runs_.end())
            (*reply)["id"] = run->second.historyId;
}

// Whether a waiting client closed its end (what it sends is not read).
bool Agent::WaiterGone(int fd)
{
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

void Agent::WaiterSend(int fd, const json &line)
{
    auto found = clients_.find(fd);
    if (found == clients_.end())
        return;
    Client &client = found->second;
    client.reply.erase(0, client.sent); // what was sent goes: a slow reader holds its backlog only
    client.sent = 0;
    client.reply += line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    client.dropAtMs = MonoMs() + kHeartbeatMs;
    WriteClient(fd);
}

void Agent::WaitersOutput(const Run &run, const std::string &bytes)
{
    if (bytes.empty() || !run.execute)
        return;
    std::vector<std::pair<int, size_t>> takes; // each client's fd and the bytes it takes
    for (auto &[fd, client] : clients_) {
        if (!client.waits || client.ended || !client.wantsOutput || client.runPid != run.pid ||
            client.runKey != run.key)
            continue;
        // A client that does not read holds no more of the agent's memory
        // than the bound: what would go past it is skipped, and counted.
        size_t pending = client.reply.size() - client.sent;
        size_t room = std::min(pending >= kPendingBound ? 0 : kPendingBound - pending, bytes.size());
        if (room > 0)
            takes.emplace_back(fd, room);
        else
            client.skipped += bytes.size();
    }
    for (auto [fd, room] : takes) {
        auto found = clients_.find(fd);
        if (found == clients_.end())
            continue;
        if (found->second.skipped) {
            size_t skipped = found->second.skipped;
            found->second.skipped = 0;
            WaiterSend(fd, json{{"skipped", skipped}});
        }
        WaiterSend(fd, json{{"output", Latin1(bytes.substr(0, room))}});
        // The rest of this piece goes past the bound: told before what comes next.
        found = clients_.find(fd);
        if (found != clients_.end())
            found->second.skipped += bytes.size() - room;
    }
}

void Agent::WaitersRunStarted(const Run &run)
{
    if (!run.execute)
        return;
    std::vector<int> fds;
    for (auto &[fd, client] : clients_)
        if (client.waits && !client.ended && client.runPid == 0 && client.runKey == run.key) {
            client.runPid = run.pid;
            fds.push_back(fd);
        }
    for (int fd : fds)
        WaiterSend(fd, json{{"started", true},
                            {"pid", (int)run.pid},
                            {"id", run.historyId},
                            {"message", "started ExecuteCmd of " + run.app + "\\" + run.event + ": pid " +
                                            std::to_string((int)run.pid)}});
}

void Agent::WaitersRunEnded(const Run &run, const RunRecord &r)
{
    if (!run.execute)
        return;
    std::vector<int> fds;
    for (auto &[fd, client] : clients_)
        if (client.waits && !client.ended && client.runPid == run.pid && client.runKey == run.key)
            fds.push_back(fd);
    for (int fd : fds) {
        auto found = clients_.find(fd);
        if (found != clients_.end() && found->second.skipped)
            WaiterSend(fd, json{{"skipped", found->second.skipped}});
        found = clients_.find(fd);
        if (found == clients_.end())
            continue;               // gone meanwhile
        found->second.ended = true; // closed once the end is sent
        WaiterSend(fd, json{{"ended", true},
                            {"started", true},
                            {"id", r.id},
                            {"result", r.result},
                            {"exitStatus", r.hasExit ? json(r.exitCode) : json(nullptr)},
                            {"signal", r.signal ? json(r.signal) : json(nullptr)},
                            {"aborted", run.aborted}});
    }
}

// The run that the clients waiting on the event wait for does not start (it
// was aborted while it waited for a slot, its command could not start, the
// agent stopped first).
void Agent::WaitersNotStarted(const std::string &key, const std::string &result, int64_t id)
{
    std::vector<int> fds;
    for (auto &[fd, client] : clients_)
        if (client.waits && !client.ended && client.runPid == 0 && client.runKey == key) {
            client.ended = true;
            fds.push_back(fd);
        }
    for (int fd : fds)
        WaiterSend(fd, json{{"ended", true},
                            {"started", false},
                            {"id", id ? json(id) : json(nullptr)},
                            {"result", result},
                            {"exitStatus", nullptr},
                            {"signal", nullptr},
                            {"aborted", false}});
}

// A sign of life to each waiting client that was sent nothing for a while, so
// that it can tell a run that goes on quietly from an agent that went away.
void Agent::WaitersHeartbeat()
{
    int64_t now = MonoMs();
    std::vector<int> fds;
    for (auto &[fd, client] : clients_)
        if (client.waits && !client.ended && now >= client.dropAtMs)
            fds.push_back(fd);
    for (int fd : fds) {
        auto found = clients_.find(fd);
        bool waiting = found != clients_.end() && found->second.runPid == 0;
        WaiterSend(fd, json{{"alive", true}, {"waiting", waiting}});
    }
}

// As the agent ends: a waiting client whose run has not ended learns that it
// will not hear of its end, and what is still unsent goes out, for a bounded
// time in all.
void Agent::WaitersLost()
{
    int64_t deadline = MonoMs() + kLastFlushMs;
    for (auto &[fd, client] : clients_) {
        if (!client.waits)
            continue;
        if (!client.ended)
            client.reply +=
                json{{"lost", true}, {"error", "the host agent stopped before the run ended"}}.dump() + "\n";
        while (client.sent < client.reply.size()) {
            ssize_t n = send(fd, client.reply.data() + client.sent, client.reply.size() - client.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                client.sent += (size_t)n;
                continue;
            }
            int64_t left = deadline - MonoMs();
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && left > 0) {
                struct pollfd p = {fd, POLLOUT, 0};
                poll(&p, 1, (int)left);
                continue;
            }
            break;
        }
    }
}

} // namespace ks::host
