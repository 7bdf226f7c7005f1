// idle.cpp - whether the user's session is idle: logind's "IdleHint" of the
// session, read over the system bus and followed through its
// PropertiesChanged signals, so that the agent learns of a change without
// asking again. Without libsystemd, a system bus, logind or a session of the
// user, the agent cannot tell.
#include "host.h"

#include <cstdlib>
#include <cstring>

#ifdef KOSCHED_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#endif

namespace ks::host {

namespace {

// OnChange raises g_changed and IdleTakeChanged lowers it. Two flips between takes (in use, idle,
// in use) still leave it raised, though g_idle is back at its old value.
bool g_idle = false, g_changed = false;

#ifdef KOSCHED_HAVE_SYSTEMD
sd_bus *g_bus = nullptr;
sd_bus_slot *g_slot = nullptr;
std::string g_path;

bool ReadHint(bool *idle)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The bus type 'b' is stored as a whole int, so a bool here would be written past its end.
    int value = 0;
    int r = sd_bus_get_property_trivial(g_bus, "org.freedesktop.login1", g_path.c_str(),
                                        "org.freedesktop.login1.Session", "IdleHint", &error, 'b', &value);
    sd_bus_error_free(&error);
    if (r < 0)
        return false;
    *idle = value != 0;
    return true;
}

// The signal's own content is not looked at: the hint is read again, so a change of another
// property of the session raises nothing. When the read fails, the last known value stays.
int OnChange(sd_bus_message *, void *, sd_bus_error *)
{
    bool idle = false;
    if (ReadHint(&idle) && idle != g_idle) {
        g_idle = idle;
        g_changed = true;
    }
    return 0;
}

// The session whose idleness counts: the agent's own, else the user's
// graphical session.
std::string FindSession()
{
    char *session = nullptr;
    // Pid 0 means the calling process. On success the string is allocated for the caller, hence
    // the copy and the free.
    if (sd_pid_get_session(0, &session) >= 0 && session) {
        std::string s = session;
        free(session);
        return s;
    }
    if (sd_uid_get_display(getuid(), &session) >= 0 && session) {
        std::string s = session;
        free(session);
        return s;
    }
    // Last resort, when neither lookup names a session: the id in the environment, which
    // GetSession must still resolve.
    if (const char *id = getenv("XDG_SESSION_ID"); id && *id)
        return id;
    return "";
}
#endif

} // namespace

bool IdleOpen(std::string *why)
{
#ifdef KOSCHED_HAVE_SYSTEMD
    if (sd_bus_open_system(&g_bus) < 0) {
        *why = "no system bus";
        g_bus = nullptr;
        return false;
    }
    std::string session = FindSession();
    if (session.empty()) {
        *why = "no logind session of this user";
        IdleClose();
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    const char *path = nullptr;
    int r = sd_bus_call_method(g_bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "GetSession", &error, &reply, "s", session.c_str());
    if (r >= 0)
        r = sd_bus_message_read(reply, "o", &path);
    // path points into reply, so it is copied before the reply is released.
    if (r >= 0 && path)
        g_path = path;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    bool idle = false;
    // This first read also proves that the hint can be read, and gives the state that OnChange
    // compares with.
    if (g_path.empty() || !ReadHint(&idle)) {
        *why = "logind gives no idle hint for session " + session;
        IdleClose();
        return false;
    }
    if (sd_bus_match_signal(g_bus, &g_slot, "org.freedesktop.login1", g_path.c_str(), "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", OnChange, nullptr) < 0) {
        *why = "cannot follow the idle hint of session " + session;
        IdleClose();
        return false;
    }
    g_idle = idle;
    return true;
#else
    *why = "built without libsystemd";
    return false;
#endif
}

int IdleFd()
{
#ifdef KOSCHED_HAVE_SYSTEMD
    return g_bus ? sd_bus_get_fd(g_bus) : -1;
#else
    return -1;
#endif
}

void IdleProcess()
{
#ifdef KOSCHED_HAVE_SYSTEMD
    // Each call handles at most one message, and messages already taken off the socket no longer
    // make the descriptor readable, so the queue is emptied here. A result of 0 (nothing left) or
    // an error ends it.
    while (g_bus && sd_bus_process(g_bus, nullptr) > 0) {
    }
#endif
}

bool SessionIdle()
{
    return g_idle;
}

bool IdleTakeChanged()
{
    bool changed = g_changed;
    g_changed = false;
    return changed;
}

void IdleClose()
{
#ifdef KOSCHED_HAVE_SYSTEMD
    // The slot holds a reference to the bus, so it goes first. Null pointers are accepted, which
    // lets this run after a partial IdleOpen and a second time from Cleanup.
    sd_bus_slot_unref(g_slot);
    g_slot = nullptr;
    if (g_bus)
        sd_bus_flush_close_unref(g_bus);
    g_bus = nullptr;
#endif
}

} // namespace ks::host
