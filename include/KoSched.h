/* KoSched.h - the public interface of KoSched: applications, scheduled events
 * and menu items registered with the resident host agent.
 *
 * Every record lives in the registry below HKEY_LOCAL_MACHINE\ KOSCHED_SETTINGS_ROOT,
 * one subtree per application:
 *
 *   <root>\<app>                      application values, "Version"
 *   <root>\<app>\Events\<event>        event values
 *       ...\DefaultSchedule            allowed types and the default schedule
 *       ...\CurrentSchedule            the host's schedule and last fire time
 *   <root>\<app>\Menus\<app>\<menu>    menu item values
 *
 * Conventions shared by every function:
 *  - Names are zero-terminated ANSI strings, non-NULL and non-empty; they are used
 *    verbatim as key names (a backslash is passed on as a path separator). A name
 *    made of backslashes alone is refused with 87: it would stand for the key
 *    above it.
 *  - Records are caller-allocated and stamped with their size in cbSize, which
 *    must equal sizeof the record (148, 40 and 12 in the 32-bit DLL).
 *  - Statuses are Win32 codes: 0 success; 87 a failed argument check (nothing
 *    read, written or notified); 8 an allocation failed; a registry status passes
 *    through unchanged (2 when a key does not exist); a fault inside the call, in
 *    a bad record pointer or a caller's callback, returns its exception code
 *    (EXCEPTION_ACCESS_VIOLATION and the like; 0xE06D7363 for a C++ exception).
 *    After any failure every key is closed, every block released, and a key the
 *    call created is deleted again.
 *  - A name that would make a registry path longer than 259 characters
 *    (MAX_PATH - 1) is refused with ERROR_FILENAME_EXCED_RANGE (206); nothing is
 *    written past a buffer.
 *  - A Set writes every field: a NULL or empty string, an enumeration of 0 and a
 *    zero Display or Grouping delete their values, so a set replaces the whole
 *    stored record. A Get zeroes the record after cbSize, then gives each string
 *    present a new block that the caller releases with the matching Free
 *    function; a Free releases every string field and zeroes the record after
 *    cbSize, keeping cbSize.
 *  - After a change that the host must see, the host window of class
 *    "RDTessaryClass" is sent KOSCHED_REFRESH_MESSAGE and the call waits for it.
 */
#ifndef KOSCHED_H
#define KOSCHED_H

#ifdef _WIN32
#include <windows.h>
#ifndef KOSCHED_API
#define KOSCHED_API
#endif
#else
#include "kosched_types.h"
#ifdef KOSCHED_NO_WIN32_NAMES
#include "kosched_names_push.h"
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KOSCHED_SETTINGS_ROOT "Software\\Kovane\\Kovane Shared Components\\Tessary\\Settings\\"
#define KOSCHED_HOST_CLASS "RDTessaryClass"
#define KOSCHED_REFRESH_MESSAGE 0x0602     /* WM_USER + 0x202 */
#define KOSCHED_VERSION_STAMP 0x00020000UL /* "Version" of an application key */

/* AllowFlags: the schedule types the user may choose; bit of type t is 1 << (t - 1). */
#define EF_AllowInterval 0x01UL
#define EF_AllowUpTime 0x02UL
#define EF_AllowPresetTime 0x04UL
#define EF_AllowStartup 0x08UL
#define EF_AllowShutDown 0x10UL
#define EF_AllowAsYouWork 0x20UL
#define EF_AllowNever 0x40UL
#define EF_AllowMask 0x7FUL /* bits above are neither stored nor returned */

/* Options of a schedule. */
#define Opt_TriggerIfMissed 0x1UL
#define Opt_IdleTimeOnly 0x2UL
#define Opt_PostInstall 0x4UL
#define Opt_Mask 0x7UL /* bits above are neither stored nor returned */

/* Numbering of the name tables; each number is stored as its word. */
enum KoSchedEventType {                             /* "EventType" */
                        KOSCHED_EVENT_NONE = 0,     /* "" */
                        KOSCHED_EVENT_PUBLIC = 1,   /* "Public" */
                        KOSCHED_EVENT_PRIVATE = 2,  /* "Private" */
                        KOSCHED_EVENT_SECURITY = 3, /* "Security" */
                        KOSCHED_EVENT_TYPE_COUNT = 4
};
enum KoSchedScheduleType {                                  /* "ScheduleType" */
                           KOSCHED_SCHEDULE_NONE = 0,       /* "" */
                           KOSCHED_SCHEDULE_INTERVAL = 1,   /* "Interval" */
                           KOSCHED_SCHEDULE_UPTIME = 2,     /* "UpTime" */
                           KOSCHED_SCHEDULE_PRESETTIME = 3, /* "PresetTime" */
                           KOSCHED_SCHEDULE_STARTUP = 4,    /* "Startup" */
                           KOSCHED_SCHEDULE_SHUTDOWN = 5,   /* "ShutDown" */
                           KOSCHED_SCHEDULE_ASYOUWORK = 6,  /* "AsYouWork" */
                           KOSCHED_SCHEDULE_NEVER = 7,      /* "Never" */
                           KOSCHED_SCHEDULE_TYPE_COUNT = 8
};
enum KoSchedScheduleUnits {                            /* "ScheduleUnits" */
                            KOSCHED_UNITS_NONE = 0,    /* "", no period */
                            KOSCHED_UNITS_SECONDS = 1, /* "Seconds" */
                            KOSCHED_UNITS_MINUTES = 2, /* "Minutes" */
                            KOSCHED_UNITS_HOURS = 3,   /* "Hours" */
                            KOSCHED_UNITS_DAYS = 4,    /* "Days" */
                            KOSCHED_UNITS_WEEKS = 5,   /* "Weeks" */
                            KOSCHED_UNITS_COUNT = 6
};

