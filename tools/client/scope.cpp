// scope.cpp - the machine store and the user's store as the agent and the
// tools tell them apart: whether the store in use is the machine store, and
// the system agent's runtime directory, by the rules of the library's headers
// (kosched_registry.h, kosched_window.h).
#include "client/client.h"

#include <cstdlib>

#include "kosched_registry.h"
#include "kosched_window.h"

namespace ks::host {

std::string MachineStorePath()
{
    const char *test = getenv("KOSCHED_TEST_MACHINE_STORE");
    return test != nullptr && *test != '\0' ? test : KS_MACHINE_REGISTRY;
}

std::string MachineRuntimeDir()
{
    const char *test = getenv("KOSCHED_TEST_MACHINE_RUNTIME_DIR");
    return test != nullptr && *test != '\0' ? test : KS_MACHINE_RUNTIME_DIR;
}

bool ServesMachineStore()
{
    const char *path = KsRegistryPath(); // valid until the next registry call
    return path != nullptr && MachineStorePath() == path;
}

} // namespace ks::host
