/* events.cpp - the six event functions: schedule (create or update), set, get,
 * delete, free and enumerate the events of a registered application.
 *
 * An event is the key <app>\Events\<event> with eleven REG_SZ values and the
 * schedule subkeys of schedule.cpp. A set writes every value, so it replaces the
 * whole stored event; a get clears the record, reads every value back and
 * computes NextFireTime. */
#include "events.h"

#include <stddef.h>
#include <string.h>

typedef struct EventArgs {
    LPCSTR appName;
    LPCSTR eventName;
    KoSchedEvent *record;
} EventArgs;

typedef struct ConstEventArgs {
    LPCSTR appName;
    LPCSTR eventName;
    const KoSchedEvent *record;
} ConstEventArgs;

typedef struct EnumArgs {
    LPCSTR appName;
    KoSchedEnumEventsProc proc;
    KOSCHED_CONTEXT context;
} EnumArgs;

/* The values of the event key, in the order a set writes them. */
static const FieldValue EventFields[] = {
    {"DisplayName", FieldString, offsetof(KoSchedEvent, DisplayName), NULL},
    {"Description", FieldString, offsetof(KoSchedEvent, Description), NULL},
    {"EventIcon", FieldString, offsetof(KoSchedEvent, EventIcon), NULL},
    {"EventType", FieldWord, offsetof(KoSchedEvent, EventType), EventTypeNames},
    {"ExecuteCmd", FieldString, offsetof(KoSchedEvent, ExecuteCmd), NULL},
    {"StartCmd", FieldString, offsetof(KoSchedEvent, StartCmd), NULL},
    {"CloseCmd", FieldString, offsetof(KoSchedEvent, CloseCmd), NULL},
    {"AbortCmd", FieldString, offsetof(KoSchedEvent, AbortCmd), NULL},
    {"UpdateCmd", FieldString, offsetof(KoSchedEvent, UpdateCmd), NULL},
    {"PropertiesCmd", FieldString, offsetof(KoSchedEvent, PropertiesCmd), NULL},
    {"ProgressCmd", FieldString, offsetof(KoSchedEvent, ProgressCmd), NULL},
};

/* Two non-empty names and a record stamped with this build's record size. */
static BOOL EventArgsOk(LPCSTR appName, LPCSTR eventName, const KoSchedEvent *record)
{
    return FrameNameOk(appName) && FrameNameOk(eventName) && record != NULL && record->cbSize == sizeof(KoSchedEvent);
}

static BOOL ScheduleInRange(const KoSchedSchedule *schedule)
{
    return schedule->ScheduleType < KOSCHED_SCHEDULE_TYPE_COUNT && schedule->ScheduleUnits < KOSCHED_UNITS_COUNT;
}

/* --- KoSchedSetEvent -------------------------------------------------------- */

static DWORD SetEventBody(Frame *frame, void *argp)
{
    const ConstEventArgs *args = (const ConstEventArgs *)argp;
    KoSchedEvent record;
    HKEY key;
    LONG status;

    if (!EventArgsOk(args->appName, args->eventName, args->record))
        return ERROR_INVALID_PARAMETER;
    /* The ranges are tested on a copy, and the copy is what gets written: the
     * enumerations index the name tables, so they must not change after the
     * test even if the caller's record does. */
    record = *args->record;
    if (record.EventType >= KOSCHED_EVENT_TYPE_COUNT || !ScheduleInRange(&record.DefaultSchedule) ||
        !ScheduleInRange(&record.CurrentSchedule))
        return ERROR_INVALID_PARAMETER;

    status = OpenEventKey(frame, args->appName, args->eventName, &key);
    if (status != ERROR_SUCCESS)
        return (DWORD)status;

    WriteFields(key, EventFields, FIELD_COUNT(EventFields), &record);

    status = WriteDefaultSchedule(frame, key, &record);
    if (status == ERROR_SUCCESS)
        status = WriteCurrentSchedule(frame, key, &record);
    /* The host hears of the change only once both schedules are written. */
    if (status == ERROR_SUCCESS)
        KoSchedRefreshTessary();
    FrameCloseKey(frame, &key);
    return (DWORD)status;
}

DWORD WINAPI KoSchedSetEvent(LPCSTR appName, LPCSTR eventName, const KoSchedEvent *event)
{
    ConstEventArgs args = {appName, eventName, event};
    return FrameRun(SetEventBody, &args);
}

/* --- KoSchedScheduleEvent ----------------------------------------------------- */

typedef struct DeleteArgs {
    LPCSTR appName;
    LPCSTR eventName;
} DeleteArgs;

static DWORD DeleteKeyBody(Frame *frame, void *argp)
{
    const DeleteArgs *args = (const DeleteArgs *)argp;
    return (DWORD)DeleteEventKey(frame, args->appName, args->eventName);
}

/* Deletes again an event key that a failed KoSchedScheduleEvent created; the
 * "Events" key it may have created stays. */
static void DeleteCreatedEventKey(LPCSTR appName, LPCSTR eventName)
{
    DeleteArgs args = {appName, eventName};
    FrameRun(DeleteKeyBody, &args);
}

