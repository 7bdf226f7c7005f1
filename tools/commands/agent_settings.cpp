// agent_settings.cpp - `kosched event disable|enable`, the time limit of
// `event create|set --timeout`, and the host agent's settings of an event as
// the listings and `event show` give them.
#include "commands/agent_settings.h"

#include <climits>
#include <cstdio>
#include <iostream>
#include <map>

#include "commands/commands.h"
#include "commands/common.h"
#include "commands/records.h"
#include "schedule/clock.h"
#include "schedule/localtime.h"
#include "settings/settings.h"
#include "text/duration.h"
#include "text/escape.h"
#include "text/names.h"
#include "text/status.h"
#include "text/time.h"

namespace ks {

namespace {

std::string Label(const std::string &app, const std::string &event)
{
    return Printable(ItemLabel(ItemKind{"event", "events", "event"}, app, event));
}

// The row of the event as it is now, read afresh (for a write).
host::EventSettings CurrentSettings(const std::string &app, const std::string &event)
{
    // Reads the file itself, not the copy SettingsOfStore keeps. Callers change one field and
    // write the whole row back, so an unreadable file has to stop the command: going on from
    // defaults would drop the event's other settings.
    std::map<std::string, host::EventSettings> read;
    std::string error;
    if (host::SettingsReadAll(&read, &error) == host::SettingsReading::Failed)
        Fail(error + "; nothing was written");
    auto it = read.find(Lower(app) + "\\" + Lower(event));
    // A row marked loaded was written while the event had a current schedule. If that schedule is
    // gone, the row is left from an earlier event of the same name and the defaults apply. A row
    // not marked loaded is taken as it is.
    if (it == read.end() || (it->second.loaded && !CurrentScheduleExists(app, event)))
        return host::EventSettings{};
    return it->second;
}

// Takes the row by value, so setting the mark leaves the caller's copy alone. A denied write is
// reported with the access-denied status text before the detail, other failures with the detail
// alone.
void Write(const std::string &what, const std::string &app, const std::string &event, host::EventSettings s)
{
    // The mark of the event's life the row belongs to: see EventSettings.
    s.loaded = CurrentScheduleExists(app, event);
    bool denied = false;
    std::string error;
    if (!host::SettingsWrite(app, event, s, &denied, &error)) {
        if (denied)
            Fail(what + ": " + StatusText(ERROR_ACCESS_DENIED) + "; " + Printable(error));
        Fail(what + ": " + Printable(error));
    }
}

const ItemKind kEvent = {"event", "events", "event"};

// Fails as the other event commands do unless the event exists.
void RequireEvent(const std::string &app, const std::string &event)
{
    RequireItemNames(kEvent, app, event);
    RequireStore();
    KoSchedEvent r = {};
    r.cbSize = sizeof r;
    unsigned long status = KoSchedGetEvent(app.c_str(), event.c_str(), &r);
    // The record is wanted only for its status, so it is freed at once, before the check below can
    // end the command.
    if (status == 0)
        KoSchedFreeEvent(&r);
    CheckItemRead(kEvent, app, event, status);
}

// Checks that the event exists before touching the settings, then changes the mark in the row as
// read, so a time limit set earlier survives.
int SetDisabled(const std::string &app, const std::string &event, bool disabled)
{
    std::string what = std::string(disabled ? "disabling " : "enabling ") + Label(app, event);
    RequireEvent(app, event);
    host::EventSettings s = CurrentSettings(app, event);
    // Nothing is written when the mark already has the wanted value, which also keeps the time of
    // the last real change.
    if (s.disabled == disabled) {
        std::cout << Label(app, event) << " is " << (disabled ? "disabled" : "enabled") << " already\n";
        return kExitOk;
    }
    s.disabled = disabled;
    s.changed = FormatTime(FromLocalMs(NowMs()));
    // Has to come before the refresh, or the agent could reload the old row.
    Write(what, app, event, s);
    KoSchedRefreshTessary(); // the agent reads the settings again at its reload
    if (disabled)
        std::cout << "disabled " << Label(app, event)
                  << ": its schedule fires it no more; kosched event run still runs it\n";
    else
        std::cout << "enabled " << Label(app, event)
                  << ": it fires at the next time of its schedule (firings missed meanwhile are not caught up)\n";
    return kExitOk;
}

} // namespace

const std::map<std::string, host::EventSettings> &SettingsOfStore()
{
    // One entry per settings path. References handed out stay valid because inserting into a
    // std::map moves no other element. A failed read is kept as an empty map too, so its warning
    // appears once per path. Later writes by this process do not show here.
    static std::map<std::string, std::map<std::string, host::EventSettings>> byPath;
    std::string path = host::SettingsPath();
    auto found = byPath.find(path);
    if (found == byPath.end()) {
        std::map<std::string, host::EventSettings> read;
        std::string error;
        if (host::SettingsReadAll(&read, &error) == host::SettingsReading::Failed)
            fprintf(stderr, "kosched: warning: %s; no time limits or disabled marks shown\n", Printable(error).c_str());
        found = byPath.emplace(path, std::move(read)).first;
    }
    return found->second;
}

host::EventSettings ShownSettings(const std::string &app, const std::string &event)
{
    const std::map<std::string, host::EventSettings> &all = SettingsOfStore();
    auto it = all.find(Lower(app) + "\\" + Lower(event));
    // Same rule as in CurrentSettings, but on the kept copy, where an unreadable file yields
    // defaults instead of ending the command.
    if (it == all.end() || (it->second.loaded && !CurrentScheduleExists(app, event)))
        return host::EventSettings{};
    return it->second;
}

KoSchedSchedule AsTheAgentFiresIt(const KoSchedSchedule &inForce, const SYSTEMTIME &lastFireTime,
                                  const host::EventSettings &s)
{
    // The schedule is changed only in the returned copy, so callers can still show the stored one.
    return host::EnabledSinceLastFiring(s, lastFireTime, nullptr) ? host::WithoutCatchUp(inForce) : inForce;
}

std::string TimeoutText(const host::EventSettings &s)
{
    // Zero stands for no limit; 7200 seconds gives "2h".
    return s.timeoutSeconds > 0 ? FormatDuration(s.timeoutSeconds) : "-";
}

json TimeoutJson(const host::EventSettings &s)
{
    // No limit becomes null, so a reader of the JSON cannot take 0 for a limit of zero seconds.
    return s.timeoutSeconds > 0 ? json(s.timeoutSeconds) : json(nullptr);
}

bool ParseTimeout(const std::string &option, bool given, const std::string &text, long long *seconds)
{
    // Without the option *seconds is left untouched. "none" returns true with 0, which lets the
    // caller tell clearing a limit from not mentioning it.
    if (!given)
        return false;
    *seconds = text == "none" ? 0 : ParseDuration(option, text);
    return true;
}

void WriteTimeout(const std::string &app, const std::string &event, long long seconds, bool created)
{
    std::string what = "setting the time limit of " + Label(app, event);
    // A new event starts from defaults, so a disabled mark or limit left under its name is not
    // inherited. For an existing event the row is read first and its disabled mark is kept.
    host::EventSettings s = created ? host::EventSettings{} : CurrentSettings(app, event);
    s.timeoutSeconds = seconds;
    Write(what, app, event, s);
}

void ForgetSettings(const std::string &app, const std::string &event)
{
    std::string error;
    // The event is already deleted by now, so a failure here must not make the command fail.
    if (!host::SettingsForget(app, event, &error))
        fprintf(stderr, "kosched: warning: %s; the deleted event's time limit and disabled mark stay there\n",
                Printable(error).c_str());
}

void AddEventSettingsCommands(CLI::App *events, std::function<int()> &action)
{
    // Static because CLI11 keeps references to these strings and fills them while parsing, after
    // this function has returned. Both subcommands share the pair.
    static std::string appName, eventName;
    static const std::pair<const char *, const char *> commands[] = {
        {"disable", "keep the host agent from firing the event by its schedule (event run still runs it)"},
        {"enable", "let the host agent fire a disabled event by its schedule again, from its next fire time"},
    };
    for (const auto &[name, help] : commands) {
        CLI::App *c = events->add_subcommand(name, help);
        c->add_option("application", appName, "the application's key name")->required();
        c->add_option("event", eventName, "the event's key name")->required();
        bool disable = std::string(name) == "disable";
        // Parsing only stores the work in action, for the caller to run afterwards. The flag is
        // captured by value since it ends with the loop round; action is captured by reference and
        // must outlive the parse.
        c->callback([&action, disable] { action = [disable] { return SetDisabled(appName, eventName, disable); }; });
    }
}

} // namespace ks
