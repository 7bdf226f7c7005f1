// fuzz_values.cpp - arbitrary bytes, of arbitrary registry types, stored under
// the value names of an application, an event and its two schedules, then read
// back through KoSchedGetEvent, KoSchedEnumEvents, KoSchedGetAppParams and
// KoSchedEnumApps, and released. Every read must succeed, return numbers within
// their ranges, release what it allocated and close every key.
//
// Input: records of [selector][type][length][bytes...]: the selector's low two
// bits pick the key (application, event, "DefaultSchedule", "CurrentSchedule"),
// the rest a value name; the type byte a registry type; a length of 255 takes a
// second length byte times 64.
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"

namespace {

// Both names stay fixed and valid, so the input varies only the stored values, never the key
// paths.
const char kApp[] = "FuzzApp";
const char kEvent[] = "FuzzEvent";

// The selector's upper six bits give 0 to 63, taken modulo the 47 names here, so every name can be
// reached and the first 17 come up twice. Past 64 entries, the later ones could never be picked.
const char *const kValueNames[] = {
    // application
    "Version", "AppName", "AppIcon", "BasePath", "MainIcon", "MenuInfo", "MenuText", "ToolTip", "Display", "Grouping",
    // event
    "DisplayName", "Description", "EventIcon", "EventType", "ExecuteCmd", "StartCmd", "CloseCmd", "AbortCmd",
    "UpdateCmd", "PropertiesCmd", "ProgressCmd",
    // schedules
    "EF_AllowInterval", "EF_AllowUpTime", "EF_AllowPresetTime", "EF_AllowStartup", "EF_AllowShutDown",
    "EF_AllowAsYouWork", "EF_AllowNever", "ScheduleType", "ScheduleUnits", "ScheduleValue", "Opt_TriggerIfMissed",
    "Opt_IdleTimeOnly", "Opt_PostInstall", "SSA_Year", "SSA_Month", "SSA_Day", "SSA_Hour", "SSA_Minute", "SSA_Second",
    "LFT_Year", "LFT_Month", "LFT_Day", "LFT_Hour", "LFT_Minute", "LFT_Second",
    // the key's default value
    ""};
constexpr unsigned kNameCount = sizeof kValueNames / sizeof kValueNames[0];

// Picked with typeByte % 7 in the record loop; that 7 must follow the number of entries here.
const DWORD kTypes[] = {REG_SZ, REG_DWORD, REG_BINARY, REG_EXPAND_SZ, REG_MULTI_SZ, REG_NONE, REG_QWORD};

// KOSCHED_SETTINGS_ROOT already ends in a backslash, so the relative path is appended without one.
std::string Settings(const std::string &below)
{
    return std::string(KOSCHED_SETTINGS_ROOT) + below;
}

// Gives each input the same valid application and event to damage. The application comes first
// because an event can only be scheduled under a registered one.
void SetUpRecords()
{
    static char text[] = "text";
    KoSchedAppParams app{};
    app.cbSize = sizeof app;
    app.AppName = text;
    app.BasePath = text;
    DWORD status = KoSchedCreateApp(kApp, &app);
    if (status)
        fuzzing::Fail("KoSchedCreateApp", static_cast<long>(status));
    KoSchedEvent ev{};
    ev.cbSize = sizeof ev;
    ev.DisplayName = text;
    ev.EventType = KOSCHED_EVENT_PUBLIC;
    ev.DefaultSchedule.ScheduleType = KOSCHED_SCHEDULE_INTERVAL;
    ev.DefaultSchedule.ScheduleUnits = KOSCHED_UNITS_MINUTES;
    ev.DefaultSchedule.ScheduleValue = 5;
    if ((status = KoSchedScheduleEvent(kApp, kEvent, &ev)))
        fuzzing::Fail("KoSchedScheduleEvent", static_cast<long>(status));
}

// The caller owns the returned handle and must close it. Creating matters for "CurrentSchedule",
// which the library leaves to the host to make.
HKEY OpenOrCreate(const std::string &path)
{
    HKEY key = NULL;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key);
    if (status)
        fuzzing::Fail("RegCreateKeyA", status);
    return key;
}

