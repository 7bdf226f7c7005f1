// schedule_fields.cpp - the schedule options of the command line, read into a
// schedule record.
#include "commands/schedule_fields.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "kosched_schedule.h"
#include "text/duration.h"
#include "text/names.h"
#include "text/numbers.h"
#include "text/schedule.h"
#include "text/time.h"

namespace ks {

namespace {

// Whether a schedule of the type fires by its period: Interval, UpTime,
// PresetTime (its repeat) and AsYouWork.
bool HasPeriod(DWORD type)
{
    return type == KOSCHED_SCHEDULE_INTERVAL || type == KOSCHED_SCHEDULE_UPTIME ||
           type == KOSCHED_SCHEDULE_PRESETTIME || type == KOSCHED_SCHEDULE_ASYOUWORK;
}

// When a schedule of a type without a period fires, in words.
std::string WithoutPeriod(DWORD type)
{
    std::string name =
        type == KOSCHED_SCHEDULE_NONE ? "a schedule of type none" : "a " + ScheduleTypeName(type) + " schedule";
    switch (type) {
    case KOSCHED_SCHEDULE_STARTUP:
        return name + " fires each time the host agent starts";
    case KOSCHED_SCHEDULE_SHUTDOWN:
        return name + " fires when the host agent stops";
    default:
        return name + " never fires by schedule";
    }
}

} // namespace

void ScheduleFields::Add(CLI::App *cmd, const std::string &prefix, const std::string &which)
{
    AddOpt(cmd, type, "--" + prefix + "type",
           which + " schedule type: " + NameList(KsScheduleTypeName, 1, ", ") +
               " or none (default: PresetTime with --" + prefix + "at, else Interval)");
    AddOpt(cmd, every, "--" + prefix + "every",
           which + " period, such as 30s, 15min, 2h, 1d, 1w or 1h30min (units s, min, h, d, w); Startup, ShutDown "
                   "and Never take none (one given is warned about)")
        .opt->type_name("PERIOD");
    AddOpt(cmd, at, "--" + prefix + "at",
           which + " start time: YYYY-MM-DD[THH:MM[:SS]], local, or with Z, an offset (+01:00) or a zone name "
                   "(\"2027-01-05T09:00 Europe/Berlin\" or 2027-01-05T09:00[Europe/Berlin]); or HH:MM[:SS], "
                   "the next such local time (today, or tomorrow once it passed)")
        .opt->type_name("TIME");
    AddOpt(cmd, units, "--" + prefix + "units",
           which + " units by name (" + NameList(KsScheduleUnitName, 1, ", ") + ", none), instead of --" + prefix +
               "every");
    AddOpt(cmd, value, "--" + prefix + "value", which + " value in units, instead of --" + prefix + "every")
        .opt->type_name("NUMBER");
    AddOpt(cmd, options, "--" + prefix + "options",
           which + " options: " + NameList(KsScheduleOptionName, 0, ",") + ", all or none");
}

void ScheduleFields::Apply(const std::string &prefix, KoSchedSchedule *s) const
{
    std::string p = "--" + prefix;
    if (ScheduleGiven()) {
        if (every.given() && (units.given() || value.given()))
            Usage(p + "every and " + p + "units/" + p + "value are alternatives: give one or the other");
        KoSchedSchedule n = {};
        n.Options = s->Options;
        if (type.given())
            n.ScheduleType = ParseScheduleType(p + "type", type.value);
        else if (at.given())
            n.ScheduleType = KOSCHED_SCHEDULE_PRESETTIME;
        else
            n.ScheduleType = KOSCHED_SCHEDULE_INTERVAL;
        if (every.given())
            ParsePeriod(p + "every", every.value, &n.ScheduleUnits, &n.ScheduleValue);
        if (units.given())
            n.ScheduleUnits = ParseUnits(p + "units", units.value);
        if (value.given())
            n.ScheduleValue = ParseLong(p + "value", value.value);
        if (units.given() || value.given()) {
            if (n.ScheduleValue < 0)
                Usage(p + "value " + value.value + ": out of range: a period is not negative");
            // A unit and a value above 0 that the library counts as no period: too long.
            if (n.ScheduleValue > 0 && n.ScheduleUnits != 0 && KsSchedulePeriodSeconds(&n) == 0)
                Usage(p + "value " + std::to_string(n.ScheduleValue) + " " + UnitName(n.ScheduleUnits) +
                      ": out of range: a period is at most 2147483647 seconds (about 68 years)");
        }
        if (at.given())
            n.StartTime = ParseDateTime(p + "at", at.value);
        bool periodGiven = every.given() || units.given() || value.given();
        if (periodGiven && (n.ScheduleUnits != 0 || n.ScheduleValue != 0) && !HasPeriod(n.ScheduleType)) {
            std::string given = every.given()
                                    ? p + "every " + every.value
                                    : (units.given() ? p + "units " + units.value : p + "value " + value.value);
            std::cerr << "kosched: warning: " << given << ": " << WithoutPeriod(n.ScheduleType)
                      << "; its period plays no part\n";
        }
        *s = n;
    }
    if (options.given())
        s->Options = ParseOptions(p + "options", options.value);
}

} // namespace ks
