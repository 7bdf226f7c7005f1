// host_waiting_test.cpp - a run the agent took on that waits for a run slot
// (--max-runs) when the agent is killed: the agent that starts next runs it,
// or records why it does not. The real `kosched host` is killed and started
// again over a store of the test's own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/host_agent.h"

namespace {

using namespace kstest::agent;

class HostWaiting : public HostTest {
protected:
    // One slot: A runs, and a run of B asked for meanwhile waits. Returns
    // the event that waits and the id of its "waiting" row, read from the
    // history before the agent is killed.
    void KillWhileOneWaits(std::string *waiting, long long *rowId)
    {
        for (const char *name : {"A", "B"})
            Ok({"event", "create", "T", name, "--type", "Never", "--execute",
                "echo start >> $KOSCHED_EVENT.txt; sleep 4"});
        Start({"--max-runs", "1"});
        Ok({"event", "run", "T", "A"});
        Result queued = Ok({"event", "run", "T", "B"});
        EXPECT_NE(std::string::npos, queued.out.find("queued")) << queued.out << queued.err;
        *waiting = "B";
        *rowId = 0;
        ASSERT_TRUE(WaitFor([&] {
            for (const json &r : History(*waiting))
                if (r["Result"] == "waiting" && r["StartTime"].is_null())
                    *rowId = r["Id"].get<long long>();
            return *rowId != 0;
        })) << History(*waiting).dump(1);
        EXPECT_EQ(-1, Stop(SIGKILL));
    }
};

TEST_F(HostWaiting, ARunLeftWaitingByAKilledAgentIsStartedByTheNextOneOnItsOwnRow)
{
    std::string waiting;
    long long id = 0;
    ASSERT_NO_FATAL_FAILURE(KillWhileOneWaits(&waiting, &id));
    EXPECT_EQ("", ReadFile(dir_ + "/" + waiting + ".txt")) << "the waiting run started before the kill";
    Start({"--max-runs", "2"});
    ASSERT_TRUE(WaitLog("started execute of T\\" + waiting + " (trigger manual)")) << Log();
    EXPECT_NE(std::string::npos, Log().find("left waiting for a run to end by an agent before this one: starting it"))
        << Log();
    ASSERT_TRUE(WaitLog("finished execute of T\\" + waiting + ": exit 0", 1, 30)) << Log();
    EXPECT_EQ(0, Stop());
    EXPECT_EQ("start\n", ReadFile(dir_ + "/" + waiting + ".txt").substr(0, 6));
    // The row that waited is the run's: started, ended, never left "waiting".
    bool found = false;
    for (const json &r : History(waiting)) {
        EXPECT_NE("waiting", r["Result"]) << r.dump();
        if (r["Id"].get<long long>() != id)
            continue;
        found = true;
        EXPECT_EQ("exit 0", r["Result"]) << r.dump();
        EXPECT_FALSE(r["StartTime"].is_null()) << r.dump();
        EXPECT_EQ("manual", r["Trigger"]) << r.dump();
    }
    EXPECT_TRUE(found) << History(waiting).dump(1);
}

TEST_F(HostWaiting, ARunLeftWaitingForAnEventDeletedSinceIsRecordedAsNotStarted)
{
    std::string waiting;
    long long id = 0;
    ASSERT_NO_FATAL_FAILURE(KillWhileOneWaits(&waiting, &id));
    Ok({"event", "delete", "T", waiting});
    Start({"--max-runs", "2"});
    ASSERT_TRUE(WaitLog("left waiting by an agent before this one: not started")) << Log();
    EXPECT_EQ(0, Stop());
    EXPECT_EQ("", ReadFile(dir_ + "/" + waiting + ".txt"));
    // The deleted event's runs are read as those of a deleted event.
    Result r = Kosched({"event", "history", "T", waiting, "--json", "--limit", "0"});
    ASSERT_EQ(0, r.code) << r.err;
    bool found = false;
    for (const json &row : json::parse(r.out))
        if (row["Id"].get<long long>() == id) {
            found = true;
            EXPECT_EQ("not started: the agent ended while it waited for a run to end, and its event is gone",
                      row["Result"])
                << row.dump();
        }
    EXPECT_TRUE(found) << r.out;
}

} // namespace