// Shared by the direct read and the enumeration callback. It must run before the record is freed,
// since it walks every string; Touch accepts the NULL of an absent one.
void CheckEvent(const KoSchedEvent &ev)
{
    LPSTR const fields[10] = {ev.AbortCmd,   ev.CloseCmd,      ev.Description, ev.DisplayName, ev.EventIcon,
                              ev.ExecuteCmd, ev.PropertiesCmd, ev.ProgressCmd, ev.StartCmd,    ev.UpdateCmd};
    for (LPSTR s : fields)
        fuzzing::Touch(s);
    if (ev.cbSize != sizeof ev)
        fuzzing::Fail("cbSize changed by a read", static_cast<long>(ev.cbSize));
    if (ev.EventType > 3)
        fuzzing::Fail("EventType out of range", static_cast<long>(ev.EventType));
    // With a mask of 0x7F, a returned 0x80 would fail here while 0x7F passes.
    if (ev.AllowFlags & ~EF_AllowMask)
        fuzzing::Fail("AllowFlags beyond the mask", static_cast<long>(ev.AllowFlags));
    for (const KoSchedSchedule *s : {&ev.DefaultSchedule, &ev.CurrentSchedule}) {
        if (s->ScheduleType > 7)
            fuzzing::Fail("ScheduleType out of range", static_cast<long>(s->ScheduleType));
        if (s->ScheduleUnits > 5)
            fuzzing::Fail("ScheduleUnits out of range", static_cast<long>(s->ScheduleUnits));
        if (s->Options & ~Opt_Mask)
            fuzzing::Fail("Options beyond the mask", static_cast<long>(s->Options));
    }
}

// Display and Grouping are not checked, as any DWORD is accepted for them.
void CheckApp(const KoSchedAppParams &app)
{
    for (LPSTR s : {app.AppIcon, app.AppName, app.BasePath, app.MainIcon, app.MenuInfo, app.MenuText, app.ToolTip})
        fuzzing::Touch(s);
    if (app.cbSize != sizeof app)
        fuzzing::Fail("cbSize changed by a read", static_cast<long>(app.cbSize));
}

// The record and its strings are valid only during the callback, so they are checked here rather
// than after the enumeration. The context carries the address of the caller's counter.
DWORD WINAPI OnEvent(LPCSTR app, LPCSTR name, KoSchedEvent *ev, KOSCHED_CONTEXT context)
{
    fuzzing::Touch(app);
    fuzzing::Touch(name);
    CheckEvent(*ev);
    ++*reinterpret_cast<long *>(context);
    // Any other value would end the enumeration and come back as its status.
    return 0;
}

DWORD WINAPI OnApp(LPCSTR name, KoSchedAppParams *app, KOSCHED_CONTEXT context)
{
    fuzzing::Touch(name);
    CheckApp(*app);
    ++*reinterpret_cast<long *>(context);
    return 0;
}

// Compares raw bytes, so padding counts too: on a 64-bit build the four bytes between cbSize and
// the first pointer must also be zero. T must start with its DWORD cbSize.
template <typename T> bool ZeroAfterSize(const T &record)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&record);
    for (size_t i = sizeof(DWORD); i < sizeof record; i++)
        if (p[i])
            return false;
    return true;
}

} // namespace

