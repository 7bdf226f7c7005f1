// notify.cpp - the notifier's thread: a queue of finished runs, a session bus
// connection of its own, and asynchronous, time-limited Notify calls, so that
// the agent's loop only ever appends to the queue.
#include "notify.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "agent.h"
#include "model.h"

namespace ks::host {

namespace {

constexpr const char *kName = "org.freedesktop.Notifications";
constexpr const char *kPath = "/org/freedesktop/Notifications";
// Every call to the server ends by then, answered or not (tests:
// KOSCHED_HOST_TEST_NOTIFY_TIMEOUT_MS).
constexpr uint64_t kCallUs = 10 * 1000000ull;
constexpr size_t kMaxWaiting = 32;
// Calls beyond these four stay in the waiting queue, so a server that is slow to answer holds up
// to 4 calls and 32 notices before new ones are dropped.
constexpr int kMaxInFlight = 4;

// Works in one pass, so the ampersand of an entity just written is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c".
std::string Escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out.push_back(c);
    }
    return out;
}

bool NoServer(const sd_bus_error *e)
{
    return sd_bus_error_has_name(e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(e, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

} // namespace

// Shared by two threads. NotifierSend and NotifierClose, on the caller's side, touch the fields
// under the mutex and write to wake; the rest of the changing state belongs to the thread in Run,
// whose sd-bus callbacks run on it too and so need no lock.
struct Notifier {
    NotifyMode mode = NotifyMode::Failures;
    uint64_t callUs = kCallUs;
    int wake = -1; // an eventfd: a notice came, or the thread is to end
    std::thread thread;
    std::mutex mutex;
    std::deque<RunNotice> waiting; // under mutex
    bool quit = false;             // under mutex
    bool saidDropped = false;      // under mutex

    // The thread's own.
    sd_bus *bus = nullptr;
    // Connect leads from Closed to NeedCapabilities, AskCapabilities to Asking, and the reply to
    // Ready. A server that is missing leads back to NeedCapabilities, a lost bus to Closed.
    enum State { Closed, NeedCapabilities, Asking, Ready } state = Closed;
    bool markup = false; // the server reads markup in bodies
    // Notify calls sent and not yet answered; Run sends nothing more while this is at
    // kMaxInFlight.
    int inFlight = 0;
    std::string said; // what the log last said of the bus or the server ("": all well)

    // One line to the log for a condition, unless it is the one last said: a
    // warning, or information for what a machine without a desktop (the
    // system agent's) has, no session bus or no notification server.
    void Say(const std::string &condition, const std::string &line)
    {
        if (said == condition)
            return;
        said = condition;
        (condition == "no bus" || condition == "no server" ? Log : Warn)("notifications: %s", line.c_str());
    }
    // Takes the mutex, which is not recursive, so the caller must not hold it.
    void DropWaiting()
    {
        std::lock_guard<std::mutex> lock(mutex);
        waiting.clear();
    }
    // Leaves the waiting notices alone: after a lost bus they are what makes Run connect again.
    // The count goes to zero because calls of the old connection must not take up places on the
    // next one. Harmless without a bus, as sd_bus_close_unref takes NULL and returns NULL.
    void CloseBus()
    {
        bus = sd_bus_close_unref(bus);
        state = Closed;
        inFlight = 0;
    }
    void Run();
    void Connect();
    void AskCapabilities();
    void Send(const RunNotice &n);
    static int OnCapabilities(sd_bus_message *m, void *userdata, sd_bus_error *);
    static int OnNotified(sd_bus_message *m, void *userdata, sd_bus_error *);
};

// Leaves *mode as it was when the text is not one of the three words.
bool ParseNotifyMode(const std::string &given, NotifyMode *mode)
{
    std::string text = Lower(given);
    if (text == "failures")
        *mode = NotifyMode::Failures;
    else if (text == "all")
        *mode = NotifyMode::All;
    else if (text == "none")
        *mode = NotifyMode::None;
    else
        return false;
    return true;
}

std::string NoticeSummary(const RunNotice &n)
{
    return tray::SafeText(n.app + "\\" + n.event + (n.failed ? " failed" : " finished"));
}

// With markup, the escaping comes last, over the whole body, so that names and results cannot be
// read as tags. A result "exit 1" of event E in application A, started by "schedule", gives "exit
// 1", then on a second line "application A, event E, trigger schedule".
std::string NoticeBody(const RunNotice &n, bool markup)
{
    std::string body = tray::SafeText(n.result) + "\n" + tray::SafeText("application " + n.app + ", event " + n.event) +
                       (n.trigger.empty() ? "" : ", trigger " + tray::SafeText(n.trigger));
    return markup ? Escape(body) : body;
}

void Notifier::Connect()
{
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        bus = nullptr;
        Say("no bus", std::string("no session bus (") + strerror(-r) + "): finished runs are not shown");
        DropWaiting();
        return;
    }
    state = NeedCapabilities;
}

// Must be answered before the first Notify, since the reply decides whether bodies are escaped.
// The call holds its own reference to the message, so the one here is released whether or not
// sending worked.
void Notifier::AskCapabilities()
{
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, kName, kPath, kName, "GetCapabilities");
    if (r >= 0)
        r = sd_bus_call_async(bus, nullptr, m, OnCapabilities, this, callUs);
    sd_bus_message_unref(m);
    if (r < 0) {
        Say("send", std::string("cannot ask the notification server: ") + strerror(-r));
        DropWaiting();
        CloseBus();
        return;
    }
    state = Asking;
}

