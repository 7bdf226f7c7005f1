// bench_agent.cpp - starting and stopping the real host agent for the bench,
// and reading what it did (see bench_agent.h).
#include "bench_agent.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KoSched.h"
#include "fixture.h"
#include "kosched_registry.h"

extern char **environ;

namespace benchagent {

namespace {

DWORD CreateBelowSettings(const std::string &below)
{
    HKEY key = NULL;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, fixture::Settings(below).c_str(), &key);
    if (status == ERROR_SUCCESS)
        RegCloseKey(key);
    return (DWORD)status;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The local time seconds from now.
SYSTEMTIME LocalTimeIn(int seconds)
{
    time_t at = time(nullptr) + seconds;
    struct tm local;
    localtime_r(&at, &local);
    SYSTEMTIME t{};
    t.wYear = (WORD)(local.tm_year + 1900);
    t.wMonth = (WORD)(local.tm_mon + 1);
    t.wDay = (WORD)local.tm_mday;
    t.wHour = (WORD)local.tm_hour;
    t.wMinute = (WORD)local.tm_min;
    t.wSecond = (WORD)local.tm_sec;
    return t;
}

} // namespace

UseStore::UseStore(const Agent &agent) : registry_(getenv("KOSCHED_REGISTRY")), runtime_(getenv("KOSCHED_RUNTIME_DIR"))
{
    setenv("KOSCHED_REGISTRY", agent.registry.c_str(), 1);
    setenv("KOSCHED_RUNTIME_DIR", agent.runtime.c_str(), 1);
}

UseStore::~UseStore()
{
    setenv("KOSCHED_REGISTRY", registry_.c_str(), 1);
    setenv("KOSCHED_RUNTIME_DIR", runtime_.c_str(), 1);
}

bool Start(Agent &agent, const char *program, const std::string &dir, const std::string &name, bool due)
{
    if (program == nullptr || *program == '\0')
        return false;
    agent.dir = dir + "/" + name;
    agent.registry = agent.dir + "/registry.db";
    agent.runtime = agent.dir + "/run";
    agent.log = agent.dir + "/host.log";
    std::filesystem::create_directories(agent.runtime);
    // Host windows are used only in a directory that nobody else may enter.
    std::filesystem::permissions(agent.runtime, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    {
        UseStore use(agent);
        SYSTEMTIME start{};
        if (due)
            start = LocalTimeIn(kDueSeconds);
        DWORD status = fixture::MakeBenchEvent(CreateBelowSettings);
        KsRegistryBegin();
        if (status == 0)
            status = fixture::MakeEvents(fixture::kHostApp, fixture::kHostEvents - 1, due ? &start : nullptr);
        KsRegistryEnd(TRUE);
        if (status) {
            fprintf(stderr, "bench: the agent's store: status %lu\n", (unsigned long)status);
            return false;
        }
    }
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; e++)
        if (strncmp(*e, "KOSCHED_REGISTRY=", 17) != 0 && strncmp(*e, "KOSCHED_RUNTIME_DIR=", 20) != 0)
            environment.push_back(*e);
    environment.push_back("KOSCHED_REGISTRY=" + agent.registry);
    environment.push_back("KOSCHED_RUNTIME_DIR=" + agent.runtime);
    std::vector<char *> envp;
    for (std::string &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, agent.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    char host[] = "host", noTray[] = "--no-tray";
    char *argv[] = {const_cast<char *>(program), host, noTray, nullptr};
    int rc = posix_spawn(&agent.pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        fprintf(stderr, "bench: cannot start %s host: %s\n", program, strerror(rc));
        agent.pid = -1;
        return false;
    }
    UseStore use(agent);
    for (int waited = 0; waited < 3000; waited++) { // up to 30 s
        if (KoSchedRefreshTessary() == 1) {
            printf("host agent: %s host --no-tray (pid %d) over %d events%s, store %s\n", program, (int)agent.pid,
                   fixture::kHostEvents, due ? ", 999 of them due in a few seconds" : ", none due",
                   agent.registry.c_str());
            return true;
        }
        int exited = 0;
        if (waitpid(agent.pid, &exited, WNOHANG) == agent.pid) {
            fprintf(stderr, "bench: %s host ended at once (see %s)\n", program, agent.log.c_str());
            agent.pid = -1;
            return false;
        }
        usleep(10000);
    }
    fprintf(stderr, "bench: %s host did not answer within 30 s\n", program);
    return false;
}

void Stop(Agent &agent)
{
    if (agent.pid <= 0)
        return;
    kill(agent.pid, SIGTERM);
    int status = 0;
    waitpid(agent.pid, &status, 0);
    agent.pid = -1;
}

Activity Read(const Agent &agent)
{
    Activity a;
    std::istringstream log(ReadFile(agent.log));
    for (std::string line; std::getline(log, line);) {
        size_t at = 0;
        if (line.size() > 2 && line[0] == '<' && (at = line.find('>')) != std::string::npos)
            at++; // a journal priority
        else
            at = 0;
        if (line.compare(at, 8, "refresh ") == 0)
            a.reloads++;
        else if (line.compare(at, 8, "started ") == 0 || line.compare(at, 6, "fired ") == 0)
            a.firings++;
    }
    a.restarts = WalRestarts(agent.registry);
    return a;
}

uint32_t WalRestarts(const std::string &registry)
{
    unsigned char header[20] = {};
    int fd = open((registry + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t got = pread(fd, header, sizeof header, 0);
    close(fd);
    if (got != (ssize_t)sizeof header)
        return 0;
    return (uint32_t)header[16] << 24 | (uint32_t)header[17] << 16 | (uint32_t)header[18] << 8 | (uint32_t)header[19];
}

long StartsOver(const Activity &before, const Activity &after)
{
    // No header on either side: the file was cut to nothing meanwhile, and the
    // log that follows starts from a salt of its own. So does a file made anew.
    uint32_t starts = after.restarts - before.restarts;
    if (before.restarts == 0 || after.restarts == 0 || starts > 1000000)
        return -1;
    return (long)starts;
}

std::string Describe(const Activity &before, const Activity &after)
{
    char text[200];
    long starts = StartsOver(before, after);
    if (starts < 0)
        snprintf(text, sizeof text,
                 "%ld reloads, %ld firings, the log cut to nothing meanwhile (its starts not counted)",
                 after.reloads - before.reloads, after.firings - before.firings);
    else
        snprintf(text, sizeof text, "%ld reloads, %ld firings, the log started over %ld times",
                 after.reloads - before.reloads, after.firings - before.firings, starts);
    return text;
}

} // namespace benchagent
