// next.h - `kosched event next APP EVENT [--count N] [--json]`: the coming fire
// times of an event's schedule in force.
#pragma once

#include "commands/commands.h"

namespace ks {

// The most fire times one `event next` prints.
constexpr unsigned long kMaxNextCount = 1000;

void AddEventNextArgs(CLI::App *cmd, Request &request);
int RunEventNext(const Request &request);

} // namespace ks
