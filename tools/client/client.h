// client.h - the host agent as the tools and the agent itself find it: the
// two scopes (the machine store and the user's store) and their runtime
// directories (scope.cpp), the agent's files there and one request to its
// control socket (control.cpp; the protocol is docs/protocol.md).
#pragma once

#include <string>

namespace ks::host {

// The machine store (KS_MACHINE_REGISTRY, or the test seam
// KOSCHED_TEST_MACHINE_STORE) and the system agent's runtime directory
// (KS_MACHINE_RUNTIME_DIR, or KOSCHED_TEST_MACHINE_RUNTIME_DIR).
std::string MachineStorePath();
std::string MachineRuntimeDir();
// Whether the store calls use now is the machine store: the agent serving it
// is the system agent, whose files every user may read.
bool ServesMachineStore();

// The runtime directory (as the host window uses it) and the files of the
// agent in it.
std::string RuntimeDir();
std::string ControlSocketPath();
std::string LockPath();
// A connection to the running agent's control socket (socketPath, default
// ControlSocketPath()), checked to be the user's or root's: the descriptor, or
// -1 with a message when no agent answers.
int ControlConnect(const std::string &socketPath, std::string *error);
// One request to the running agent and its reply (JSON text); false with a
// message when no agent answers.
bool ControlRequest(const std::string &request, std::string *reply, std::string *error,
                    const std::string &socketPath = ""); // another agent's socket (default: ControlSocketPath())

} // namespace ks::host
