// history.cpp - the run history as JSON, in the listings' form.
#include "commands/history.h"
#include "text/time.h"

namespace ks {

namespace {

// A time of the history ("YYYY-MM-DD HH:MM:SS", local) as the listings give
// times; null for none, the text as it is when it is not of that form.
json HistoryTime(const std::string &text)
{
    if (text.empty())
        return nullptr;
    SYSTEMTIME t;
    if (!ReadFormattedTime(text, &t))
        return text;
    return TimeJson(t);
}

} // namespace

json RunJson(const host::RunRecord &r)
{
    return {{"Id", r.id},
            {"Application", r.app},
            {"Event", r.event},
            {"Action", r.action},
            {"Trigger", r.trigger},
            {"DueTime", HistoryTime(r.due)},
            {"StartTime", HistoryTime(r.start)},
            {"EndTime", HistoryTime(r.end)},
            {"ExitStatus", r.hasExit ? json(r.exitCode) : json(nullptr)},
            {"Signal", r.signal ? json(r.signal) : json(nullptr)},
            {"Result", r.result},
            {"Output", r.output},
            {"Deleted", HistoryTime(r.deleted)}};
}

json HistoryJson(const std::vector<host::RunRecord> &runs)
{
    json a = json::array();
    for (const host::RunRecord &r : runs)
        a.push_back(RunJson(r));
    return a;
}

} // namespace ks
