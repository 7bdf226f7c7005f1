// notify.h - desktop notifications of finished runs: Notify calls to
// org.freedesktop.Notifications on the session bus, made by a thread of their
// own over a connection of their own, so that a slow or stuck notification
// server (or none at all) never holds up the agent's loop.
#pragma once

#include <string>

namespace ks::host {

// Which finished runs are shown (`kosched host --notify`).
enum class NotifyMode { Failures, All, None };
// "failures", "all" or "none" (in any case); false for anything else.
bool ParseNotifyMode(const std::string &text, NotifyMode *mode);

// One finished run as the notification tells it.
struct RunNotice {
    std::string app, event; // the key names
    std::string trigger;    // "schedule", "manual", ... as the history has it
    std::string result;     // the history's result text: "exit 1", "signal 9 (Killed)", ...
    bool failed = false;    // not "exit 0": a non-zero exit, a signal, a time limit, lost, not started
};

struct Notifier;

// Starts the notifier's thread; NULL for NotifyMode::None. The session bus is
// reached from the thread when the first notice comes, and again after it
// went away: without one, or without a notification server on it, the
// notices are dropped with one line in the log (one more when it changes).
Notifier *NotifierOpen(NotifyMode mode);
// Hands a notice to the thread when the mode shows it (failures only, or
// all); never blocks on the bus. At most a few dozen notices wait: more are
// dropped, with a line in the log. NULL is allowed: nothing is shown.
void NotifierSend(Notifier *notifier, const RunNotice &notice);
// Ends the thread (notices still waiting are dropped; calls under way are
// given up) and frees the notifier. NULL is allowed.
void NotifierClose(Notifier *notifier);

// The notification's texts, for the thread and the tests: the summary, one
// line; the body, with &, < and > as entities when the server reads markup.
std::string NoticeSummary(const RunNotice &notice);
std::string NoticeBody(const RunNotice &notice, bool markup);

} // namespace ks::host
