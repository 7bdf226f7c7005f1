/* values.cpp - the value codec: record fields to and from registry values, one
 * at a time or as a record's field table. Strings are REG_SZ stored with their
 * zero; numbers REG_DWORD of 4 bytes; enumerations the words of a name table. */
#include "store.h"

#include <string.h>

/* A NULL datum or an empty string deletes the value (an absent value is no
 * failure); anything else creates or replaces it, whatever type it had. */
LONG WriteRegValue(HKEY key, LPCSTR name, DWORD type, const void *data)
{
    DWORD size;

    if (data == NULL) {
        RegDeleteValueA(key, name);
        return ERROR_SUCCESS;
    }
    if (type == REG_SZ) {
        int length = lstrlenA((LPCSTR)data);
        if (length == 0) {
            RegDeleteValueA(key, name);
            return ERROR_SUCCESS;
        }
        size = (DWORD)length + 1;
    } else {
        size = sizeof(DWORD);
    }
    return RegSetValueExA(key, name, 0, type, (const BYTE *)data, size);
}

/* Strings: the first query asks for the value's size; where the platform has
 * the read offer a buffer of the call's own with it (PLATFORM_STRING_READ_AHEAD),
 * a short value's bytes come with the size at once, and only a longer one is
 * read again into its block. The block has the stored size plus one zeroed
 * byte, so that data stored without its terminating zero (by another program,
 * or under another type) still comes back terminated. It is held by the frame
 * until it is handed to the field. */
static LONG ReadString(Frame *frame, HKEY key, LPCSTR name, LPSTR *field)
{
    BYTE ahead[PLATFORM_STRING_READ_AHEAD + 1];
    DWORD size = PLATFORM_STRING_READ_AHEAD;
    LPBYTE offered = size != 0 ? ahead : NULL;
    LPSTR block;
    LONG status;

    status = RegQueryValueExA(key, name, NULL, NULL, offered, &size);
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA)
        return status;
    block = (LPSTR)FrameAlloc(frame, (SIZE_T)size + 1);
    if (block == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (status == ERROR_SUCCESS && offered != NULL) {
        memcpy(block, ahead, size);
    } else {
        status = RegQueryValueExA(key, name, NULL, NULL, (LPBYTE)block, &size);
        if (status != ERROR_SUCCESS) {
            FrameFree(frame, block);
            return status;
        }
    }
    *field = block;
    FrameHandOver(frame, block);
    return ERROR_SUCCESS;
}

/* Numbers: the stored bytes, at most 4, land in the field over what it held (so
 * a 2-byte value changes only the field's first two bytes); a longer value gives
 * ERROR_MORE_DATA and leaves the field as it was. The read goes through a copy of
 * the field, since a registry may leave a short buffer half written. */
static LONG ReadNumber(HKEY key, LPCSTR name, DWORD *field)
{
    DWORD size = sizeof(DWORD);
    DWORD number = *field;
    LONG status = RegQueryValueExA(key, name, NULL, NULL, (LPBYTE)&number, &size);
    if (status == ERROR_SUCCESS)
        *field = number;
    return status;
}

LONG ReadRegValue(Frame *frame, HKEY key, LPCSTR name, DWORD type, void *field)
{
    LONG status = type == REG_SZ ? ReadString(frame, key, name, (LPSTR *)field) : ReadNumber(key, name, (DWORD *)field);
    NoteReadStatus(frame, status);
    return status;
}

void NoteReadStatus(Frame *frame, LONG status)
{
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && status != ERROR_MORE_DATA)
        frame->readFellShort = TRUE;
}

/* The exchange makes two releases of one field free its block once. */
void ReleaseField(DWORD type, LPSTR *field)
{
    LPSTR old;
    (void)type;
    old = (LPSTR)InterlockedExchangePointer((void *volatile *)field, NULL);
    if (old != NULL)
        LocalFree(old);
}

/* Whole words, case ignored, first match wins: a stored word with a blank or a
 * prefix of an entry matches nothing and reads as 0, like an absent one. */
DWORD LookupName(LPCSTR word, const LPCSTR *table)
{
    DWORD index;
    for (index = 0; table[index] != NULL; index++) {
        if (lstrcmpiA(word, table[index]) == 0)
            return index;
    }
    return 0;
}

DWORD ReadNameValue(Frame *frame, HKEY key, LPCSTR valueName, const LPCSTR *table)
{
    LPSTR word = NULL;
    DWORD index;

    if (ReadRegValue(frame, key, valueName, REG_SZ, &word) != ERROR_SUCCESS)
        return 0;
    /* The block is the frame's again while the word is compared, so that a fault
     * in the comparison cannot leak it. */
    FrameAdopt(frame, word);
    index = LookupName(word, table);
    FrameFree(frame, word);
    return index;
}