// Runs inside sd_bus_process for a reply, an error or a call that timed out; sd-bus hands over the
// last two as error messages.
int Notifier::OnCapabilities(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    Notifier *n = static_cast<Notifier *>(userdata);
    const sd_bus_error *e = sd_bus_message_get_error(m);
    if (e != nullptr) {
        // Asked again with the next notice: a server may come by then.
        n->state = NeedCapabilities;
        // Without this Run would find notices pending and ask again at once, over and over, for as
        // long as no server answers.
        n->DropWaiting();
        if (NoServer(e))
            n->Say("no server", "no notification server (org.freedesktop.Notifications) on the session bus: "
                                "finished runs are not shown until one comes");
        else
            n->Say(std::string("error ") + e->name, std::string("the notification server does not answer: ") + e->name +
                                                        (e->message ? std::string(": ") + e->message : ""));
        return 0;
    }
    // Starts from false for each server, so a reply without "body-markup", or one that is not a
    // list of strings, means plain text.
    n->markup = false;
    if (sd_bus_message_enter_container(m, 'a', "s") >= 0) {
        const char *cap;
        while (sd_bus_message_read(m, "s", &cap) > 0)
            n->markup = n->markup || strcmp(cap, "body-markup") == 0;
        sd_bus_message_exit_container(m);
    }
    n->state = Ready;
    return 0;
}

int Notifier::OnNotified(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    Notifier *n = static_cast<Notifier *>(userdata);
    // Done for errors as well, since each call that ended frees its place for the next notice.
    --n->inFlight;
    const sd_bus_error *e = sd_bus_message_get_error(m);
    if (e == nullptr) {
        // A delivered notice is what ends a condition: the same trouble coming back later is
        // logged anew.
        n->said.clear();
        return 0;
    }
    if (NoServer(e)) {
        n->state = NeedCapabilities; // gone: the next one may read markup differently
        n->Say("no server", "the notification server left the session bus: finished runs are not shown until one "
                            "comes");
    } else {
        // The state stays Ready: the refused notice is lost, and the next one is tried as usual.
        n->Say(std::string("error ") + e->name, std::string("the notification server refused a notice: ") + e->name +
                                                    (e->message ? std::string(": ") + e->message : ""));
    }
    return 0;
}

void Notifier::Send(const RunNotice &notice)
{
    sd_bus_message *m = nullptr;
    std::string summary = NoticeSummary(notice), body = NoticeBody(notice, markup);
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    int r = sd_bus_message_new_method_call(bus, &m, kName, kPath, kName, "Notify");
    if (r >= 0)
        r = sd_bus_message_append(m, "susss", "KoSched", 0u, notice.failed ? "dialog-error" : "dialog-information",
                                  summary.c_str(), body.c_str());
    // An array of no elements: the notice offers no actions.
    if (r >= 0)
        r = sd_bus_message_append(m, "as", 0);
    // Urgency: normal for a failure, low for a success.
    if (r >= 0)
        r = sd_bus_message_append(m, "a{sv}", 1, "urgency", "y", (uint8_t)(notice.failed ? 1 : 0));
    // -1 leaves it to the server how long the notice is shown.
    if (r >= 0)
        r = sd_bus_message_append(m, "i", -1);
    if (r >= 0)
        r = sd_bus_call_async(bus, nullptr, m, OnNotified, this, callUs);
    sd_bus_message_unref(m);
    // The notice has left the queue already and is not tried again. No reply will come for it, so
    // inFlight is not raised.
    if (r < 0) {
        Say("send", std::string("cannot send a notice: ") + strerror(-r));
        return;
    }
    ++inFlight;
}

