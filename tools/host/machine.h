// machine.h - the machine store's tree as a user's tray shows it, written by
// `kosched __machine-tree` (machine.cpp; the two scopes: client/client.h).
#pragma once

namespace ks::host {

// `kosched __machine-tree`: writes the machine store's tree, as a user's tray
// shows it, to standard output as one line of JSON; the exit code.
int WriteMachineTree();

} // namespace ks::host