static DWORD ScheduleEventBody(Frame *frame, void *argp)
{
    const ConstEventArgs *args = (const ConstEventArgs *)argp;
    HKEY key;
    LONG status;

    if (!EventArgsOk(args->appName, args->eventName, args->record))
        return ERROR_INVALID_PARAMETER;
    /* The key is opened only to learn whether the event exists; a key that
     * existed before the call is never deleted by it. */
    status = OpenEventKey(frame, args->appName, args->eventName, &key);
    if (status != ERROR_SUCCESS) {
        status = CreateEventKey(frame, args->appName, args->eventName, &key);
        if (status != ERROR_SUCCESS)
            return (DWORD)status;
        FrameSetRollback(frame, DeleteCreatedEventKey, args->appName, args->eventName);
    }
    FrameCloseKey(frame, &key);
    /* The set tests the ranges, writes and refreshes the host. */
    return KoSchedSetEvent(args->appName, args->eventName, args->record);
}

DWORD WINAPI KoSchedScheduleEvent(LPCSTR appName, LPCSTR eventName, const KoSchedEvent *event)
{
    ConstEventArgs args = {appName, eventName, event};
    return FrameRun(ScheduleEventBody, &args);
}

/* --- KoSchedGetEvent ------------------------------------------------------------ */

static DWORD GetEventBody(Frame *frame, void *argp)
{
    const EventArgs *args = (const EventArgs *)argp;
    KoSchedEvent *record = args->record;
    HKEY key;
    LONG status;

    if (!EventArgsOk(args->appName, args->eventName, record))
        return ERROR_INVALID_PARAMETER;
    /* Strings the record still held are the caller's to free beforehand. */
    ClearRecordBody(record, sizeof(KoSchedEvent));
    status = OpenEventKey(frame, args->appName, args->eventName, &key);
    if (status != ERROR_SUCCESS)
        return (DWORD)status;

    /* A value that is absent or cannot be read leaves its field NULL or 0. */
    ReadFields(frame, key, EventFields, FIELD_COUNT(EventFields), record);

    ReadDefaultSchedule(frame, key, record);
    ReadCurrentSchedule(frame, key, record);
    ComputeNextFireTime(record, &record->NextFireTime);
    FrameCloseKey(frame, &key);
    return ERROR_SUCCESS;
}

DWORD WINAPI KoSchedGetEvent(LPCSTR appName, LPCSTR eventName, KoSchedEvent *event)
{
    EventArgs args = {appName, eventName, event};
    return FrameRunReadOnly(GetEventBody, &args);
}

/* --- KoSchedDeleteEvent ---------------------------------------------------------- */

static DWORD DeleteEventBody(Frame *frame, void *argp)
{
    const DeleteArgs *args = (const DeleteArgs *)argp;
    LONG status;

    if (!FrameNameOk(args->appName) || !FrameNameOk(args->eventName))
        return ERROR_INVALID_PARAMETER;
    /* One deletion takes the schedule subkeys with it. */
    status = DeleteEventKey(frame, args->appName, args->eventName);
    if (status == ERROR_SUCCESS)
        KoSchedRefreshTessary();
    return (DWORD)status;
}

DWORD WINAPI KoSchedDeleteEvent(LPCSTR appName, LPCSTR eventName)
{
    DeleteArgs args = {appName, eventName};
    return FrameRun(DeleteEventBody, &args);
}

/* --- KoSchedFreeEvent --------------------------------------------------------------- */

static DWORD FreeEventBody(Frame *frame, void *argp)
{
    (void)frame;
    return FreeRecord(argp, sizeof(KoSchedEvent), EventFields, FIELD_COUNT(EventFields));
}

DWORD WINAPI KoSchedFreeEvent(KoSchedEvent *event)
{
    return FrameRunReadOnly(FreeEventBody, event);
}

/* --- KoSchedEnumEvents ------------------------------------------------------------------ */

/* Releases the strings of the enumeration's own record. */
static DWORD WINAPI FreeEventRecord(void *record)
{
    return KoSchedFreeEvent((KoSchedEvent *)record);
}

static DWORD EnumEventsBody(Frame *frame, void *argp)
{
    const EnumArgs *args = (const EnumArgs *)argp;
    char name[MAX_PATH];
    KoSchedEvent *record;
    HKEY appKey, eventsKey;
    LONG status;
    DWORD index;

    if (!FrameNameOk(args->appName) || args->proc == NULL)
        return ERROR_INVALID_PARAMETER;
    status = OpenAppKey(frame, args->appName, &appKey);
    if (status != ERROR_SUCCESS)
        return (DWORD)status;
    status = FrameOpenKey(frame, appKey, "Events", &eventsKey);
    if (status != ERROR_SUCCESS)
        return (DWORD)status;
    /* One record serves every event; the frame frees it with its strings. */
    record = (KoSchedEvent *)FrameAllocRecord(frame, sizeof(KoSchedEvent), FreeEventRecord);
    if (record == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;

    /* Every subkey of "Events" is an event. The walk is by index over the live
     * key: events added or removed meanwhile may be skipped or met twice. */
    for (index = 0;; index++) {
        DWORD result;

        status = RegEnumKeyA(eventsKey, index, name, MAX_PATH);
        if (status == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS)
            return (DWORD)status;
        record->cbSize = sizeof(KoSchedEvent);
        result = KoSchedGetEvent(args->appName, name, record);
        if (result != ERROR_SUCCESS)
            return result;
        FrameBeforeCallout(frame);
        result = args->proc(args->appName, name, record, args->context);
        if (result != ERROR_SUCCESS)
            return result;
        FrameReleaseRecord(frame);
    }
}

DWORD WINAPI KoSchedEnumEvents(LPCSTR appName, KoSchedEnumEventsProc proc, KOSCHED_CONTEXT context)
{
    EnumArgs args = {appName, proc, context};
    return FrameRunReadOnly(EnumEventsBody, &args);
}
