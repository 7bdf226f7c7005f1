/* schedule.cpp - the schedule and date values of an event's two schedule keys.
 *
 * "DefaultSchedule" is the library's: every set creates or opens it and writes
 * all nineteen values again (seven allowed-type bits, twelve schedule values).
 * "CurrentSchedule" is the host's: a set rewrites its schedule values only when
 * the host has created the key, and never its "LFT_" last fire time.
 *
 * Single values are written and read without looking at their result: a value
 * that cannot be written is skipped, one that cannot be read counts as absent. */
#include "events.h"

#include "kosched_names.h"

#include <stddef.h>

typedef struct BitValue {
    LPCSTR name;
    DWORD bit;
} BitValue;

/* The allowed-type values of "DefaultSchedule", in the order they are written. */
static const BitValue AllowValues[] = {
    {"EF_AllowInterval", EF_AllowInterval},     {"EF_AllowUpTime", EF_AllowUpTime},
    {"EF_AllowPresetTime", EF_AllowPresetTime}, {"EF_AllowStartup", EF_AllowStartup},
    {"EF_AllowShutDown", EF_AllowShutDown},     {"EF_AllowAsYouWork", EF_AllowAsYouWork},
    {"EF_AllowNever", EF_AllowNever},
};

static const BitValue OptionValues[] = {
    {"Opt_TriggerIfMissed", Opt_TriggerIfMissed},
    {"Opt_IdleTimeOnly", Opt_IdleTimeOnly},
    {"Opt_PostInstall", Opt_PostInstall},
};

typedef struct DateValue {
    LPCSTR suffix;
    size_t offset; /* of the WORD in SYSTEMTIME */
} DateValue;

/* wDayOfWeek and wMilliseconds are never stored. */
static const DateValue DateValues[] = {
    {"Year", offsetof(SYSTEMTIME, wYear)},     {"Month", offsetof(SYSTEMTIME, wMonth)},
    {"Day", offsetof(SYSTEMTIME, wDay)},       {"Hour", offsetof(SYSTEMTIME, wHour)},
    {"Minute", offsetof(SYSTEMTIME, wMinute)}, {"Second", offsetof(SYSTEMTIME, wSecond)},
};

#define COUNT(table) (sizeof(table) / sizeof((table)[0]))

/* Every name of OptionValues is "Opt_" and the option's own name. */
static const size_t OptionPrefixLength = sizeof("Opt_") - 1;

LPCSTR WINAPI KsScheduleOptionName(DWORD index)
{
    if (index >= COUNT(OptionValues))
        return NULL;
    return OptionValues[index].name + OptionPrefixLength;
}

static WORD *DateWord(SYSTEMTIME *time, size_t offset)
{
    return (WORD *)((BYTE *)time + offset);
}

static const WORD *ConstDateWord(const SYSTEMTIME *time, size_t offset)
{
    return (const WORD *)((const BYTE *)time + offset);
}

/* A number counts as present when its read succeeds; it is read into a zeroed
 * temporary, so a value shorter than 4 bytes reads as its bytes widened with
 * zeros. */
static BOOL ReadNumber(Frame *frame, HKEY key, LPCSTR name, DWORD *number)
{
    *number = 0;
    return ReadRegValue(frame, key, name, REG_DWORD, number) == ERROR_SUCCESS;
}

/* Present: a nonzero number sets the bit, 0 clears it. Absent: the bit stays. */
static void ReadBits(Frame *frame, HKEY key, const BitValue *values, size_t count, DWORD *bits)
{
    size_t i;
    for (i = 0; i < count; i++) {
        DWORD number;
        if (!ReadNumber(frame, key, values[i].name, &number))
            continue;
        if (number != 0)
            *bits |= values[i].bit;
        else
            *bits &= ~values[i].bit;
    }
}

/* Every bit of the table is written, as 1 or 0; bits outside it are not stored. */
static void WriteBits(HKEY key, const BitValue *values, size_t count, DWORD bits)
{
    size_t i;
    for (i = 0; i < count; i++) {
        DWORD number = (bits & values[i].bit) ? 1 : 0;
        WriteRegValue(key, values[i].name, REG_DWORD, &number);
    }
}

/* name = prefix + suffix; the prefixes are the short fixed ones of this file. */
static void FormDateName(LPSTR name, LPCSTR prefix, LPCSTR suffix)
{
    while (*prefix != '\0')
        *name++ = *prefix++;
    while (*suffix != '\0')
        *name++ = *suffix++;
    *name = '\0';
}

