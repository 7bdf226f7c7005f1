// host_log_test.cpp - `kosched event log` through the real agent: the whole
// output of the latest run and of a run named by its id, the bound on what is
// kept, a run that is not there, no history at all, and a history of an
// earlier version that kept the tail alone.
#include "support/host_agent.h"

#include <sqlite3.h>

namespace {

using namespace kstest::agent;

class HostLog : public HostTest {
protected:
    // Fires the event by hand and waits until its run is recorded.
    void RunOnce(const std::string &event)
    {
        const std::string finished = "finished execute of T\\" + event + ":";
        size_t before = Count(Log(), finished);
        Ok({"event", "run", "T", event});
        ASSERT_TRUE(WaitLog(finished, before + 1)) << Log();
        // Its row is written in the same turn as the line.
        ASSERT_TRUE(WaitFor([&] {
            json h = History(event);
            return !h.empty() && h.back()["Result"] != "running";
        })) << Log();
    }
    long long Sql(const std::string &query)
    {
        sqlite3 *db = nullptr;
        long long n = -1;
        sqlite3_stmt *s = nullptr;
        if (sqlite3_open_v2((dir_ + "/registry.history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
        return n;
    }
};

TEST_F(HostLog, ShowsTheLatestRunOrTheOneNamedAndEscapesControls)
{
    // Each run prints its number, over many lines, with an escape sequence.
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute",
        "n=$(($(cat n 2>/dev/null || echo 0) + 1)); echo $n > n; seq 1 2000 | sed \"s/^/run $n line /\"; "
        "printf '\\033]0;title\\007tab\\there\\r\\n'"});
    Ok({"event", "create", "T", "Other", "--type", "Never", "--execute", "echo other"});
    Start();
    RunOnce("E");
    RunOnce("E");
    RunOnce("Other");
    json h = History("E");
    ASSERT_EQ(2u, h.size());
    int first = h[0]["Id"].get<int>(), second = h[1]["Id"].get<int>();

    std::string lines;
    for (int i = 1; i <= 2000; ++i)
        lines += "run 2 line " + std::to_string(i) + "\n";
    Result latest = Ok({"event", "log", "T", "E"});
    EXPECT_EQ(lines + "\\x1b]0;title\\x07tab\there\\r\n", latest.out);
    EXPECT_EQ("", latest.err);
    // By id; names match as the store's do, without regard to case.
    Result one = Ok({"event", "log", "t", "e", "--run", std::to_string(first)});
    EXPECT_EQ(0u, one.out.find("run 1 line 1\nrun 1 line 2\n")) << one.out.substr(0, 100);
    EXPECT_EQ(Ok({"event", "log", "T", "E", "--run", std::to_string(second)}).out, latest.out);
    Result raw = Ok({"event", "log", "T", "E", "--raw"});
    EXPECT_EQ(lines + "\033]0;title\007tab\there\r\n", raw.out);
    // The id shown in the history's table.
    Result table = Ok({"event", "history", "T", "E"});
    EXPECT_EQ(0u, table.out.find("ID  APPLICATION")) << table.out;
    EXPECT_NE(std::string::npos, table.out.find("\n" + std::to_string(first) + " ")) << table.out;

    json j = json::parse(Ok({"event", "log", "T", "E", "--json"}).out);
    EXPECT_EQ(second, j["Id"]);
    EXPECT_EQ(lines + "\033]0;title\007tab\there\r\n", j["Output"]);
    EXPECT_EQ(false, j["OutputCut"]);
    EXPECT_EQ(0, j["OutputNotKept"]);
    // The history's own listing keeps the tail.
    EXPECT_EQ(4096u, h[1]["Output"].get<std::string>().size());

    // A run that is not there, or is another event's.
    for (const std::string &run : {std::string("999"), std::to_string(History("Other")[0]["Id"].get<int>())}) {
        Result r = Kosched({"event", "log", "T", "E", "--run", run});
        EXPECT_EQ(1, r.code) << r.out;
        EXPECT_EQ("kosched: no run " + run + " of T\\E in the run history (kosched event history T E shows its runs)\n",
                  r.err);
    }
    // --run completes with the event's run ids, latest first.
    Result complete = Ok({"__complete", "event", "log", "T", "E", "--run", ""});
    EXPECT_EQ(0u, complete.out.find("words\n" + std::to_string(second) + "\t")) << complete.out;
    EXPECT_NE(std::string::npos, complete.out.find("\n" + std::to_string(first) + "\t")) << complete.out;
    EXPECT_EQ(3u, Count(complete.out, "\n")) << complete.out;
    Result never = Kosched({"event", "log", "T", "Nope"});
    EXPECT_EQ(1, never.code);
    EXPECT_NE(std::string::npos, never.err.find("no run of T\\Nope is recorded")) << never.err;
}

TEST_F(HostLog, KeepsTheLast256KiBAndSaysTheRestWasCut)
{
    // 300 KiB and a last line.
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute",
        "head -c 307200 /dev/zero | tr '\\0' a; echo; echo END"});
    Ok({"event", "create", "T", "Fits", "--type", "Never", "--execute", "head -c 262144 /dev/zero | tr '\\0' b"});
    Start({"--history-limit", "2"});
    RunOnce("E");
    RunOnce("Fits");
    Result r = Ok({"event", "log", "T", "E"});
    const size_t total = 307200 + 1 + 4;
    ASSERT_EQ(262144u, r.out.size());
    EXPECT_EQ(std::string(262144 - 5, 'a') + "\nEND\n", r.out);
    int id = History("E")[0]["Id"].get<int>();
    EXPECT_EQ("kosched: the output of run " + std::to_string(id) + " of T\\E was cut: its first " +
                  std::to_string(total - 262144) + " bytes are not kept; the last 256 KiB follow\n",
              r.err);
    json j = json::parse(Ok({"event", "log", "T", "E", "--json"}).out);
    EXPECT_EQ(true, j["OutputCut"]);
    EXPECT_EQ(total - 262144, j["OutputNotKept"].get<size_t>());
    // Exactly the bound: all of it, nothing said.
    Result fits = Ok({"event", "log", "T", "Fits"});
    EXPECT_EQ(std::string(262144, 'b'), fits.out);
    EXPECT_EQ("", fits.err);
    // The outputs go with the runs the history's bound drops.
    RunOnce("E");
    RunOnce("E");
    EXPECT_EQ(2u, History("E").size());
    EXPECT_EQ(3, Sql("SELECT count(*) FROM outputs"));
    EXPECT_EQ(0, Sql("SELECT count(*) FROM outputs WHERE id NOT IN (SELECT id FROM runs)"));
    EXPECT_EQ(0, Stop());
}

