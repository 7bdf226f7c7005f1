// json.h - JSON output: arrays printed element by element, and the JSON of
// the values that records share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "KoSched.h"

namespace ks {

using json = nlohmann::ordered_json;

// The text of j with an indent of 2; invalid UTF-8 is replaced, never thrown at.
std::string Dump(const json &j);
json Str(const std::optional<std::string> &s); // null for nullopt
json TimeJson(const SYSTEMTIME &t);            // "2026-12-24T09:00:00+01:00" (local); null for all zero
json Names(const std::vector<std::string> &names);
// The array of the JSON of each record.
template <class Record> json JsonArray(const std::vector<Record> &records, json (*toJson)(const Record &))
{
    json j = json::array();
    for (const Record &r : records)
        j.push_back(toJson(r));
    return j;
}
// Prints the Dump of j and a line end.
void PrintJson(const json &j);
// A schedule's fields by name, and the schedule in words as "Text".
json ScheduleJson(const KoSchedSchedule &s);

// A JSON array printed element by element (each element the dump of one
// value with an indent of 2), as the dump of the whole array would print it.
class JsonArrayWriter {
public:
    void Add(std::string_view element);
    void Finish();

private:
    size_t count_ = 0;
    std::string line_;
};

} // namespace ks
