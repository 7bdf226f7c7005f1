// clock.cpp - the agent's clocks beside the schedule's (schedule/clock.h): the
// boot clock, the reading of a changed time zone, and local times as text.
#include "host.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include "text/time.h"

namespace ks::host {

int64_t BootMs()
{
    struct timespec up;
    clock_gettime(CLOCK_BOOTTIME, &up);
    return (int64_t)up.tv_sec * 1000 + up.tv_nsec / 1000000;
}

void ReloadTimeZone()
{
    // Without TZ the C library checks /etc/localtime on each tzset and reads
    // it again when it changed, so the environment stays as it is. With TZ
    // set it reads its zone file again only when the value of TZ changes:
    // TZ then alternates between two spellings of the same file ("/x" and
    // "//x", "Zone/Name" and "./Zone/Name"). Each overwrites the one value
    // in place, so every local time read meanwhile is of that zone. A rule
    // of its own ("CET-1CEST,...") names no file and is left alone.
    static std::string spellings[2];
    static int current = 0;
    const char *tz = getenv("TZ");
    if (tz != nullptr && *tz != '\0' && (spellings[0].empty() || (tz != spellings[0] && tz != spellings[1]))) {
        std::string file = tz[0] == ':' ? tz + 1 : tz;
        const char *dir = getenv("TZDIR");
        std::string path =
            file.front() == '/' ? file : std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + file;
        spellings[0] = tz;
        spellings[1] = access(path.c_str(), R_OK) != 0 ? "" : file.front() == '/' ? "/" + file : "./" + file;
        current = 0;
    }
    if (tz != nullptr && *tz != '\0' && !spellings[1].empty()) {
        current = 1 - current;
        setenv("TZ", spellings[current].c_str(), 1);
    }
    tzset();
    ForgetLocalTimes();
}

std::string FormatMs(int64_t localMs)
{
    return FormatTime(FromLocalMs(localMs));
}

} // namespace ks::host
