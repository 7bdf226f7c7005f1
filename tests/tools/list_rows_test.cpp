// list_rows_test.cpp - each row of `kosched event list` is its own event's,
// whatever the rows before it showed: the listing keeps the texts of the row
// before (the schedule in words, the next fire time, the time left) and the
// next fire time last computed for a row that shows the same, so events that
// share some of these with their neighbours and differ in others are listed
// together and each alone, and their rows must match. The real binary on a
// real store in a temporary directory.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <clocale>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/kosched_run.h"
#include "support/temp_store.h"

using json = nlohmann::json;

namespace {

using kstest::How;
using kstest::Lines;
using kstest::Result;

class ListRows : public kstest::TempStoreTest {
protected:
    ListRows() : TempStoreTest("kosched-list-rows-test") {}
    void SetUp() override
    {
        TempStoreTest::SetUp();
        setenv("TZ", "Europe/Berlin", 1);
        unsetenv("KOSCHED_LIST_RUN_ROWS");
    }
    Result Ok(const std::vector<std::string> &args) { return kstest::ExpectSuccess(args, kstest::Kosched(args)); }
    // The cells of a text listing's rows by event name (its second column),
    // the time left (the sixth, which moves with the clock) left out.
    std::map<std::string, std::vector<std::string>> Rows(const std::string &table)
    {
        std::map<std::string, std::vector<std::string>> rows;
        std::vector<std::string> lines = Lines(table);
        static const std::regex gap(" {2,}");
        for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
            std::vector<std::string> cells(std::sregex_token_iterator(lines[i].begin(), lines[i].end(), gap, -1),
                                           std::sregex_token_iterator());
            if (cells.size() < 6)
                continue;
            cells.erase(cells.begin() + 5);
            rows[cells[1]] = cells;
        }
        return rows;
    }
};

TEST_F(ListRows, EachRowIsItsOwnEventsWhateverTheRowBefore)
{
    // Neighbours that share a schedule but not its start, its options, its
    // disabled mark or its type; the same words with another next time (a
    // start on both sides of the clocks going back); the same next time from
    // another schedule.
    struct Event {
        std::string name;
        std::vector<std::string> fields;
        bool disabled;
    };
    const std::vector<Event> events = {
        {"A1", {"--at", "2099-03-14T09:30", "--every", "6h"}, false},
        {"A2", {"--at", "2099-03-14T09:30", "--every", "6h"}, true},
        {"A3", {"--at", "2099-03-14T09:30", "--every", "6h"}, false},
        {"A4", {"--at", "2099-03-14T09:30", "--every", "6h", "--options", "TriggerIfMissed"}, false},
        {"A5", {"--at", "2099-03-14T15:30", "--every", "6h"}, false},
        {"A6", {"--at", "2099-10-25T02:30", "--every", "1d"}, false},
        {"A7", {"--at", "2099-10-25T02:30", "--every", "1d", "--event-type", "Private"}, false},
        {"A8", {"--at", "2099-03-14T09:30", "--every", "1d"}, false},
        {"A9", {"--at", "2099-03-14T09:30", "--every", "6h"}, false},
    };
    Ok({"app", "create", "All"});
    for (const auto &e : events) {
        std::vector<std::string> create = {"event", "create", "All", e.name};
        create.insert(create.end(), e.fields.begin(), e.fields.end());
        Ok(create);
        Ok({"app", "create", "One" + e.name});
        create[2] = "One" + e.name;
        Ok(create);
        if (e.disabled) {
            Ok({"event", "disable", "All", e.name});
            Ok({"event", "disable", "One" + e.name, e.name});
        }
    }
    std::map<std::string, std::vector<std::string>> together = Rows(Ok({"event", "list", "All"}).out);
    ASSERT_EQ(events.size(), together.size());
    json all = json::parse(Ok({"event", "list", "All", "--json"}).out);
    ASSERT_EQ(events.size(), all.size());
    for (const auto &e : events) {
        std::map<std::string, std::vector<std::string>> alone = Rows(Ok({"event", "list", "One" + e.name}).out);
        ASSERT_EQ(1u, alone.count(e.name)) << e.name;
        std::vector<std::string> row = alone[e.name];
        row[0] = "All";
        EXPECT_EQ(row, together[e.name]) << e.name;
        json one = json::parse(Ok({"event", "list", "One" + e.name, "--json"}).out);
        ASSERT_EQ(1u, one.size());
        one[0]["Application"] = "All";
        for (const auto &element : all)
            if (element["Event"] == e.name) {
                json copy = element;
                for (const char *moving : {"SecondsLeft", "SecondsLeftInForce"}) {
                    one[0].erase(moving);
                    copy.erase(moving);
                }
                EXPECT_EQ(one[0], copy) << e.name;
            }
    }
    // The two that share all but the disabled mark differ in NEXT.
    EXPECT_EQ("disabled", together["A2"][4]);
    EXPECT_NE("disabled", together["A3"][4]);
}

} // namespace

int main(int argc, char **argv)
{
    setenv("LC_ALL", "C.UTF-8", 1);
    setlocale(LC_ALL, "");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
