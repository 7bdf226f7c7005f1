/* location.h - where the store file lives, and the making of the directories
 * above it (location.cpp). */
#ifndef KOSCHED_REGISTRY_LOCATION_H
#define KOSCHED_REGISTRY_LOCATION_H

#include <sys/types.h>

#include <string>

#include "kosched_types.h"

namespace ksreg {

/* The store file calls use: KOSCHED_REGISTRY; else the machine store when
 * KOSCHED_SCOPE is "system", or it is not "user" and the effective user is
 * root; else $XDG_STATE_HOME/kosched/registry.db, else
 * $HOME/.local/state/kosched/registry.db. false when none can be formed. */
bool ResolveStorePath(std::string *path);
/* The machine store: KS_MACHINE_REGISTRY, or the file the test seam
 * KOSCHED_TEST_MACHINE_STORE names. */
std::string MachineStorePath();
/* Whether path names the machine store (the same text). Its directories are
 * made 0755 and a new store file 0644, so that every user can read it. */
bool IsMachineStore(const std::string &path);
/* Creates each missing directory above the file with the mode given. */
LONG MakeParentDirectories(const std::string &path, mode_t mode);
/* The registry status of a failed system call's errno. */
LONG ErrnoStatus(int error);

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_LOCATION_H */
