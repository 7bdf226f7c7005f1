// bench_agent.h - the real host agent (`kosched host`) as the bench programs
// run it: started in another process over a store of its own (1,000 events,
// fixture.h), and what it did while a figure was measured, so that a figure
// never includes work nobody asked for: its reloads and firings (from its
// log) and the times the store's log was started over after a checkpoint had
// copied it whole (from the -wal file's header).
#ifndef KOSCHED_BENCH_AGENT_H
#define KOSCHED_BENCH_AGENT_H

#include <sys/types.h>

#include <cstdint>

#include <string>

namespace benchagent {

struct Agent {
    std::string dir, registry, runtime, log;
    pid_t pid = -1;
};

// What the agent has done so far.
struct Activity {
    long reloads = 0;      // "refresh N:" lines of its log
    long firings = 0;      // "started ..." and "fired ..." lines of its log
    uint32_t restarts = 0; // the -wal file's first salt, one more at each start of the log
};

// The seconds after its store is made at which the HostApp events of an agent
// started with due fall due.
const int kDueSeconds = 5;

// Makes the agent's store in dir/name (BenchEvent and 999 events of HostApp;
// with due, the HostApp events fall due kDueSeconds later, all at once),
// starts `program host` on it and waits until it answers a refresh. False,
// with the reason printed, when it cannot be started.
bool Start(Agent &agent, const char *program, const std::string &dir, const std::string &name, bool due);
void Stop(Agent &agent);
Activity Read(const Agent &agent);
// The first salt of the store's -wal file header (big-endian, at byte 16):
// each start of the log over adds one to it; 0 without a header.
uint32_t WalRestarts(const std::string &registry);
// The times the log was started over between the two; -1 when that cannot be
// told (the -wal file was cut to nothing or made anew in between).
long StartsOver(const Activity &before, const Activity &after);
// "R reloads, F firings, the log started over C times" of after - before.
std::string Describe(const Activity &before, const Activity &after);

// Points this process's calls at the agent's store while it lives.
class UseStore {
public:
    explicit UseStore(const Agent &agent);
    ~UseStore();
    UseStore(const UseStore &) = delete;
    UseStore &operator=(const UseStore &) = delete;

private:
    std::string registry_, runtime_;
};

} // namespace benchagent

#endif // KOSCHED_BENCH_AGENT_H
