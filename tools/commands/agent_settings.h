// agent_settings.h - the host agent's own settings of an event as `kosched`
// shows and writes them: the time limit per run (event create|set --timeout)
// and disabled (event disable|enable), kept beside the store
// (host/settings.h), never in the settings tree.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <CLI/CLI.hpp>

#include "settings/settings.h"
#include "output/json.h"

namespace ks {

// The settings of the event as it is now: those written for an event of that
// name that was deleted since are not its own (the defaults are shown). A
// settings file that cannot be read is one warning, and the defaults.
host::EventSettings ShownSettings(const std::string &app, const std::string &event);
// Every event's settings of the store in use by key (app\event lower-cased),
// read once per store (a listing of both scopes reads two).
const std::map<std::string, host::EventSettings> &SettingsOfStore();
// The schedule in force as the agent fires it: for an event enabled again
// since its last firing, without what would catch up the firings it missed
// meanwhile (TriggerIfMissed, IdleTimeOnly, PostInstall).
KoSchedSchedule AsTheAgentFiresIt(const KoSchedSchedule &inForce, const SYSTEMTIME &lastFireTime,
                                  const host::EventSettings &s);
// "2h", "-" for none; JSON: seconds, null for none.
std::string TimeoutText(const host::EventSettings &s);
json TimeoutJson(const host::EventSettings &s);

// The time limit of --timeout on create or set ("none" clears it): checked
// before anything is written; true when one was given, with *seconds (0: none).
bool ParseTimeout(const std::string &option, bool given, const std::string &text, long long *seconds);
// Writes the time limit of an event; created: the event was just made, so no
// earlier setting of its name counts. Fails (exit code and message) when the
// settings cannot be written, with status 5 when the caller may not write
// them (the machine store's, written by root only).
void WriteTimeout(const std::string &app, const std::string &event, long long seconds, bool created);
// The settings of an event that was deleted (event "" : every event of the
// application), forgotten; a failure is a warning only.
void ForgetSettings(const std::string &app, const std::string &event);

// `kosched event disable|enable APP EVENT`.
void AddEventSettingsCommands(CLI::App *events, std::function<int()> &action);

} // namespace ks
