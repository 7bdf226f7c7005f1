// json.cpp - JSON arrays printed element by element, and the JSON of the
// values that records share.
#include "output/json.h"

#include <iostream>

#include "text/names.h"
#include "text/schedule.h"
#include "text/status.h"
#include "text/time.h"

namespace ks {

std::string Dump(const json &j)
{
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

json Str(const std::optional<std::string> &s)
{
    return s ? json(*s) : json(nullptr);
}

json TimeJson(const SYSTEMTIME &t)
{
    return IsZero(t) ? json(nullptr) : json(FormatIsoOffsetTime(t));
}

void PrintJson(const json &j)
{
    std::cout << Dump(j) << "\n";
}

json Names(const std::vector<std::string> &names)
{
    json j = json::array();
    for (const auto &n : names)
        j.push_back(n);
    return j;
}

json ScheduleJson(const KoSchedSchedule &s)
{
    json j;
    j["ScheduleType"] = ScheduleTypeName(s.ScheduleType);
    j["ScheduleUnits"] = UnitName(s.ScheduleUnits);
    j["ScheduleValue"] = s.ScheduleValue;
    j["Options"] = Names(OptionNames(s.Options));
    j["StartTime"] = TimeJson(s.StartTime);
    j["Text"] = ScheduleInWords(s);
    return j;
}

void JsonArrayWriter::Add(std::string_view element)
{
    // Each element indented one level, as a whole array dumped with an indent
    // of 2 would show it.
    line_.assign(count_++ == 0 ? "[\n  " : ",\n  ");
    size_t from = 0;
    for (size_t at; (at = element.find('\n', from)) != std::string_view::npos; from = at + 1) {
        line_.append(element.substr(from, at + 1 - from));
        line_ += "  ";
    }
    line_.append(element.substr(from));
    std::cout << line_;
    if (!std::cout)
        CheckOutput();
}

void JsonArrayWriter::Finish()
{
    std::cout << (count_ == 0 ? "[]\n" : "\n]\n");
}

} // namespace ks