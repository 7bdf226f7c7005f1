// zone.h - local times in a time zone a test chooses: TZ set for the life of
// an object, and UTC dates as instants.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace kstest {

// TZ as a test gives it, for the life of the object; the caller's comes back.
class ZoneForTest {
public:
    explicit ZoneForTest(const std::string &tz)
    {
        const char *old = getenv("TZ");
        hadOld_ = old != nullptr;
        old_ = old ? old : "";
        setenv("TZ", tz.c_str(), 1);
        tzset();
    }
    ~ZoneForTest()
    {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ZoneForTest(const ZoneForTest &) = delete;
    ZoneForTest &operator=(const ZoneForTest &) = delete;

private:
    bool hadOld_ = false;
    std::string old_;
};

// A UTC date and time as seconds since 1970.
inline time_t Utc(int y, int mo, int d, int h, int mi)
{
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return timegm(&t);
}

} // namespace kstest
