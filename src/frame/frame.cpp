/* frame.cpp - the frame of an exported call: barrier, resource record, cleanup
 * and rollback. */
#include "frame.h"

#include <string.h>

/* The barrier's body: the exported function's own body. */
static DWORD RunBody(void *arg)
{
    Frame *frame = (Frame *)arg;
    return frame->body(frame, frame->args);
}

typedef struct CleanupArgs {
    Frame *frame;
    DWORD status;
} CleanupArgs;

/* Closes every key still open, releases the enumeration record and every block
 * still held, then deletes again a key the call created when it failed. Keys are
 * closed before the rollback deletes anything. */
static DWORD RunCleanup(void *arg)
{
    CleanupArgs *cleanup = (CleanupArgs *)arg;
    Frame *frame = cleanup->frame;
    int i;

    for (i = 0; i < FRAME_MAX_KEYS; i++) {
        if (frame->keys[i] != NULL) {
            HKEY key = frame->keys[i];
            frame->keys[i] = NULL;
            RegCloseKey(key);
        }
    }
    if (frame->records != NULL) {
        void *records = frame->records;
        DWORD at;
        for (at = 0; at < frame->recordCount; at++)
            FrameReleaseRecord(frame, at);
        frame->records = NULL;
        LocalFree(records);
    }
    for (i = 0; i < FRAME_MAX_BLOCKS; i++) {
        if (frame->blocks[i] != NULL) {
            HLOCAL block = frame->blocks[i];
            frame->blocks[i] = NULL;
            LocalFree(block);
        }
    }
    if (cleanup->status != ERROR_SUCCESS && frame->rollback != NULL) {
        FrameRollback rollback = frame->rollback;
        frame->rollback = NULL;
        rollback(frame->rollbackFirst, frame->rollbackSecond);
    }
    return ERROR_SUCCESS;
}

static DWORD RunCall(FrameBody body, void *args, BOOL readOnly)
{
    Frame frame;
    CleanupArgs cleanup;
    LONG durable;

    memset(&frame, 0, sizeof frame);
    frame.body = body;
    frame.args = args;

    PlatformCallBegin(readOnly);
    cleanup.frame = &frame;
    cleanup.status = PlatformGuard(RunBody, &frame);
    /* The cleanup runs in a barrier of its own: a rollback touches the registry
     * again, and nothing that goes wrong there may leave the call. */
    PlatformGuard(RunCleanup, &cleanup);
    /* A call whose writes could not be made durable did not succeed: a commit
     * that failed at its end, or at a flush inside it (before a refresh or a
     * callback). The rollback above runs only for a failure of the body itself:
     * a create-or-update call commits its created key only together with the
     * rest of its writes (at its refresh or its end), so a failed commit has
     * undone that key already. */
    durable = PlatformCallEnd();
    if (cleanup.status == ERROR_SUCCESS && durable != ERROR_SUCCESS)
        return (DWORD)durable;
    return cleanup.status;
}

DWORD FrameRun(FrameBody body, void *args)
{
    return RunCall(body, args, FALSE);
}

DWORD FrameRunReadOnly(FrameBody body, void *args)
{
    return RunCall(body, args, TRUE);
}

/* A name must name a key: besides being non-NULL and non-empty, it needs one
 * character other than a backslash. A name of backslashes alone would resolve to
 * the key above it (the settings root, an "Events" or menu group key), so that a
 * delete of it would take every application, event or item with it. */
BOOL FrameNameOk(LPCSTR name)
{
    int length, i;

    if (name == NULL)
        return FALSE;
    length = lstrlenA(name);
    for (i = 0; i < length; i++) {
        if (name[i] != '\\')
            return TRUE;
    }
    return FALSE;
}

