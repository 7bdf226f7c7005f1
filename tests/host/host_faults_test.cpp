// host_faults_test.cpp - the host agent under hostile and unlucky use: control
// lines and window messages of every malformed kind, a delete while a reload
// goes on, damaged records, a history that cannot be read, names and output
// with terminal controls, and an event deleted and made again. Each runs the
// real `kosched host` and `kosched` over a store of the test's own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KoSched.h"
#include "kosched_registry.h"
#include "support/host_agent.h"

namespace {

using namespace kstest::agent;
using Host = kstest::agent::HostTest;

// A connection to a socket in the runtime directory; -1 when it cannot be made.
int Connect(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the peer sends until it closes, or until nothing comes for timeoutMs.
std::string ReadAll(int fd, int timeoutMs = 10000)
{
    std::string text;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    return text;
}

void SendAll(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return; // the agent may answer and close before it has read it all
        sent += (size_t)n;
    }
}

// One window request: u32 message, u32 zero, u64 wParam, u64 lParam.
std::string WindowRequest(uint32_t message)
{
    std::string r(24, '\0');
    for (int i = 0; i < 4; ++i)
        r[i] = (char)((message >> (8 * i)) & 0xff);
    return r;
}

// --- control lines and window messages ------------------------------------------------

TEST_F(Host, NoControlLineOrWindowMessageHangsOrStopsTheAgent)
{
    Ok({"event", "create", "T", "E", "--every", "1s", "--execute", "echo run >> runs.txt"});
    // A name that is not UTF-8 (Latin-1 "Caf\xe9") in the status reply, while it runs.
    Ok({"app", "create", "Caf\xe9"});
    Ok({"event", "create", "Caf\xe9", "Long", "--every", "1h", "--execute", "sleep 2"});
    Start();
    ASSERT_TRUE(WaitLog("started execute of Caf\xe9\\Long")) << Log();
    Result named = Kosched({"host", "status", "--json"});
    EXPECT_EQ(0, named.code) << named.err;
    EXPECT_NE(std::string::npos, named.out.find("Caf\xef\xbf\xbd")) << named.out;
    const std::string control = dir_ + "/run/host-control", window = dir_ + "/run/rdtessaryclass";
    struct Case {
        const char *what;
        std::string bytes; // sent to the control socket
        bool close;        // the sending side is shut once sent (else held open)
        std::string reply; // in the reply
    } lines[] = {
        {"a number as command", "{\"command\":1}\n", false, "needs \\\"command\\\", a string"},
        {"null as command", "{\"command\":null}\n", false, "needs \\\"command\\\", a string"},
        {"an object as command", "{\"command\":{\"a\":1}}\n", false, "needs \\\"command\\\", a string"},
        {"no command", "{\"app\":\"T\"}\n", false, "needs \\\"command\\\", a string"},
        {"a number as app", "{\"command\":\"run\",\"app\":5,\"event\":\"E\"}\n", false, "each a string"},
        {"an object as event", "{\"command\":\"run\",\"app\":\"T\",\"event\":{}}\n", false, "each a string"},
        {"an array as event", "{\"command\":\"abort\",\"app\":\"T\",\"event\":[\"E\"]}\n", false, "each a string"},
        {"no event", "{\"command\":\"run\",\"app\":\"T\"}\n", false, "each a string"},
        {"an unknown command", "{\"command\":\"\\u001b[2J\"}\n", false, "unknown command"},
        {"an array", "[\"status\"]\n", false, "not a JSON object"},
        {"a number", "42\n", false, "not a JSON object"},
        {"bad JSON", "{\"command\":\"status\"\n", false, "not a JSON object"},
        {"bytes that are not UTF-8", "{\"command\":\"\xff\xfe\"}\n", false, "not a JSON object"},
        {"a NUL inside", std::string("{\"command\":\"st\0atus\"}\n", 22), false, "not a JSON object"},
        {"a truncated line, then the end", "{\"command\":\"sta", true, "not a JSON object"},
        {"nothing, then the end", "", true, "not a JSON object"},
        {"a line longer than 64 KiB", std::string(70000, ' ') + "{\"command\":\"status\"}\n", false,
         "longer than 65536 bytes"},
    };
    // After each the agent answers; after each group an event has fired again.
    auto answers = [&](const std::string &what) {
        Result status = Kosched({"host", "status", "--json"});
        EXPECT_EQ(0, status.code) << what << ": " << status.err << Log();
    };
    size_t runs = Ran("run");
    auto fires = [&](const std::string &what) {
        EXPECT_TRUE(WaitFor([&] { return Ran("run") > runs; }, 10)) << what << ": no event fired since\n" << Log();
        runs = Ran("run");
    };
    // A line that never ends, held open beside all the others: dropped
    // without a reply after 5 seconds.
    int endless = Connect(control);
    ASSERT_GE(endless, 0);
    SendAll(endless, "{\"command\":\"status\"");
    for (const Case &c : lines) {
        int fd = Connect(control);
        ASSERT_GE(fd, 0) << c.what;
        SendAll(fd, c.bytes);
        if (c.close)
            shutdown(fd, SHUT_WR);
        std::string reply = ReadAll(fd);
        close(fd);
        json j = json::parse(reply, nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.what << ": " << reply;
        EXPECT_EQ(false, j["ok"]) << c.what;
        EXPECT_NE(std::string::npos, reply.find(c.reply)) << c.what << ": " << reply;
        answers(c.what);
    }
    fires("malformed control lines");
    EXPECT_EQ("", ReadAll(endless));
    close(endless);
    // A client that asks and never reads: the reply waits in its socket.
    std::vector<int> silent;
    for (int i = 0; i < 50; ++i) {
        int fd = Connect(control);
        ASSERT_GE(fd, 0);
        SendAll(fd, "{\"command\":\"status\"}\n");
        silent.push_back(fd);
    }
    answers("clients that never read");
    fires("clients that never read");
    for (int fd : silent)
        close(fd);

    struct Message {
        const char *what;
        std::string bytes;
        bool close;
    } messages[] = {
        {"a short request, then the end", std::string(10, '\x02'), true},
        {"a short request, held open", std::string(23, '\0'), false},
        {"a request and a piece of the next", WindowRequest(0x0602) + "abc", true},
        {"an unknown message", WindowRequest(0x1234), false},
        {"a refresh, closed before the reply", WindowRequest(0x0602), true},
        {"many refreshes, never reading",
         [] {
             std::string many;
             for (int i = 0; i < 20000; ++i)
                 many += WindowRequest(0x0602);
             return many;
         }(),
         false},
    };
    for (const Message &m : messages) {
        int fd = Connect(window);
        ASSERT_GE(fd, 0) << m.what;
        SendAll(fd, m.bytes);
        if (m.close)
            close(fd);
        answers(m.what);
        if (!m.close)
            close(fd);
    }
    fires("malformed window messages");
    // An unknown message is answered 0.
    int fd = Connect(window);
    SendAll(fd, WindowRequest(0x1234));
    std::string reply = ReadAll(fd, 5000);
    close(fd);
    EXPECT_EQ(std::string(8, '\0'), reply);

    // And SIGTERM still ends it, in bounded time, with exit 0.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Stop());
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 10);
}

// --- deletes while a reload goes on ------------------------------------------------------

TEST_F(Host, WhatIsDeletedWhileAReloadGoesOnStaysDeleted)
{
    // Each reload that makes a "CurrentSchedule" waits 2 seconds between
    // reading the tree and writing it.
    setenv("KOSCHED_HOST_TEST_WRITE_DELAY_MS", "2000", 1);
    Start();
    unsetenv("KOSCHED_HOST_TEST_WRITE_DELAY_MS");
    // An application deleted whole, and one event of an application that stays.
    Ok({"app", "create", "Gone"});
    Ok({"event", "create", "Gone", "E1", "--every", "1h", "--execute", "true"});
    Ok({"event", "create", "Gone", "E2", "--every", "1h", "--execute", "true"});
    Ok({"event", "create", "T", "Kept", "--type", "Never"});
    Ok({"event", "create", "T", "Dropped", "--type", "Never"});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    Ok({"app", "delete", "Gone"});
    Ok({"event", "delete", "T", "Dropped"});
    // The reloads end with what is left: T with its one event.
    ASSERT_TRUE(WaitLog("1 application, 1 event, 0 menu items", 1, 30)) << Log();
    EXPECT_EQ(0, Ok({"host", "status"}).code);
    std::string tree = Ok({"export"}).out;
    EXPECT_EQ(std::string::npos, tree.find("\\Gone")) << tree;
    EXPECT_EQ(std::string::npos, tree.find("\\Dropped")) << tree;
    EXPECT_NE(std::string::npos, tree.find("\\T\\Events\\Kept\\CurrentSchedule]")) << tree;
    EXPECT_EQ(1, Kosched({"app", "show", "Gone"}).code);
    EXPECT_EQ(0, Stop());
}

// --- damaged records ----------------------------------------------------------------------

TEST_F(Host, ADamagedEventRecordIsSkippedAloneAndTheOtherEventsOfItsApplicationRun)
{
    Ok({"event", "create", "T", "Good", "--every", "1s", "--execute", "echo good >> runs.txt"});
    Ok({"event", "create", "T", "Zed", "--every", "1s", "--execute", "echo zed >> runs.txt"});
    // An event key whose name is too long for the library's paths, written
    // as another program would through the registry API: sorted between the
    // two, it ends the library's enumeration of T's events.
    std::string name(255, 'L');
    std::string path = "Software\\Kovane\\Kovane Shared Components\\Tessary\\Settings\\T\\Events\\" + name;
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key));
    const char cmd[] = "echo damaged >> runs.txt";
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "ExecuteCmd", 0, REG_SZ, (const BYTE *)cmd, sizeof cmd));
    RegCloseKey(key);
    Start();
    ASSERT_TRUE(WaitFor([&] {
        std::string runs = ReadFile(dir_ + "/runs.txt");
        return Count(runs, "good") >= 2 && Count(runs, "zed") >= 2;
    })) << Log();
    EXPECT_EQ(0u, Ran("damaged"));
    // One line, naming the record and why.
    EXPECT_EQ(1u, Count(Log(), "skipped T\\" + name + ": cannot read the record: status 206")) << Log();
    EXPECT_EQ(0u, Count(Log(), "skipped the events of T")) << Log();
    EXPECT_NE(std::string::npos, Log().find("1 application, 2 events")) << Log();
    EXPECT_EQ(0, Stop());
}