/* The enumeration context: passed to every callback unchanged, never examined.
 * 32 bits in the DLL, pointer-sized on a 64-bit build. */
typedef ULONG_PTR KOSCHED_CONTEXT;

/* A schedule, twice inside KoSchedEvent. */
typedef struct KoSchedSchedule {
    DWORD ScheduleType;   /* KOSCHED_SCHEDULE_*, 0 to 7 */
    DWORD ScheduleUnits;  /* KOSCHED_UNITS_*, 0 to 5 */
    LONG ScheduleValue;   /* length of one period in ScheduleUnits, signed */
    DWORD Options;        /* Opt_* bits */
    SYSTEMTIME StartTime; /* local time; stored as the "SSA_" date values */
} KoSchedSchedule;

/* An event. cbSize = sizeof(KoSchedEvent), 148 in the DLL. */
typedef struct KoSchedEvent {
    DWORD cbSize;
    LPSTR AbortCmd;
    LPSTR CloseCmd;
    LPSTR Description;
    LPSTR DisplayName;
    LPSTR EventIcon;
    LPSTR ExecuteCmd;
    LPSTR PropertiesCmd;
    LPSTR ProgressCmd;
    LPSTR StartCmd;
    LPSTR UpdateCmd;
    DWORD AllowFlags;                /* EF_Allow* bits */
    DWORD EventType;                 /* KOSCHED_EVENT_*, 0 to 3 */
    SYSTEMTIME LastFireTime;         /* read from the host's "LFT_" values; never written */
    SYSTEMTIME NextFireTime;         /* computed on every read; never stored */
    KoSchedSchedule DefaultSchedule; /* the application's */
    KoSchedSchedule CurrentSchedule; /* the host's; written only once the host created it */
} KoSchedEvent;

/* An application. cbSize = sizeof(KoSchedAppParams), 40 in the DLL. */
typedef struct KoSchedAppParams {
    DWORD cbSize;
    LPSTR AppIcon;
    LPSTR AppName;
    LPSTR BasePath; /* stored with one trailing backslash */
    LPSTR MainIcon;
    LPSTR MenuInfo;
    LPSTR MenuText;
    LPSTR ToolTip;
    DWORD Display;  /* 0: no value stored */
    DWORD Grouping; /* 0: no value stored */
} KoSchedAppParams;

/* A menu item. cbSize = sizeof(KoSchedMenuParams), 12 in the DLL. */
typedef struct KoSchedMenuParams {
    DWORD cbSize;
    LPSTR ItemCmd;
    LPSTR ItemIcon;
} KoSchedMenuParams;

/* Enumeration callbacks: the name, record and strings are the library's and valid
 * only during the call. 0 continues; any other value ends the enumeration and is
 * returned by it. */
typedef DWORD(WINAPI *KoSchedEnumEventsProc)(LPCSTR appName, LPCSTR eventName, KoSchedEvent *event,
                                             KOSCHED_CONTEXT context);
typedef DWORD(WINAPI *KoSchedEnumAppsProc)(LPCSTR appName, KoSchedAppParams *params, KOSCHED_CONTEXT context);

/* --- Applications ------------------------------------------------------------ */

/* Creates the application key (stamped "Version" = 0x00020000) if needed, writes
 * the record with KoSchedSetAppParams and refreshes the host, whatever the write
 * gave. A key this call created is deleted again (with a second refresh) when the
 * call fails. */
KOSCHED_API DWORD WINAPI KoSchedCreateApp(LPCSTR appName, const KoSchedAppParams *params);
/* Deletes the application with its events and menu items; refreshes the host
 * whatever the deletion gave. */
KOSCHED_API DWORD WINAPI KoSchedDeleteApp(LPCSTR appName);
/* Calls proc once for every application key, in the registry's order. */
KOSCHED_API DWORD WINAPI KoSchedEnumApps(KoSchedEnumAppsProc proc, KOSCHED_CONTEXT context);
/* Rewrites the values of an existing application; does not refresh the host.
 * BasePath is stored with one trailing backslash: a path of 259 characters or
 * more is cut to its first 258 characters when the 259th is not a backslash, so
 * that the appended backslash fits the 259-character limit (a path whose 259th
 * character is a backslash keeps its first 259 characters). The cut never splits
 * a double-byte character: where bytes 258 and 259 are one, 257 are kept. An
 * empty BasePath is stored as "\"; an unreadable one is written as absent. */
