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

/* Reads the event below key into a record whose strings the caller released:
 * every value, both schedules and the next fire time. A value that is absent or
 * cannot be read leaves its field NULL or 0. */
static void ReadEventKey(Frame *frame, HKEY key, KoSchedEvent *record)
{
    ClearRecordBody(record, sizeof(KoSchedEvent));
    ReadFields(frame, key, EventFields, FIELD_COUNT(EventFields), record);
    NoteReadStatus(frame, ReadDefaultSchedule(frame, key, record));
    NoteReadStatus(frame, ReadCurrentSchedule(frame, key, record));
    ComputeNextFireTime(record, &record->NextFireTime);
}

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
    /* An event read before and kept by the platform, while the store is as it
     * was then: its values as read, the next fire time computed afresh. */
    if (RecallRecord(frame, args->appName, args->eventName, record, sizeof(KoSchedEvent), EventFields,
                     FIELD_COUNT(EventFields))) {
        ComputeNextFireTime(record, &record->NextFireTime);
        return ERROR_SUCCESS;
    }
    status = OpenEventKey(frame, args->appName, args->eventName, &key);
    if (status != ERROR_SUCCESS)
        return (DWORD)status;
    ReadEventKey(frame, key, record);
    FrameCloseKey(frame, &key);
    KeepRecord(frame, args->appName, args->eventName, record, sizeof(KoSchedEvent), EventFields,
               FIELD_COUNT(EventFields));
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

/* The most events an enumeration reads ahead of its callbacks. */
#define ENUM_BATCH 64

/* Releases the strings of one of the enumeration's own records (inside its
 * barrier, the body's or the cleanup's). */
static DWORD WINAPI FreeEventRecord(void *record)
{
    return FreeRecord(record, sizeof(KoSchedEvent), EventFields, FIELD_COUNT(EventFields));
}

/* Reads the event eventName below the open "Events" key into record, as
 * KoSchedGetEvent reads it; the status is that of opening the event key. */
static LONG ReadEnumeratedEvent(Frame *frame, HKEY eventsKey, LPCSTR eventName, KoSchedEvent *record)
{
    HKEY key;
    LONG status = OpenEventKeyBelow(frame, eventsKey, eventName, &key);
    if (status != ERROR_SUCCESS)
        return status;
    ReadEventKey(frame, key, record);
    FrameCloseKey(frame, &key);
    return ERROR_SUCCESS;
}

/* The walk is by index over the live "Events" key, every subkey an event:
 * events added or removed meanwhile may be skipped or met twice. One record,
 * records[0], serves every callback: each event is read into it, handed to the
 * callback and released after the callback returned.
 *
 * Where the platform can tell whether the store changed since a read
 * (PlatformTellsStoreChanges), the walk reads a batch of events (their names
 * and records) in one unit of store work, then calls back for each outside it,
 * so that no lock is held while a callback runs. The batch's first event is
 * read into records[0], the others into records[1..] (the enumeration's own
 * storage), each moved into records[0] for its callback. A callback sees each
 * event as the store holds it once the callbacks before it have returned: when
 * the store changed while one ran (the callback wrote, or anybody else did),
 * the next event is read again into records[0] before its callback (an event
 * gone meanwhile is skipped), and the rest of the batch read ahead is dropped
 * unused. The batch starts at one event and doubles while nothing changes, up
 * to ENUM_BATCH; a change makes it one again, so that a callback that writes
 * costs no reads in vain. Elsewhere every event is read once, after the
 * callback before it returned. */
static DWORD EnumEventsBody(Frame *frame, void *argp)
{
    const EnumArgs *args = (const EnumArgs *)argp;
    KoSchedEvent *records;
    LPSTR names;
    HKEY appKey, eventsKey;
    PlatformStoreMark mark;
    LONG status;
    DWORD index, batch, count, at, most;

    if (!FrameNameOk(args->appName) || args->proc == NULL)
        return ERROR_INVALID_PARAMETER;
    status = OpenAppKey(frame, args->appName, &appKey);
    if (status != ERROR_SUCCESS)
        return (DWORD)status;
    status = FrameOpenKey(frame, appKey, "Events", &eventsKey);
    if (status != ERROR_SUCCESS)
        return (DWORD)status;
    /* The callback's record and the storage of a batch read ahead; the frame
     * frees them, the records with their strings. */
    most = PlatformTellsStoreChanges() ? ENUM_BATCH : 1;
    records = (KoSchedEvent *)FrameAllocRecords(frame, sizeof(KoSchedEvent), most, FreeEventRecord);
    if (records == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;
    names = (LPSTR)FrameAlloc(frame, (SIZE_T)most * MAX_PATH);
    if (names == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;

    batch = 1;
    for (index = 0;; index += count) {
        BOOL changed = FALSE;

        for (count = 0; count < batch; count++) {
            status = RegEnumKeyA(eventsKey, index + count, names + (SIZE_T)count * MAX_PATH, MAX_PATH);
            if (status != ERROR_SUCCESS)
                break;
            status = ReadEnumeratedEvent(frame, eventsKey, names + (SIZE_T)count * MAX_PATH, &records[count]);
            if (status != ERROR_SUCCESS) {
                FrameReleaseRecord(frame, count);
                break;
            }
        }
        PlatformMarkStore(&mark);
        FrameBeforeCallout(frame);

        for (at = 0; at < count; at++) {
            LPCSTR name = names + (SIZE_T)at * MAX_PATH;
            DWORD result;

            if (at > 0) {
                if (changed || PlatformStoreChanged(&mark)) {
                    /* Read before a change: read again, in a unit of its own. */
                    changed = TRUE;
                    FrameReleaseRecord(frame, at);
                    status = ReadEnumeratedEvent(frame, eventsKey, name, &records[0]);
                    FrameBeforeCallout(frame);
                    if (status == ERROR_FILE_NOT_FOUND) {
                        FrameReleaseRecord(frame, 0);
                        continue;
                    }
                    if (status != ERROR_SUCCESS)
                        return (DWORD)status;
                } else {
                    /* The strings pass to records[0] with the rest. */
                    records[0] = records[at];
                    ClearRecordBody(&records[at], sizeof(KoSchedEvent));
                }
            }
            result = args->proc(args->appName, name, &records[0], args->context);
            if (result != ERROR_SUCCESS)
                return result;
            FrameReleaseRecord(frame, 0);
        }

        /* The end of the list, or a failure, found before a change stands;
         * after one the walk asks again from there. */
        if (!changed && status == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (!changed && status != ERROR_SUCCESS)
            return (DWORD)status;
        batch = changed ? 1 : (batch * 2 < most ? batch * 2 : most);
    }
}

DWORD WINAPI KoSchedEnumEvents(LPCSTR appName, KoSchedEnumEventsProc proc, KOSCHED_CONTEXT context)
{
    EnumArgs args = {appName, proc, context};
    return FrameRunReadOnly(EnumEventsBody, &args);
}
