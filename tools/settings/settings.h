// settings.h - the agent's own settings of each event: its time limit per run
// and whether it is disabled. They live in an SQLite database beside the
// store (<store without .db>.settings.db), never in the settings tree. The
// `kosched` command writes them directly and sends a refresh; the agent reads
// them at each reload.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KoSched.h"

namespace ks::host {

struct EventSettings {
    long long timeoutSeconds = 0; // the time limit of one run; 0: none
    bool disabled = false;        // never fired by its schedule; runs by hand only
    // When it was last enabled or disabled ("YYYY-MM-DD HH:MM:SS", local; ""
    // when never): the firings an enabled event's schedule missed before then
    // are not caught up.
    std::string changed;
    // Written while the event had its "CurrentSchedule", that is while an
    // agent kept it: a row with this mark whose event lacks that key belongs
    // to an event of that name that was deleted since.
    bool loaded = false;
};

// Whether an event was enabled again (s.changed) after its last firing, or
// enabled and never fired since: then what its schedule missed while it was
// disabled is not caught up, and the agent fires the schedule without
// TriggerIfMissed, IdleTimeOnly and PostInstall (WithoutCatchUp). *enabledMs
// (when given) gets the time it was enabled, local ms; INT64_MIN for never.
bool EnabledSinceLastFiring(const EventSettings &s, const SYSTEMTIME &lastFireTime, int64_t *enabledMs);
KoSchedSchedule WithoutCatchUp(KoSchedSchedule s);

// The database beside the store in use: <store without .db>.settings.db.
std::string SettingsPath();

// How reading went. Missing: no settings were ever written (every event has
// the defaults); Failed: the file is there but cannot be read, *error says why.
enum class SettingsReading { Read, Missing, Failed };
// Every row, by the key app\event lower-cased, lives or not.
SettingsReading SettingsReadAll(std::map<std::string, EventSettings> *out, std::string *error);

// The writes of the `kosched` command, each one transaction; the database is
// made (0600, the machine store's 0644) when missing. False with the reason,
// and *denied when the caller may not write it (the machine store's settings,
// written by root only).
bool SettingsWrite(const std::string &app, const std::string &event, const EventSettings &s, bool *denied,
                   std::string *error);
// Forgets an event's settings, or every event's of an application when event
// is "": the event was deleted. A database that is missing or cannot be
// written is left as it is (true: nothing to forget; false with the reason).
bool SettingsForget(const std::string &app, const std::string &event, std::string *error);

// The agent's side. Before a reload creates the "CurrentSchedule" of events
// (the events are new to it, or made anew), the rows written for events of
// those names while they had one are dropped: they are of events deleted
// since. False with the reason when that cannot be written.
bool SettingsBeforeNewLives(const std::vector<std::pair<std::string, std::string>> &events, std::string *error);
// At each reload: the rows of the events whose "CurrentSchedule" it created
// are marked as written while the event had one, the rows of events found
// deleted that bear that mark are dropped (any other is of an event made
// anew since), then every row is read. Returns the settings by key
// (app\event lower-cased); *error is set when the database cannot be read
// or written.
std::map<std::string, EventSettings> SettingsReload(const std::vector<std::pair<std::string, std::string>> &madeAnew,
                                                    const std::vector<std::pair<std::string, std::string>> &deleted,
                                                    std::string *error);

} // namespace ks::host
