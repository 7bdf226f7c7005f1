// commands.h - the agent's command line (commands.cpp): `kosched host
// [status]`, the event actions and `kosched event history`.
#pragma once

#include <functional>

#include "../cli.h"

namespace ks::host {

// `kosched host [status]`, the event actions (run, abort, start, close, update,
// properties, progress) and `kosched event history`.
void AddHostCommands(CLI::App &app, CLI::App *events, std::function<int()> &action);

} // namespace ks::host
