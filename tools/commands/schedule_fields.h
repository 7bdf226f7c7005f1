// schedule_fields.h - the options that give a schedule on the command line
// (--type, --every, --at, --units, --value, --options, each with a prefix such
// as "current-"), shared by `event create/set` and `schedule next`.
#pragma once

#include <string>

#include "KoSched.h"
#include "commands/common.h"

namespace ks {

struct ScheduleFields {
    Opt type, every, at, units, value, options;
    // Adds the options, named "--" + prefix + "type" and so on; which says
    // whose schedule they give in their help ("default", ...).
    void Add(CLI::App *cmd, const std::string &prefix, const std::string &which);
    bool ScheduleGiven() const { return type.given() || every.given() || at.given() || units.given() || value.given(); }
    // A given schedule replaces the whole schedule but its options; --options
    // replaces the options alone. A period given to a type that fires without
    // one (Startup, ShutDown, Never, none) is kept and warned about on stderr.
    void Apply(const std::string &prefix, KoSchedSchedule *s) const;
    bool any() const { return ScheduleGiven() || options.given(); }
};

} // namespace ks