TEST_F(HostLog, NoHistoryARunThatGoesOnAndAHistoryOfAnEarlierVersion)
{
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute",
        "echo new; while [ ! -e " + dir_ + "/go ]; do sleep 0.05; done"});
    Result none = Kosched({"event", "log", "T", "E"});
    EXPECT_EQ(1, none.code);
    EXPECT_EQ("kosched: no run of T\\E is recorded: there is no run history (" + dir_ + "/registry.history.db)\n",
              none.err);

    // A history of agents that kept the last 4 KiB alone, in the runs' rows.
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/registry.history.db").c_str(), &db));
    std::string tail(4096, 'x'), small = "old small run\n";
    std::string sql = "PRAGMA journal_mode=WAL;"
                      "CREATE TABLE runs (id INTEGER PRIMARY KEY, app TEXT NOT NULL COLLATE NOCASE,"
                      " event TEXT NOT NULL COLLATE NOCASE, action TEXT NOT NULL, trigger TEXT NOT NULL,"
                      " due TEXT NOT NULL, start TEXT NOT NULL, end TEXT NOT NULL DEFAULT '', exit_code INTEGER,"
                      " signal INTEGER, result TEXT NOT NULL, output TEXT NOT NULL DEFAULT '', pid INTEGER,"
                      " start_boot_ms INTEGER, boot TEXT NOT NULL DEFAULT '', deleted TEXT NOT NULL DEFAULT '');"
                      "CREATE INDEX runs_by_event ON runs (app, event, id);"
                      "INSERT INTO runs (id, app, event, action, trigger, due, start, end, exit_code, result, output)"
                      " VALUES (1, 'T', 'E', 'execute', 'manual', '', '2026-12-01 09:00:00',"
                      " '2026-12-01 09:00:01', 0, 'exit 0', '" +
                      tail +
                      "'), (2, 'T', 'E', 'execute', 'manual', '', '2026-12-01 10:00:00',"
                      " '2026-12-01 10:00:01', 0, 'exit 0', '" +
                      small + "');";
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
    sqlite3_close(db);
    // Read as it is, before any agent opened it.
    Result old = Ok({"event", "log", "T", "E", "--run", "1"});
    EXPECT_EQ(tail, old.out);
    EXPECT_EQ("kosched: run 1 of T\\E was recorded by an agent that kept the last 4 KiB of its output alone: they "
              "follow\n",
              old.err);
    Result oldSmall = Ok({"event", "log", "T", "E"});
    EXPECT_EQ(small, oldSmall.out);
    EXPECT_EQ("", oldSmall.err);

    // An agent opens it: the old rows stay as they were, and new runs keep
    // their whole output. A run that goes on has none yet.
    Start();
    Ok({"event", "run", "T", "E"});
    ASSERT_TRUE(WaitLog("started execute of T\\E")) << Log();
    json h = History("E");
    ASSERT_EQ(3u, h.size()) << h.dump();
    Result running = Ok({"event", "log", "T", "E"});
    EXPECT_EQ("", running.out);
    EXPECT_EQ("run " + std::to_string(h[2]["Id"].get<int>()) +
                  " of T\\E goes on: its output is recorded when it ends (kosched event run --wait --output follows a "
                  "run as it goes)\n",
              running.err);
    WriteFile(dir_ + "/go", "");
    ASSERT_TRUE(WaitLog("finished execute of T\\E")) << Log();
    EXPECT_EQ(0, Stop());
    EXPECT_EQ("new\n", Ok({"event", "log", "T", "E"}).out);
    EXPECT_EQ(tail, Ok({"event", "log", "T", "E", "--run", "1"}).out);
    EXPECT_EQ(small, Ok({"event", "log", "T", "E", "--run", "2"}).out);
}

} // namespace
