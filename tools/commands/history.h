// history.h - the JSON of the host agent's run history, in the form of the
// listings: the same key style, times in ISO 8601 with their UTC offset, the
// exit status as a number beside the result's text.
#pragma once

#include <vector>

#include "history/history.h"
#include "output/json.h"

namespace ks {

// One run: "Id", "Application", "Event", "Action", "Trigger", "DueTime",
// "StartTime", "EndTime" (null while it runs), "ExitStatus" (null without an
// exit: a signal, a skipped firing, a run going on), "Signal" (null without
// one), "Result" (its text: "exit 3", "signal 15 (Terminated)", ...) and
// "Output" (the tail of its output) and "Deleted" (when the agent found its
// event deleted or made anew; null while the event lives).
json RunJson(const host::RunRecord &run);
json HistoryJson(const std::vector<host::RunRecord> &runs);

} // namespace ks
