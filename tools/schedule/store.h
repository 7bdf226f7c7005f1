// store.h - the schedule in force as the store keeps it: an event's
// "CurrentSchedule" key, made by the host agent from "DefaultSchedule", and
// its "LFT_" last fire time.
#pragma once

#include <string>
#include <vector>

#include "KoSched.h"

namespace ks {

// The path of an event's key below HKEY_LOCAL_MACHINE.
std::string EventKeyPath(const std::string &app, const std::string &event);
// Whether the event has a "CurrentSchedule" key (the agent makes one for every
// event it loads; until then the default schedule is the one it will use).
bool HasCurrentSchedule(const std::string &app, const std::string &event);

// One event whose "CurrentSchedule" is to be made, and what came of it.
struct ScheduleToMake {
    std::string app, event;
    bool gone = false;    // the event (or its application) is deleted: nothing made
    bool existed = false; // it has a "CurrentSchedule" already: left as it is
};
// Creates "CurrentSchedule" for each event that lacks it and copies the
// schedule values of its "DefaultSchedule" into it byte for byte (never the
// "EF_Allow" values), all in one transaction. The event key is opened, never
// created: an event deleted since it was read stays deleted. An event that has
// a "CurrentSchedule" (an empty one, or one a writer gave it meanwhile) keeps
// it. Events of one application are best given together (its "Events" key is
// opened once for them). Returns 0 or the status that ended the transaction
// (nothing is made then).
unsigned long MakeCurrentSchedules(std::vector<ScheduleToMake> &events);
// Writes the "LFT_" values of one event's "CurrentSchedule" inside the
// caller's open transaction: the first failing status, or 0.
LONG WriteLastFireValues(const std::string &app, const std::string &event, const SYSTEMTIME &due);

} // namespace ks
