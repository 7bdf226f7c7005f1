/* store.h - the registry tree below the settings root: key paths, the
 * operations that open, create and delete application, event and menu item keys,
 * and the value codec that moves record fields to and from values. */
#ifndef KOSCHED_STORE_H
#define KOSCHED_STORE_H

#include "../frame/frame.h"

#include <stddef.h>

/* "Software\Kovane\Kovane Shared Components\Tessary\Settings\", below
 * HKEY_LOCAL_MACHINE. */
extern const char SettingsRoot[];

/* Path forming into a MAX_PATH buffer: ERROR_FILENAME_EXCED_RANGE when the path
 * would be longer than MAX_PATH - 1 characters (nothing is written then). */
LONG FormAppPath(LPSTR path, LPCSTR appName);                          /* SettingsRoot + app */
LONG FormEventSubpath(LPSTR path, LPCSTR eventName);                   /* Events\event */
LONG FormMenuGroupSubpath(LPSTR path, LPCSTR appName);                 /* Menus\app */
LONG FormMenuItemSubpath(LPSTR path, LPCSTR appName, LPCSTR menuName); /* Menus\app\menu */

/* Key operations: *out is NULL first and, on success, an open key recorded in the
 * frame, which the caller closes with FrameCloseKey. Each returns a Win32 status;
 * an unregistered application gives the status of opening its key. */
LONG OpenAppKey(Frame *frame, LPCSTR appName, HKEY *out);
/* Opens the application key, or creates it (and the root) and stamps "Version".
 * *created tells whether this call made it. */
LONG CreateAppKey(Frame *frame, LPCSTR appName, HKEY *out, BOOL *created);
LONG OpenEventKey(Frame *frame, LPCSTR appName, LPCSTR eventName, HKEY *out);
LONG CreateEventKey(Frame *frame, LPCSTR appName, LPCSTR eventName, HKEY *out);
/* Opens the event eventName below an application's "Events" key, which the
 * caller holds open: the same key OpenEventKey opens, with the same refusal of a
 * name too long to form its path. */
LONG OpenEventKeyBelow(Frame *frame, HKEY eventsKey, LPCSTR eventName, HKEY *out);
LONG DeleteEventKey(Frame *frame, LPCSTR appName, LPCSTR eventName);
LONG OpenMenuKey(Frame *frame, LPCSTR appName, LPCSTR menuName, HKEY *out);
LONG CreateMenuKey(Frame *frame, LPCSTR appName, LPCSTR menuName, HKEY *out);
LONG DeleteMenuKey(Frame *frame, LPCSTR appName, LPCSTR menuName);

/* Value codec.
 * ReadRegValue, REG_DWORD: field is a DWORD*; the stored bytes (at most 4) land in
 *   it; on failure (2 absent, ERROR_MORE_DATA longer than 4) it keeps its content.
 * ReadRegValue, REG_SZ: field is an LPSTR*; on success it receives a new block
 *   holding the stored bytes, always zero-terminated (a value stored without its
 *   zero, or with another type, gains one); on failure it is untouched; 8 when the
 *   block cannot be allocated.
 * WriteRegValue: data is the string, or the address of the DWORD; NULL, or an
 *   empty string, deletes the value and returns 0.
 * ReleaseField: exchanges the string field with NULL atomically and frees what it
 *   held. */
LONG ReadRegValue(Frame *frame, HKEY key, LPCSTR name, DWORD type, void *field);
/* Notes that a read of the call fell short: a failure other than the value's
 * or key's absence (2) or a number longer than 4 bytes (ERROR_MORE_DATA), which
 * the store alone does not explain (memory, the registry's own failure).
 * ReadRegValue notes its own; callers note the opens. */
void NoteReadStatus(Frame *frame, LONG status);
LONG WriteRegValue(HKEY key, LPCSTR name, DWORD type, const void *data);
void ReleaseField(DWORD type, LPSTR *field);

/* Name tables: an enumeration is stored as the word its index names. A table
 * ends with NULL; entry 0 is "", which deletes the value.
 * LookupName: the index of the first entry equal to word (whole word, case
 *   ignored); 0 when no entry matches. word is never NULL.
 * ReadNameValue: the index in table of the word stored under valueName; 0 when
 *   the value is absent, cannot be read or holds a word outside the table. The
 *   word's block is held by the frame while it is looked up. */
DWORD LookupName(LPCSTR word, const LPCSTR *table);
DWORD ReadNameValue(Frame *frame, HKEY key, LPCSTR valueName, const LPCSTR *table);

/* Record fields as a table: one entry a value, in the order the values are
 * written and read.
 *   FieldString  an LPSTR field, REG_SZ; NULL or "" deletes the value
 *   FieldNumber  a DWORD field, REG_DWORD; 0 deletes the value
 *   FieldWord    a DWORD index into names, stored as that entry's REG_SZ word;
 *                the index is in range (the caller has tested it) */
typedef enum FieldKind { FieldString, FieldNumber, FieldWord } FieldKind;

typedef struct FieldValue {
    LPCSTR name;
    FieldKind kind;
    size_t offset;       /* of the field in the record */
    const LPCSTR *names; /* FieldWord only */
} FieldValue;

/* WriteFields writes every value of the table from record, without looking at
 * the single results. ReadFields reads every value into a record whose body the
 * caller has cleared: a value that is absent or cannot be read leaves its field
 * as it was (a word outside its table reads as 0). ReleaseFields releases every
 * string field with ReleaseField. */
void WriteFields(HKEY key, const FieldValue *fields, size_t count, const void *record);
void ReadFields(Frame *frame, HKEY key, const FieldValue *fields, size_t count, void *record);
void ReleaseFields(const FieldValue *fields, size_t count, void *record);

/* Records begin with their DWORD cbSize. ClearRecordBody zeroes the size bytes
 * of record after cbSize. FreeRecord is the whole of a Free: 87 unless record
 * is non-NULL and stamped with size; else every string field of the table is
 * released, the body zeroed (cbSize kept) and 0 returned. */
void ClearRecordBody(void *record, size_t size);
DWORD FreeRecord(void *record, size_t size, const FieldValue *fields, size_t count);

/* Records kept between calls by the platform (PlatformKeepRecord): KeepRecord
 * hands the platform a record just read whole (all its reads complete), under
 * the names it was read by; RecallRecord fills a record whose body the caller
 * has cleared from the one kept under those names, when the store has not
 * changed since it was read: the body as it was read, each string of the table
 * in a block of its own, held by the frame until it is handed to the field.
 * RecallRecord returns FALSE (the record cleared again) when none is kept or a
 * block cannot be allocated. */
void KeepRecord(Frame *frame, LPCSTR first, LPCSTR second, const void *record, size_t size, const FieldValue *fields,
                size_t count);
BOOL RecallRecord(Frame *frame, LPCSTR first, LPCSTR second, void *record, size_t size, const FieldValue *fields,
                  size_t count);

#define FIELD_COUNT(table) (sizeof(table) / sizeof((table)[0]))

#endif /* KOSCHED_STORE_H */