// --- the history as the tools read it ---------------------------------------------------------

TEST_F(Host, TheHistoryShowsNamesAndOutputWithTheirControlsEscaped)
{
    // ESC, an OSC title sequence ended by BEL, and a C1 control (U+009B, CSI).
    const std::string name = "E\x1b[31mred\xc2\x9b";
    Ok({"event", "create", "T", name, "--every", "1h", "--execute",
        "printf '\\033[2J\\033]0;pwned\\007\\302\\2332Jdone\\n'"});
    Start();
    ASSERT_TRUE(WaitLog("finished execute of T\\")) << Log();
    EXPECT_EQ(0, Stop());
    Result r = Ok({"event", "history"});
    for (char c : r.out)
        EXPECT_TRUE((unsigned char)c >= 0x20 || c == '\n') << "a control byte " << (int)(unsigned char)c << " in\n"
                                                           << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("\xc2\x9b")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("E\\x1b[31mred\\xc2\\x9b")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\\x1b[2J\\x1b]0;pwned\\x07\\xc2\\x9b2Jdone")) << r.out;
    // The JSON carries the bytes as they are, escaped as JSON escapes them.
    json j = json::parse(Ok({"event", "history", "--json"}).out);
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ(name, j[0]["Event"]);
}

TEST_F(Host, AHistoryThatCannotBeReadSaysSoAndFails)
{
    const std::string history = dir_ + "/registry.history.db";
    // Never made: nothing recorded yet, and no failure.
    Result none = Ok({"event", "history"});
    EXPECT_EQ("no runs recorded (" + history + ")\n", none.out);

    // Deleted under the agent that records into it.
    Ok({"event", "create", "T", "E", "--every", "1h", "--execute", "echo run"});
    Start();
    ASSERT_TRUE(WaitLog("finished execute of T\\E")) << Log();
    for (const char *end : {"", "-wal", "-shm"})
        std::filesystem::remove(history + end);
    Result deleted = Kosched({"event", "history"});
    EXPECT_EQ(1, deleted.code) << deleted.out;
    EXPECT_NE(std::string::npos, deleted.err.find("is missing although the host agent (pid " + std::to_string(agent_) +
                                                  ") records into it: it was deleted"))
        << deleted.err;
    EXPECT_EQ(0, Stop());

    // A damaged one: a history of many runs whose pages past the first (the
    // schema) are overwritten.
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/damaged.db").c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "CREATE TABLE runs (id INTEGER PRIMARY KEY, app, event, action, trigger, due,"
                                      " start, end, exit_code, signal, result, output, deleted);"
                                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
                                      " INSERT INTO runs SELECT i, 'T', 'E', 'execute', 'schedule', '', '', '', 0,"
                                      " NULL, 'exit 0', printf('%.500c', 'x'), '' FROM n;",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(db);
    std::string bytes = ReadFile(dir_ + "/damaged.db");
    ASSERT_GT(bytes.size(), 8192u);
    for (size_t at = 4096; at < bytes.size(); ++at)
        bytes[at] = (char)(at * 7);
    struct Case {
        const char *what;
        std::function<void()> make;
        std::string message;
    } cases[] = {
        {"not a database", [&] { WriteFile(history, std::string(8192, 'x')); }, "file is not a database"},
        {"damaged", [&] { WriteFile(history, bytes); }, "malformed"},
        {"a directory in its place", [&] { std::filesystem::create_directory(history); }, "not a file"},
    };
    for (const Case &c : cases) {
        std::error_code ignored;
        std::filesystem::remove_all(history, ignored);
        c.make();
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"event", "history"}, {"event", "history", "T", "E", "--json"}}) {
            Result r = Kosched(args);
            EXPECT_EQ(1, r.code) << c.what << ": " << r.out;
            EXPECT_NE(std::string::npos, r.err.find("cannot read the run history " + history + ": "))
                << c.what << ": " << r.err;
            EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.what << ": " << r.err;
            EXPECT_EQ(std::string::npos, r.out.find("no runs recorded")) << c.what;
        }
        // The listing still lists, and says why it shows no results.
        Result list = Kosched({"event", "list"});
        EXPECT_EQ(0, list.code) << c.what << ": " << list.err;
        EXPECT_NE(std::string::npos, list.out.find("every hour")) << c.what << ": " << list.out;
        EXPECT_NE(std::string::npos, list.err.find("kosched: warning: cannot read the run history " + history + ": "))
            << c.what << ": " << list.err;
        EXPECT_NE(std::string::npos, list.err.find(c.message)) << c.what << ": " << list.err;
    }
}

