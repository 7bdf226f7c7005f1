/* location.cpp - where the store file lives (KOSCHED_REGISTRY, else the
 * machine store for root and the user's store in the XDG state directory for
 * everyone else, KOSCHED_SCOPE choosing), the directories and modes made for
 * it, and KsRegistryPath. */
#include "location.h"
#include "state.h"

#include "KoSched.h"
#include "kosched_registry.h"
#include "runtime_internal.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksreg {

LONG ErrnoStatus(int error)
{
    if (error == EACCES || error == EPERM || error == EROFS)
        return ERROR_ACCESS_DENIED;
    return ERROR_REGISTRY_IO_FAILED;
}

std::string MachineStorePath()
{
    const char *test = getenv("KOSCHED_TEST_MACHINE_STORE");
    if (test != nullptr && *test != '\0')
        return test;
    return KS_MACHINE_REGISTRY;
}

bool IsMachineStore(const std::string &path)
{
    return path == MachineStorePath();
}

/* Creates each missing directory above the file with the mode given (exactly,
 * the umask notwithstanding); directories that exist are left as they are. */
LONG MakeParentDirectories(const std::string &path, mode_t mode)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return ERROR_SUCCESS;
    std::string directory = path.substr(0, slash);
    struct stat info;
    if (stat(directory.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
    for (size_t at = 1; at <= directory.size(); at++) {
        if (at < directory.size() && directory[at] != '/')
            continue;
        std::string prefix = directory.substr(0, at);
        if (prefix.empty() || prefix.back() == '/')
            continue;
        if (mkdir(prefix.c_str(), mode) == 0) {
            chmod(prefix.c_str(), mode);
        } else if (errno != EEXIST) {
            return ErrnoStatus(errno);
        }
    }
    return ERROR_SUCCESS;
}

bool ResolveStorePath(std::string *path)
{
    const char *named = getenv("KOSCHED_REGISTRY");
    if (named != nullptr && *named != '\0') {
        *path = named;
        return true;
    }
    const char *scope = getenv("KOSCHED_SCOPE");
    bool machine = geteuid() == 0;
    if (scope != nullptr && strcmp(scope, "system") == 0)
        machine = true;
    else if (scope != nullptr && strcmp(scope, "user") == 0)
        machine = false;
    if (machine) {
        *path = MachineStorePath();
        return true;
    }
    /* As the XDG base directories say, a relative XDG_STATE_HOME is ignored. */
    const char *state = getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        *path = std::string(state) + "/kosched/registry.db";
        return true;
    }
    std::string home;
    const char *homeVariable = getenv("HOME");
    if (homeVariable != nullptr && *homeVariable != '\0') {
        home = homeVariable;
    } else {
        struct passwd entry, *found = nullptr;
        char buffer[4096];
        if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr)
            home = found->pw_dir;
    }
    if (home.empty())
        return false;
    *path = home + "/.local/state/kosched/registry.db";
    return true;
}

} // namespace ksreg

extern "C" {

BOOL PlatformStoreIsMachine(void)
{
    std::string path;
    return ksreg::ResolveStorePath(&path) && ksreg::IsMachineStore(path);
}

size_t PlatformStorePath(char *out, size_t size)
{
    std::string path;
    if (size == 0 || !ksreg::ResolveStorePath(&path) || path.size() >= size)
        return 0;
    memcpy(out, path.c_str(), path.size() + 1);
    return path.size();
}

KOSCHED_API LPCSTR KsRegistryPath(void)
{
    using namespace ksreg;
    ThreadState &state = State();
    /* An open transaction (a group, or a call's) goes on using its store. */
    if (state.transaction && state.connection.db != nullptr)
        return state.connection.path.c_str();
    if (!ResolveStorePath(&state.pathText))
        return NULL;
    return state.pathText.c_str();
}

} // extern "C"