// Each pass moves the connection on as far as it can without waiting, sends what fits, then sleeps
// in poll until a notice, the bus or a call's time limit wakes it. The bus is not opened before a
// notice waits.
void Notifier::Run()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (quit)
                break;
        }
        bool pending;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending = !waiting.empty();
        }
        // Not an else-chain: a connection just made is asked for its capabilities in the same
        // pass.
        if (pending && state == Closed)
            Connect();
        if (pending && state == NeedCapabilities)
            AskCapabilities();
        while (state == Ready && inFlight < kMaxInFlight) {
            // The lock covers taking the notice and not the sending, so NotifierSend never waits
            // for bus work.
            RunNotice next;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (waiting.empty())
                    break;
                next = std::move(waiting.front());
                waiting.pop_front();
                // There is room again, so the next overflow gets a warning of its own.
                saidDropped = false;
            }
            Send(next);
        }
        struct pollfd fds[2] = {{wake, POLLIN, 0}, {-1, 0, 0}};
        int timeoutMs = -1;
        if (bus != nullptr) {
            // Asked anew on each pass, because what sd-bus waits for changes with the messages
            // queued and the calls under way.
            fds[1].fd = sd_bus_get_fd(bus);
            int events = sd_bus_get_events(bus);
            fds[1].events = (short)(events < 0 ? POLLIN : events);
            uint64_t until = 0;
            // An absolute CLOCK_MONOTONIC time in microseconds; UINT64_MAX means that nothing is
            // due.
            if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                struct timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                uint64_t nowUs = (uint64_t)now.tv_sec * 1000000 + (uint64_t)now.tv_nsec / 1000;
                // Rounded up, so that poll does not return just before the deadline and spin: 1500
                // us left become 2 ms. The upper bound keeps the value within an int.
                timeoutMs = until <= nowUs ? 0 : (int)std::min<uint64_t>((until - nowUs + 999) / 1000, 1u << 30);
            }
        }
        if (poll(fds, bus != nullptr ? 2 : 1, timeoutMs) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // Reading sets the counter back to zero; otherwise poll would return at once every
            // time. A notice queued after the look at the queue has raised the counter, so its
            // wake-up is not lost.
            if (read(wake, &count, sizeof count) < 0) {
                // nothing to read: woken already
            }
        }
        // Done after a time-out too, since this is where sd-bus ends overdue calls. Each call
        // handles one step, hence the loop until nothing is left.
        if (bus != nullptr) {
            int r;
            while ((r = sd_bus_process(bus, nullptr)) > 0) {
            }
            if (r < 0) {
                Say("bus lost", std::string("the session bus went away (") + strerror(-r) +
                                    "): connecting again with the next notice");
                CloseBus();
            }
        }
    }
    CloseBus();
}

Notifier *NotifierOpen(NotifyMode mode)
{
    if (mode == NotifyMode::None)
        return nullptr;
    Notifier *n = new Notifier;
    n->mode = mode;
    if (const char *ms = getenv("KOSCHED_HOST_TEST_NOTIFY_TIMEOUT_MS"); ms && atoll(ms) > 0)
        n->callUs = (uint64_t)atoll(ms) * 1000;
    n->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (n->wake < 0) {
        Warn("notifications: cannot make an eventfd (%s): finished runs are not shown", strerror(errno));
        delete n;
        return nullptr;
    }
    // Started last: the thread uses wake and callUs without a lock, so both must be set by now.
    n->thread = std::thread([n] { n->Run(); });
    return n;
}

// Queues first and wakes after, so that the thread finds the notice when it looks. With 32
// waiting, it is the new notice that is dropped, not the oldest.
void NotifierSend(Notifier *n, const RunNotice &notice)
{
    if (n == nullptr || (n->mode == NotifyMode::Failures && !notice.failed))
        return;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        if (n->waiting.size() >= kMaxWaiting) {
            if (!n->saidDropped)
                Warn("notifications: %zu notices wait for the notification server: more are dropped",
                     n->waiting.size());
            n->saidDropped = true;
            return;
        }
        n->waiting.push_back(notice);
    }
    uint64_t one = 1;
    if (write(n->wake, &one, sizeof one) < 0) {
        // the counter is full: the thread is woken already
    }
}

// The thread must have ended before wake is closed and the notifier freed, as it uses both. It
// sees quit at the start of its next pass, and the write gets it out of poll. No NotifierSend may
// run at the same time or later.
void NotifierClose(Notifier *n)
{
    if (n == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        n->quit = true;
    }
    uint64_t one = 1;
    if (write(n->wake, &one, sizeof one) < 0) {
        // the counter is full: the thread is woken already
    }
    if (n->thread.joinable())
        n->thread.join();
    close(n->wake);
    delete n;
}

} // namespace ks::host
