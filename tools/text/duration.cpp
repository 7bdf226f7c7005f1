// duration.cpp - a number of seconds as a short duration.
#include "text/duration.h"

namespace ks {

std::string FormatDuration(long long seconds)
{
    if (seconds <= 0)
        return "now";
    long long d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
    std::string out;
    auto add = [&out](long long v, const char *unit) {
        if (!out.empty())
            out += " ";
        out += std::to_string(v) + unit;
    };
    if (d > 0) {
        add(d, "d");
        if (h)
            add(h, "h");
    } else if (h > 0) {
        add(h, "h");
        if (m)
            add(m, "min");
    } else if (m > 0) {
        add(m, "min");
        if (s)
            add(s, "s");
    } else {
        add(s, "s");
    }
    return out;
}

} // namespace ks