// --- an event deleted and made again ------------------------------------------------------------

TEST_F(Host, AnEventMadeAgainAfterADeleteStartsWithNoResultAndTheOldRunsStayMarked)
{
    auto lastResult = [&](const std::string &app) {
        json list = json::parse(Ok({"event", "list", app, "--json"}).out);
        return list.size() == 1 ? list[0]["LastResult"] : json("no such event");
    };
    auto remake = [&](const std::string &app) {
        Ok({"app", "delete", app});
        Ok({"app", "create", app});
        Ok({"event", "create", app, "Backup", "--type", "Never"});
    };
    for (const char *app : {"Seen", "Unseen"}) {
        Ok({"app", "create", app});
        Ok({"event", "create", app, "Backup", "--every", "1h", "--execute", "exit 127"});
    }
    Start();
    ASSERT_TRUE(WaitLog("finished execute of Seen\\Backup: exit 127")) << Log();
    ASSERT_TRUE(WaitLog("finished execute of Unseen\\Backup: exit 127")) << Log();
    EXPECT_EQ("exit 127", lastResult("Seen"));
    // Made again while the agent runs: it sees the delete and the new event.
    remake("Seen");
    ASSERT_TRUE(WaitLog("created \"CurrentSchedule\" of Seen\\Backup", 2)) << Log();
    EXPECT_TRUE(lastResult("Seen").is_null()) << lastResult("Seen");
    EXPECT_EQ(0, Stop());
    // Made again while no agent runs: the new event has no result already,
    // and the agent that starts next marks the old runs.
    remake("Unseen");
    EXPECT_TRUE(lastResult("Unseen").is_null()) << lastResult("Unseen");
    Start();
    EXPECT_TRUE(lastResult("Unseen").is_null()) << lastResult("Unseen");
    EXPECT_EQ(0, Stop());
    for (const char *app : {"Seen", "Unseen"}) {
        // The runs of the deleted event stay readable, marked as such.
        json h = json::parse(Ok({"event", "history", app, "Backup", "--json"}).out);
        ASSERT_EQ(1u, h.size()) << h.dump();
        EXPECT_EQ("exit 127", h[0]["Result"]);
        EXPECT_TRUE(h[0]["Deleted"].is_string()) << h.dump();
        std::string table = Ok({"event", "history", app, "Backup"}).out;
        EXPECT_NE(std::string::npos, table.find("exit 127 (event deleted ")) << table;
    }
}

