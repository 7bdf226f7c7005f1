// history.cpp - the run history as JSON, in the listings' form.
#include "commands/history.h"

#include <cstdio>

namespace ks {

namespace {

// A time of the history ("YYYY-MM-DD HH:MM:SS", local) as the listings give
// times; null for none, the text as it is when it is not of that form.
json HistoryTime(const std::string &text)
{
    if (text.empty())
        return nullptr;
    int y, mo, d, h, mi, s, n = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 ||
        (size_t)n != text.size())
        return text;
    SYSTEMTIME t = {};
    t.wYear = (WORD)y;
    t.wMonth = (WORD)mo;
    t.wDay = (WORD)d;
    t.wHour = (WORD)h;
    t.wMinute = (WORD)mi;
    t.wSecond = (WORD)s;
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
