// limits.cpp - the agent keeps its own settings of each event (settings.h):
// a disabled event is never fired by its schedule, nor caught up once enabled
// again, and still runs by hand; a run that goes past its event's time limit
// is ended as an abort ends it (TERM to its process group, KILL after
// --kill-after seconds) and recorded as "timed out".
#include "agent.h"

#include "kosched_schedule.h"

#include <algorithm>
#include <climits>

#include <signal.h>

namespace ks::host {

namespace {

// Milliseconds the run has gone on: for a run an agent before this one
// started, from its start as that agent recorded it on the boot clock.
int64_t RunMs(const Run &run)
{
    if (run.adopted && run.startBootMs >= 0)
        return std::max<int64_t>(BootMs() - run.startBootMs, 0);
    return MonoMs() - run.startMs;
}

} // namespace

void Agent::LoadSettings(const std::vector<std::pair<std::string, std::string>> &madeAnew,
                         const std::vector<std::pair<std::string, std::string>> &deleted)
{
    std::string error;
    std::map<std::string, EventSettings> read = SettingsReload(madeAnew, deleted, &error);
    if (!error.empty()) {
        // The settings read before stay in force.
        if (!settingsFailing_)
            Error("error: %s; the events' time limits and disabled marks read before stay in force", error.c_str());
        settingsFailing_ = true;
        if (read.empty())
            return;
    } else if (settingsFailing_) {
        Log("the agent's settings %s are read again", SettingsPath().c_str());
        settingsFailing_ = false;
    }
    // The changes of the disabled marks, of the events loaded: only an
    // event with settings before or now can have one.
    auto changed = [&](const std::string &key) {
        auto was = settings_.find(key), is = read.find(key);
        bool wasDisabled = was != settings_.end() && was->second.disabled;
        bool isDisabled = is != read.end() && is->second.disabled;
        size_t at = wasDisabled != isDisabled ? FindEvent(events_, index_, key) : SIZE_MAX;
        if (at != SIZE_MAX)
            Log("%s\\%s is %s", events_[at].app.c_str(), events_[at].name.c_str(),
                isDisabled ? "disabled: it fires by hand only" : "enabled again");
    };
    for (const auto &[key, s] : settings_)
        changed(key);
    for (const auto &[key, s] : read)
        if (!settings_.count(key))
            changed(key);
    settings_ = std::move(read);
}

const EventSettings *Agent::SettingsOf(const std::string &key) const
{
    auto it = settings_.find(key);
    return it == settings_.end() ? nullptr : &it->second;
}

bool Agent::Disabled(const std::string &key) const
{
    const EventSettings *s = SettingsOf(key);
    return s != nullptr && s->disabled;
}

Due Agent::FiringInForce(HostEvent &e, EventState &st, int64_t now, int64_t bootLocal)
{
    const EventSettings *s = SettingsOf(e.key);
    if (s != nullptr && s->disabled) {
        // What comes due meanwhile is passed over: a Startup firing of this
        // start, the worked time of an AsYouWork.
        st.startupDone = true;
        st.activeMs = 0;
        st.countedAtMs = now;
        return Due{};
    }
    int64_t enabledMs = INT64_MIN;
    if (s == nullptr || !EnabledSinceLastFiring(*s, e.lastFireTime, &enabledMs))
        return CachedFiring(e, st, now, bootLocal, generation_);
    // Enabled again since its last firing: what its schedule missed while it
    // was disabled is not caught up (nor a PostInstall firing), and an
    // UpTime firing of this boot that came meanwhile is passed over.
    KoSchedSchedule plain = WithoutCatchUp(e.schedule);
    if (plain.ScheduleType == KOSCHED_SCHEDULE_ASYOUWORK && st.activeMs < 0) {
        int64_t period = (int64_t)KsSchedulePeriodSeconds(&plain) * 1000;
        st.activeMs = std::clamp<int64_t>(now - enabledMs, 0, std::max<int64_t>(period, 0));
        st.countedAtMs = now;
    }
    Due d = ks::CachedFiring(plain, e.lastFireTime, st, now, bootLocal, generation_);
    if (d.due && d.trigger == Trigger::UpTime && d.atMs < enabledMs)
        return Due{};
    return d;
}

void Agent::EndRunsPastLimit()
{
    for (auto &[pid, run] : runs_) {
        if (!run.execute || run.timedOut)
            continue;
        const EventSettings *s = SettingsOf(run.key);
        if (s == nullptr || s->timeoutSeconds <= 0 || RunMs(run) < s->timeoutSeconds * 1000)
            continue;
        std::string limit = FormatDuration(s->timeoutSeconds);
        Warn("%s\\%s went past its time limit of %s: TERM to process group %d", run.app.c_str(), run.event.c_str(),
             limit.c_str(), (int)pid);
        kill(-pid, SIGTERM);
        run.timedOut = true;
        if (run.killAtMs == 0)
            run.killAtMs = MonoMs() + (int64_t)options_.killAfterSeconds * 1000;
    }
}

int64_t Agent::NextLimitMs() const
{
    int64_t at = INT64_MAX;
    for (const auto &[pid, run] : runs_) {
        if (!run.execute || run.timedOut)
            continue;
        const EventSettings *s = SettingsOf(run.key);
        if (s != nullptr && s->timeoutSeconds > 0)
            at = std::min<int64_t>(at, MonoMs() + s->timeoutSeconds * 1000 - RunMs(run));
    }
    return at;
}

} // namespace ks::host