/* Records an open key in a free slot; a key that finds no slot is closed again. */
static LONG TrackKey(Frame *frame, HKEY key, HKEY *out)
{
    int i;
    for (i = 0; i < FRAME_MAX_KEYS; i++) {
        if (frame->keys[i] == NULL) {
            frame->keys[i] = key;
            *out = key;
            return ERROR_SUCCESS;
        }
    }
    RegCloseKey(key);
    return ERROR_NOT_ENOUGH_MEMORY;
}

LONG FrameOpenKey(Frame *frame, HKEY parent, LPCSTR path, HKEY *out)
{
    HKEY key = NULL;
    LONG status;

    *out = NULL;
    status = RegOpenKeyA(parent, path, &key);
    if (status != ERROR_SUCCESS)
        return status;
    return TrackKey(frame, key, out);
}

LONG FrameCreateKey(Frame *frame, HKEY parent, LPCSTR path, HKEY *out)
{
    HKEY key = NULL;
    LONG status;

    *out = NULL;
    status = RegCreateKeyA(parent, path, &key);
    if (status != ERROR_SUCCESS)
        return status;
    return TrackKey(frame, key, out);
}

void FrameCloseKey(Frame *frame, HKEY *key)
{
    int i;
    if (*key == NULL)
        return;
    for (i = 0; i < FRAME_MAX_KEYS; i++) {
        if (frame->keys[i] == *key) {
            frame->keys[i] = NULL;
            break;
        }
    }
    RegCloseKey(*key);
    *key = NULL;
}

BOOL FrameAdopt(Frame *frame, HLOCAL block)
{
    int i;
    for (i = 0; i < FRAME_MAX_BLOCKS; i++) {
        if (frame->blocks[i] == NULL) {
            frame->blocks[i] = block;
            return TRUE;
        }
    }
    return FALSE;
}

HLOCAL FrameAlloc(Frame *frame, SIZE_T bytes)
{
    HLOCAL block = LocalAlloc(LMEM_ZEROINIT, bytes);
    if (block == NULL)
        return NULL;
    if (!FrameAdopt(frame, block)) {
        LocalFree(block);
        return NULL;
    }
    return block;
}

void FrameHandOver(Frame *frame, HLOCAL block)
{
    int i;
    for (i = 0; i < FRAME_MAX_BLOCKS; i++) {
        if (frame->blocks[i] == block) {
            frame->blocks[i] = NULL;
            return;
        }
    }
}

void FrameFree(Frame *frame, HLOCAL block)
{
    if (block == NULL)
        return;
    FrameHandOver(frame, block);
    LocalFree(block);
}

void *FrameAllocRecords(Frame *frame, DWORD size, DWORD count, FrameRecordFree freeStrings)
{
    BYTE *records = (BYTE *)LocalAlloc(LMEM_ZEROINIT, (SIZE_T)size * count);
    DWORD at;
    if (records == NULL)
        return NULL;
    for (at = 0; at < count; at++)
        *(DWORD *)(records + (SIZE_T)size * at) = size;
    frame->recordSize = size;
    frame->recordCount = count;
    frame->recordFree = freeStrings;
    frame->records = records;
    return records;
}

void FrameReleaseRecord(Frame *frame, DWORD at)
{
    BYTE *record;
    if (frame->records == NULL || at >= frame->recordCount)
        return;
    record = (BYTE *)frame->records + (SIZE_T)frame->recordSize * at;
    *(DWORD *)record = frame->recordSize;
    frame->recordFree(record);
}

void FrameSetRollback(Frame *frame, FrameRollback rollback, LPCSTR first, LPCSTR second)
{
    frame->rollback = rollback;
    frame->rollbackFirst = first;
    frame->rollbackSecond = second;
}

void FrameClearRollback(Frame *frame)
{
    frame->rollback = NULL;
    frame->rollbackFirst = NULL;
    frame->rollbackSecond = NULL;
}

void FrameBeforeCallout(Frame *frame)
{
    (void)frame;
    /* A failure is kept by the platform and returned at the call's end. */
    PlatformFlush();
}