KOSCHED_API DWORD WINAPI KoSchedSetAppParams(LPCSTR appName, const KoSchedAppParams *params);
/* Reads the values of an application into params, each string in a block of
 * its own; 2 when the application is not registered. */
KOSCHED_API DWORD WINAPI KoSchedGetAppParams(LPCSTR appName, KoSchedAppParams *params);
/* Releases the strings of a record that KoSchedGetAppParams filled. */
KOSCHED_API DWORD WINAPI KoSchedFreeAppParams(KoSchedAppParams *params);

/* --- Events ------------------------------------------------------------------ */

/* Creates the event key (and "Events") under a registered application if needed,
 * then KoSchedSetEvent. A key this call created is deleted again on failure. */
KOSCHED_API DWORD WINAPI KoSchedScheduleEvent(LPCSTR appName, LPCSTR eventName, const KoSchedEvent *event);
/* Rewrites an existing event: EventType <= 3, ScheduleType <= 7 and
 * ScheduleUnits <= 5 in both schedules, else 87 with nothing written. Writes the
 * current schedule only when the host has created "CurrentSchedule". Refreshes
 * the host on success. */
KOSCHED_API DWORD WINAPI KoSchedSetEvent(LPCSTR appName, LPCSTR eventName, const KoSchedEvent *event);
/* Reads an event with both schedules and LastFireTime, and computes NextFireTime
 * from the default schedule:
 *  - Interval: the first time LastFireTime + k periods (k >= 1) after now; now
 *    when the event never fired, or when Opt_TriggerIfMissed or Opt_IdleTimeOnly
 *    is set and a period passed without a firing. An Interval with a period of 0
 *    that last fired before now gives an all-zero NextFireTime.
 *  - PresetTime: StartTime while it lies ahead; now when it passed after the last
 *    firing; otherwise as Interval (StartTime for a period of 0).
 *  - A period is ScheduleValue units; a ScheduleValue below 0, or a period above
 *    2,147,483,647 seconds, counts as no period at all (period 0).
 *  - Every other schedule type gives an all-zero NextFireTime. */
KOSCHED_API DWORD WINAPI KoSchedGetEvent(LPCSTR appName, LPCSTR eventName, KoSchedEvent *event);
/* Deletes the event key with its schedules; refreshes the host on success. */
KOSCHED_API DWORD WINAPI KoSchedDeleteEvent(LPCSTR appName, LPCSTR eventName);
/* Releases the strings of an event that KoSchedGetEvent filled. */
KOSCHED_API DWORD WINAPI KoSchedFreeEvent(KoSchedEvent *event);
/* Calls proc once for every subkey of the application's "Events" key. */
KOSCHED_API DWORD WINAPI KoSchedEnumEvents(LPCSTR appName, KoSchedEnumEventsProc proc, KOSCHED_CONTEXT context);

/* --- Menu items ---------------------------------------------------------------- */

/* Creates the menu item key if needed (the menu group key made on the way stays),
 * writes the record and refreshes the host, whatever the write gave. */
KOSCHED_API DWORD WINAPI KoSchedCreateMenu(LPCSTR appName, LPCSTR menuName, const KoSchedMenuParams *params);
/* Deletes the menu item key; refreshes the host whatever the deletion gave. */
KOSCHED_API DWORD WINAPI KoSchedDeleteMenu(LPCSTR appName, LPCSTR menuName);
/* Reads the values of a menu item into params, each string in a block of its
 * own; 2 when the menu item does not exist. */
KOSCHED_API DWORD WINAPI KoSchedGetMenuParams(LPCSTR appName, LPCSTR menuName, KoSchedMenuParams *params);
/* Rewrites an existing menu item; does not refresh the host. */
KOSCHED_API DWORD WINAPI KoSchedSetMenuParams(LPCSTR appName, LPCSTR menuName, const KoSchedMenuParams *params);
/* Releases the strings of a record that KoSchedGetMenuParams filled. */
KOSCHED_API DWORD WINAPI KoSchedFreeMenuParams(KoSchedMenuParams *params);

/* --- Host ---------------------------------------------------------------------- */

/* Sends KOSCHED_REFRESH_MESSAGE to the "RDTessaryClass" window and returns its
 * reply; 0 when there is no such window. */
KOSCHED_API LRESULT WINAPI KoSchedRefreshTessary(void);

#ifdef __cplusplus
}
#endif

#if !defined(_WIN32) && defined(KOSCHED_NO_WIN32_NAMES)
#include "kosched_names_pop.h"
#endif

#endif /* KOSCHED_H */