// libFuzzer calls this once before the first input, so the store's environment variables are set
// before any registry call here.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzing::UseFreshStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Later checks compare with this baseline, so handles already open before the input are not
    // counted against it.
    long keysAtStart = SeamOpenKeyCount();
    fuzzing::ClearSettings();
    SetUpRecords();

    // The order is the meaning of the selector's low two bits: 0 application, 1 event, 2 default
    // schedule, 3 current schedule.
    HKEY keys[4] = {
        OpenOrCreate(Settings(kApp)),
        OpenOrCreate(Settings(std::string(kApp) + "\\Events\\" + kEvent)),
        OpenOrCreate(Settings(std::string(kApp) + "\\Events\\" + kEvent + "\\DefaultSchedule")),
        OpenOrCreate(Settings(std::string(kApp) + "\\Events\\" + kEvent + "\\CurrentSchedule")),
    };
    size_t at = 0;
    // One or two bytes left at the end cannot form a record header and are ignored.
    while (at + 3 <= size) {
        uint8_t selector = data[at], typeByte = data[at + 1];
        size_t length = data[at + 2];
        at += 3;
        // Length bytes 255, 3 give 3 * 64 = 192; the largest is 255 * 64 = 16320. If the input
        // ends right after the 255, the length stays 255 and is clipped to 0 below.
        if (length == 255 && at < size)
            length = static_cast<size_t>(data[at++]) * 64;
        // at never exceeds size, so the subtraction cannot wrap. The clip keeps the write inside
        // the input and lets a last, cut-off record still count.
        if (length > size - at)
            length = size - at;
        HKEY key = keys[selector & 3];
        // Name and key are chosen independently, so a value may land under a key where it does not
        // belong. Selector 0x2E gives key 2 and name 11, "Description" under "DefaultSchedule".
        const char *name = kValueNames[(selector >> 2) % kNameCount];
        // With the top bit set, the low seven bits are the raw type number, which reaches types
        // outside the table: 0x85 gives type 5. Otherwise 0x09 gives 9 % 7 = 2, REG_BINARY.
        DWORD type = (typeByte & 0x80) ? typeByte & 0x7F : kTypes[typeByte % 7];
        // The bytes go in as they are, so string types may lack a terminator or have an odd
        // length.
        LONG status = RegSetValueExA(key, name, 0, type, data + at, static_cast<DWORD>(length));
        if (status)
            fuzzing::Fail("RegSetValueExA", status, static_cast<long>(length));
        at += length;
    }
    // The handles must be closed before the count is compared, or the harness's own four would be
    // reported as leaks.
    for (HKEY key : keys)
        RegCloseKey(key);
    fuzzing::ExpectNoOpenKeys(keysAtStart, "key handles open after the writes");

    KoSchedEvent ev{};
    ev.cbSize = sizeof ev;
    DWORD status = KoSchedGetEvent(kApp, kEvent, &ev);
    if (status)
        fuzzing::Fail("KoSchedGetEvent", static_cast<long>(status));
    CheckEvent(ev);
    // The Free must succeed and leave only cbSize set.
    if (KoSchedFreeEvent(&ev) || !ZeroAfterSize(ev))
        fuzzing::Fail("KoSchedFreeEvent");
    fuzzing::ExpectNoOpenKeys(keysAtStart, "key handles open after KoSchedGetEvent");

    long count = 0;
    status = KoSchedEnumEvents(kApp, OnEvent, reinterpret_cast<KOSCHED_CONTEXT>(&count));
    // Exactly one event is expected: the records add values but no keys, so bad values must
    // neither hide the event nor end the enumeration early.
    if (status || count != 1)
        fuzzing::Fail("KoSchedEnumEvents", static_cast<long>(status), count);
    fuzzing::ExpectNoOpenKeys(keysAtStart, "key handles open after KoSchedEnumEvents");

    KoSchedAppParams app{};
    app.cbSize = sizeof app;
    status = KoSchedGetAppParams(kApp, &app);
    if (status)
        fuzzing::Fail("KoSchedGetAppParams", static_cast<long>(status));
    CheckApp(app);
    if (KoSchedFreeAppParams(&app) || !ZeroAfterSize(app))
        fuzzing::Fail("KoSchedFreeAppParams");
    fuzzing::ExpectNoOpenKeys(keysAtStart, "key handles open after KoSchedGetAppParams");

    // The counter is reused, so it must be reset before the applications are counted.
    count = 0;
    status = KoSchedEnumApps(OnApp, reinterpret_cast<KOSCHED_CONTEXT>(&count));
    // ClearSettings ran before the setup, so kApp is the only application, whatever the previous
    // input left behind.
    if (status || count != 1)
        fuzzing::Fail("KoSchedEnumApps", static_cast<long>(status), count);
    fuzzing::ExpectNoOpenKeys(keysAtStart, "key handles open after KoSchedEnumApps");
    return 0;
}