TEST_F(Host, AHistoryOfAnEarlierVersionStaysReadableAndIsKept)
{
    // The run history as agents before the "deleted" column made it.
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/registry.history.db").c_str(), &db));
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL;"
                           "CREATE TABLE runs (id INTEGER PRIMARY KEY, app TEXT NOT NULL COLLATE NOCASE,"
                           " event TEXT NOT NULL COLLATE NOCASE, action TEXT NOT NULL, trigger TEXT NOT NULL,"
                           " due TEXT NOT NULL, start TEXT NOT NULL, end TEXT NOT NULL DEFAULT '', exit_code INTEGER,"
                           " signal INTEGER, result TEXT NOT NULL, output TEXT NOT NULL DEFAULT '');"
                           "CREATE INDEX runs_by_event ON runs (app, event, id);"
                           "INSERT INTO runs (app, event, action, trigger, due, start, end, exit_code, result, output)"
                           " VALUES ('T', 'E', 'execute', 'schedule', '2026-12-01 09:00:00', '2026-12-01 09:00:00',"
                           " '2026-12-01 09:00:01', 0, 'exit 0', 'old run');",
                           nullptr, nullptr, nullptr));
    sqlite3_close(db);
    Ok({"event", "create", "T", "E", "--every", "1h", "--execute", "echo new run"});
    // Read before any agent opened it: as it was.
    json before = json::parse(Ok({"event", "history", "T", "E", "--json"}).out);
    ASSERT_EQ(1u, before.size());
    EXPECT_EQ("old run", before[0]["Output"]);
    EXPECT_TRUE(before[0]["Deleted"].is_null());
    // The event existed, unseen, before an agent made its "CurrentSchedule":
    // the agent takes it for an event made anew and keeps the old run, marked.
    Start();
    ASSERT_TRUE(WaitLog("finished execute of T\\E")) << Log();
    EXPECT_EQ(0, Stop());
    json after = json::parse(Ok({"event", "history", "T", "E", "--json"}).out);
    ASSERT_EQ(2u, after.size()) << after.dump();
    EXPECT_EQ("old run", after[0]["Output"]);
    EXPECT_EQ("exit 0", after[0]["Result"]);
    EXPECT_EQ(0u, after[0]["EndTime"].get<std::string>().rfind("2026-12-01T09:00:01", 0)) << after[0];
    EXPECT_EQ("new run\n", after[1]["Output"]);
    EXPECT_TRUE(after[1]["Deleted"].is_null());
    json list = json::parse(Ok({"event", "list", "T", "--json"}).out);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("exit 0", list[0]["LastResult"]);
}

} // namespace