static void *FieldAt(void *record, const FieldValue *field)
{
    return (BYTE *)record + field->offset;
}

static const void *ConstFieldAt(const void *record, const FieldValue *field)
{
    return (const BYTE *)record + field->offset;
}

void WriteFields(HKEY key, const FieldValue *fields, size_t count, const void *record)
{
    size_t i;
    for (i = 0; i < count; i++) {
        const FieldValue *field = &fields[i];
        const void *at = ConstFieldAt(record, field);
        switch (field->kind) {
        case FieldString:
            WriteRegValue(key, field->name, REG_SZ, *(const LPCSTR *)at);
            break;
        case FieldNumber:
            WriteRegValue(key, field->name, REG_DWORD, *(const DWORD *)at != 0 ? at : NULL);
            break;
        case FieldWord:
            WriteRegValue(key, field->name, REG_SZ, field->names[*(const DWORD *)at]);
            break;
        }
    }
}

void ReadFields(Frame *frame, HKEY key, const FieldValue *fields, size_t count, void *record)
{
    size_t i;
    for (i = 0; i < count; i++) {
        const FieldValue *field = &fields[i];
        void *at = FieldAt(record, field);
        switch (field->kind) {
        case FieldString:
            ReadRegValue(frame, key, field->name, REG_SZ, at);
            break;
        case FieldNumber:
            ReadRegValue(frame, key, field->name, REG_DWORD, at);
            break;
        case FieldWord:
            *(DWORD *)at = ReadNameValue(frame, key, field->name, field->names);
            break;
        }
    }
}

void ReleaseFields(const FieldValue *fields, size_t count, void *record)
{
    size_t i;
    for (i = 0; i < count; i++) {
        if (fields[i].kind == FieldString)
            ReleaseField(REG_SZ, (LPSTR *)FieldAt(record, &fields[i]));
    }
}

void ClearRecordBody(void *record, size_t size)
{
    memset((BYTE *)record + sizeof(DWORD), 0, size - sizeof(DWORD));
}

DWORD FreeRecord(void *record, size_t size, const FieldValue *fields, size_t count)
{
    if (record == NULL || *(const DWORD *)record != size)
        return ERROR_INVALID_PARAMETER;
    ReleaseFields(fields, count, record);
    ClearRecordBody(record, size);
    return ERROR_SUCCESS;
}

/* The string fields of a table, at most this many. */
#define MAX_KEPT_STRINGS 16

/* The offsets of the table's string fields; their count. */
static DWORD StringOffsets(const FieldValue *fields, size_t count, DWORD *offsets)
{
    DWORD strings = 0;
    size_t i;
    for (i = 0; i < count && strings < MAX_KEPT_STRINGS; i++) {
        if (fields[i].kind == FieldString)
            offsets[strings++] = (DWORD)fields[i].offset;
    }
    return strings;
}

void KeepRecord(Frame *frame, LPCSTR first, LPCSTR second, const void *record, size_t size, const FieldValue *fields,
                size_t count)
{
    DWORD offsets[MAX_KEPT_STRINGS] = {0};
    DWORD strings = StringOffsets(fields, count, offsets);
    if (frame->readFellShort)
        return;
    PlatformKeepRecord(first, second, record, (DWORD)size, offsets, strings);
}

BOOL RecallRecord(Frame *frame, LPCSTR first, LPCSTR second, void *record, size_t size, const FieldValue *fields,
                  size_t count)
{
    DWORD offsets[MAX_KEPT_STRINGS] = {0};
    LPCSTR kept[MAX_KEPT_STRINGS];
    DWORD strings = StringOffsets(fields, count, offsets);
    const BYTE *image = (const BYTE *)PlatformRecallRecord(first, second, (DWORD)size, offsets, kept, strings);
    DWORD i;

    if (image == NULL)
        return FALSE;
    /* The image holds no string: its string fields are NULL. */
    memcpy((BYTE *)record + sizeof(DWORD), image + sizeof(DWORD), size - sizeof(DWORD));
    for (i = 0; i < strings; i++) {
        LPSTR *field = (LPSTR *)((BYTE *)record + offsets[i]);
        SIZE_T length;
        LPSTR block;
        if (kept[i] == NULL)
            continue;
        length = (SIZE_T)lstrlenA(kept[i]);
        block = (LPSTR)FrameAlloc(frame, length + 1);
        if (block == NULL) {
            ReleaseFields(fields, count, record);
            ClearRecordBody(record, size);
            return FALSE;
        }
        memcpy(block, kept[i], length);
        *field = block;
        FrameHandOver(frame, block);
    }
    return TRUE;
}