void ReadDateValues(Frame *frame, HKEY scheduleKey, LPCSTR prefix, SYSTEMTIME *time)
{
    char name[MAX_PATH];
    FILETIME ticks;
    SYSTEMTIME normal;
    size_t i;

    for (i = 0; i < COUNT(DateValues); i++) {
        DWORD number;
        FormDateName(name, prefix, DateValues[i].suffix);
        if (ReadNumber(frame, scheduleKey, name, &number))
            *DateWord(time, DateValues[i].offset) = (WORD)(number & 0xFFFF);
    }
    /* The round trip through ticks fills in the weekday; whatever is no valid
     * date and time (month 0, 30 February, hour 24) becomes all zero. */
    if (SystemTimeToFileTime(time, &ticks) && FileTimeToSystemTime(&ticks, &normal)) {
        *time = normal;
        return;
    }
    time->wYear = time->wMonth = time->wDayOfWeek = time->wDay = 0;
    time->wHour = time->wMinute = time->wSecond = time->wMilliseconds = 0;
}

/* All six are written whatever they hold: a date is not validated on writing. */
void WriteDateValues(HKEY scheduleKey, LPCSTR prefix, const SYSTEMTIME *time)
{
    char name[MAX_PATH];
    size_t i;

    for (i = 0; i < COUNT(DateValues); i++) {
        DWORD number = *ConstDateWord(time, DateValues[i].offset);
        FormDateName(name, prefix, DateValues[i].suffix);
        WriteRegValue(scheduleKey, name, REG_DWORD, &number);
    }
}

void ReadSchedule(Frame *frame, HKEY scheduleKey, KoSchedSchedule *schedule)
{
    DWORD options;

    schedule->ScheduleType = ReadNameValue(frame, scheduleKey, "ScheduleType", ScheduleTypeNames);
    schedule->ScheduleUnits = ReadNameValue(frame, scheduleKey, "ScheduleUnits", ScheduleUnitNames);
    ReadRegValue(frame, scheduleKey, "ScheduleValue", REG_DWORD, &schedule->ScheduleValue);
    options = schedule->Options;
    ReadBits(frame, scheduleKey, OptionValues, COUNT(OptionValues), &options);
    schedule->Options = options;
    ReadDateValues(frame, scheduleKey, "SSA_", &schedule->StartTime);
}

/* The caller has tested ScheduleType <= 7 and ScheduleUnits <= 5: they index the
 * tables directly. Index 0 is the empty word, which deletes the value. */
void WriteSchedule(HKEY scheduleKey, const KoSchedSchedule *schedule)
{
    DWORD value = (DWORD)schedule->ScheduleValue;

    WriteRegValue(scheduleKey, "ScheduleType", REG_SZ, ScheduleTypeNames[schedule->ScheduleType]);
    WriteRegValue(scheduleKey, "ScheduleUnits", REG_SZ, ScheduleUnitNames[schedule->ScheduleUnits]);
    WriteRegValue(scheduleKey, "ScheduleValue", REG_DWORD, &value);
    WriteBits(scheduleKey, OptionValues, COUNT(OptionValues), schedule->Options);
    WriteDateValues(scheduleKey, "SSA_", &schedule->StartTime);
}

LONG ReadDefaultSchedule(Frame *frame, HKEY eventKey, KoSchedEvent *record)
{
    HKEY key;
    DWORD allow;
    LONG status;

    status = FrameOpenKey(frame, eventKey, "DefaultSchedule", &key);
    if (status != ERROR_SUCCESS)
        return status;
    allow = record->AllowFlags;
    ReadBits(frame, key, AllowValues, COUNT(AllowValues), &allow);
    record->AllowFlags = allow;
    ReadSchedule(frame, key, &record->DefaultSchedule);
    FrameCloseKey(frame, &key);
    return ERROR_SUCCESS;
}

LONG ReadCurrentSchedule(Frame *frame, HKEY eventKey, KoSchedEvent *record)
{
    HKEY key;
    LONG status;

    status = FrameOpenKey(frame, eventKey, "CurrentSchedule", &key);
    if (status != ERROR_SUCCESS)
        return status;
    ReadSchedule(frame, key, &record->CurrentSchedule);
    ReadDateValues(frame, key, "LFT_", &record->LastFireTime);
    FrameCloseKey(frame, &key);
    return ERROR_SUCCESS;
}

LONG WriteDefaultSchedule(Frame *frame, HKEY eventKey, const KoSchedEvent *record)
{
    HKEY key;
    LONG status;

    status = FrameCreateKey(frame, eventKey, "DefaultSchedule", &key);
    if (status != ERROR_SUCCESS)
        return status;
    WriteBits(key, AllowValues, COUNT(AllowValues), record->AllowFlags);
    WriteSchedule(key, &record->DefaultSchedule);
    FrameCloseKey(frame, &key);
    return ERROR_SUCCESS;
}

/* The key is the host's: when it is absent (or cannot be opened) nothing is
 * written and it is not created. */
LONG WriteCurrentSchedule(Frame *frame, HKEY eventKey, const KoSchedEvent *record)
{
    HKEY key;

    if (FrameOpenKey(frame, eventKey, "CurrentSchedule", &key) != ERROR_SUCCESS)
        return ERROR_SUCCESS;
    WriteSchedule(key, &record->CurrentSchedule);
    FrameCloseKey(frame, &key);
    return ERROR_SUCCESS;
}
