/* location.cpp - where the store file lives (KOSCHED_REGISTRY, else the XDG
 * state directory), the directories made above it, and KsRegistryPath. */
#include "internal.h"

#include "KoSched.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksreg {

LONG ErrnoStatus(int error)
{
    if (error == EACCES || error == EPERM || error == EROFS)
        return ERROR_ACCESS_DENIED;
    return ERROR_REGISTRY_IO_FAILED;
}

/* Creates each missing directory above the file with mode 0700 (exactly, the
 * umask notwithstanding); directories that exist are left as they are. */
LONG MakeParentDirectories(const std::string &path)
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
        if (mkdir(prefix.c_str(), 0700) == 0) {
            chmod(prefix.c_str(), 0700);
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
