// refresh.cpp - `kosched refresh`, and the warning when no refresh can reach
// a host (which main.cpp decides to give).
#include "commands/commands.h"

#include <cstdio>
#include <iostream>
#include <iterator>

#include "commands/common.h"
#include "kosched_window.h"
#include "text/status.h"

namespace ks {

void WarnRuntimeDir()
{
    static bool warned = false;
    char why[512];
    if (!warned && KsRuntimeDirExplain(why, sizeof why) != 0)
        fprintf(stderr, "kosched: warning: %s\n", why);
    warned = true;
}

int CmdRefresh()
{
    LRESULT reply = KoSchedRefreshTessary();
    std::cout << "reply " << (long long)reply << "\n";
    if (reply == 0)
        Fail("refresh: no host agent answered (reply 0): no window of class \"" KOSCHED_HOST_CLASS
             "\", or the host replied 0");
    return kExitOk;
}

namespace {

const Command kCommands[] = {
    {"refresh", "send the refresh message to the host agent and print its reply", [](CLI::App *, Request &) {},
     [](const Request &) { return CmdRefresh(); }},
};

} // namespace

const CommandGroup kRefreshCommands = {nullptr, nullptr, kCommands, std::size(kCommands)};

} // namespace ks
