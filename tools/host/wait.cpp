// wait.cpp - `kosched event run APP EVENT --wait [--output]`: asks the running
// agent to fire the event and stays on the control socket until the run ends,
// printing its output as the agent sends it, and exits with the run's status.
#include "host.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "text/escape.h"

namespace ks::host {

namespace {

using json = nlohmann::json;

// How long the client waits for a line (the agent sends a sign of life every
// 10 seconds) before it takes the agent for gone. A test seam shortens it.
int SilenceBoundMs()
{
    const char *seam = getenv("KOSCHED_TEST_WAIT_SILENCE_MS");
    long ms = seam && *seam ? strtol(seam, nullptr, 10) : 0;
    return ms > 0 && ms < 3600000 ? (int)ms : 30000;
}

// "30 seconds", "1.5 seconds".
std::string Seconds(int ms)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%g seconds", ms / 1000.0);
    return buf;
}

// The bytes of an output line's string: each code point one byte (Latin-1).
std::string Bytes(const std::string &utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = (unsigned char)utf8[i];
        if (c >= 0xC0 && c <= 0xC3 && i + 1 < utf8.size()) {
            out.push_back((char)(((c & 0x03) << 6) | ((unsigned char)utf8[++i] & 0x3F)));
        } else {
            out.push_back((char)c);
        }
    }
    return out;
}

// The length of an incomplete UTF-8 sequence at the end of text (0 when it
// ends whole), kept for the next piece so that escaping never splits one.
size_t UnfinishedTail(const std::string &text)
{
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        unsigned char c = (unsigned char)text[text.size() - back];
        if ((c & 0xC0) == 0x80)
            continue;
        size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

// Lines from the agent, each read within the silence bound.
class Lines {
public:
    explicit Lines(int fd) : fd_(fd) {}
    enum Got { Line, End, Silent };
    Got Next(std::string *line, int boundMs)
    {
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                *line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return Line;
            }
            struct pollfd p = {fd_, POLLIN, 0};
            int r = poll(&p, 1, boundMs);
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0)
                return Silent;
            char buf[65536];
            ssize_t n = r < 0 ? -1 : read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return End;
            buffer_.append(buf, (size_t)n);
        }
    }

private:
    int fd_;
    std::string buffer_;
};

struct Closer {
    int fd;
    ~Closer() { close(fd); }
};

[[noreturn]] void End(int code, const std::string &message)
{
    throw Failure(code, message);
}

} // namespace

int RunAndWait(const std::string &app, const std::string &event, bool output, bool raw)
{
    const std::string label = Printable(app + "\\" + event);
    std::string error;
    int fd = ControlConnect("", &error);
    if (fd < 0)
        End(kWaitNoAgent, error);
    Closer closer{fd};
    std::string request =
        json{{"command", "run"}, {"app", app}, {"event", event}, {"wait", true}, {"output", output}}.dump() + "\n";
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            End(kWaitNoAgent, std::string("sending to the host agent: ") + strerror(errno));
        sent += (size_t)n;
    }
    const int bound = SilenceBoundMs();
    Lines lines(fd);
    std::string line;
    Lines::Got got = lines.Next(&line, bound);
    if (got != Lines::Line)
        End(kWaitNoAgent, got == Lines::Silent ? "the host agent did not answer within " + Seconds(bound)
                                               : "the host agent closed the connection without a reply");
    json reply = json::parse(line, nullptr, false);
    if (!reply.is_object())
        End(kWaitNoAgent, "the host agent answered something that is not JSON: " + Printable(line));
    if (!reply.value("ok", false))
        End(kWaitNotStarted, reply.value("error", std::string("the host agent refused the request")));
    if (!reply.value("wait", false))
        End(kWaitNoAgent, "the host agent does not wait for runs (an agent of an earlier version): the run goes on");
    auto runId = [](const json &j) {
        return j.contains("id") && j["id"].is_number_integer()
                   ? " (run " + std::to_string(j["id"].get<long long>()) + ")"
                   : std::string();
    };
    fprintf(stderr, "%s%s\n", Printable(reply.value("message", std::string("started"))).c_str(), runId(reply).c_str());
    std::string carry; // the start of a UTF-8 sequence that the next piece ends
    auto print = [&](const std::string &bytes, bool last) {
        std::string text = carry + bytes;
        carry.clear();
        if (!raw) {
            size_t tail = last ? 0 : UnfinishedTail(text);
            carry = text.substr(text.size() - tail);
            text = PrintableOutput(text.substr(0, text.size() - tail));
        }
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
    };
    for (;;) {
        got = lines.Next(&line, bound);
        if (got != Lines::Line) {
            print("", true);
            End(kWaitLost, (got == Lines::Silent ? "the host agent gave no sign of life for " + Seconds(bound)
                                                 : std::string("the host agent went away")) +
                               " before the run of " + label +
                               " ended: its end is not known (kosched event history shows it once an agent has "
                               "seen it)");
        }
        json j = json::parse(line, nullptr, false);
        if (!j.is_object())
            continue; // nothing this client knows
        if (j.contains("output") && j["output"].is_string()) {
            print(Bytes(j["output"].get<std::string>()), false);
        } else if (j.contains("skipped") && j["skipped"].is_number_unsigned()) {
            print("", true);
            fprintf(stderr,
                    "kosched: %llu bytes of the output were not shown: they came faster than this command "
                    "read them (kosched event log shows the output of the run)\n",
                    (unsigned long long)j["skipped"].get<uint64_t>());
        } else if (j.value("started", false) && !j.contains("ended")) {
            fprintf(stderr, "%s%s\n", Printable(j.value("message", std::string("started"))).c_str(), runId(j).c_str());
        } else if (j.value("lost", false)) {
            print("", true);
            End(kWaitLost, Printable(j.value("error", std::string("the host agent stopped"))) +
                               ": the end of the run of " + label + " is not known");
        } else if (j.value("ended", false)) {
            print("", true);
            std::string result = j.value("result", std::string());
            std::string id = runId(j);
            if (!j.value("started", false))
                End(kWaitNotStarted, "the run of " + label + " did not start: " + Printable(result));
            fprintf(stderr, "finished ExecuteCmd of %s: %s%s%s\n", label.c_str(), Printable(result).c_str(),
                    j.value("aborted", false) ? ", aborted" : "", id.c_str());
            if (j.value("aborted", false))
                return kWaitAborted;
            if (j["exitStatus"].is_number_integer())
                return j["exitStatus"].get<int>() & 0xFF;
            if (j["signal"].is_number_integer())
                return 128 + (j["signal"].get<int>() & 0x7F);
            return kWaitLost; // an end whose status is not known
        }
    }
}

} // namespace ks::host
