// idle.h - the session's idleness (idle.cpp): logind's idle hint of the
// user's session, followed on the system bus.
#pragma once

#include <string>

namespace ks::host {

// Follows logind's idle hint of the user's session; false with the reason when
// the agent cannot tell.
bool IdleOpen(std::string *why);
int IdleFd();       // the bus descriptor to poll, -1 without one
void IdleProcess(); // handles what the bus has
bool SessionIdle();
bool IdleTakeChanged(); // the hint changed since the last call
void IdleClose();

} // namespace ks::host
