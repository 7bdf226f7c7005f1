/* frame.h - the frame every exported function runs in: argument checks, the
 * fault barrier, the record of every key and block a call holds, and the
 * rollback of a key the call created.
 *
 * Code inside the barrier keeps nothing that needs a destructor: every key it
 * opens and every block it allocates goes through the Frame, so that the cleanup
 * can close and free them whichever way the body ends. */
#ifndef KOSCHED_FRAME_H
#define KOSCHED_FRAME_H

#include "KoSched.h"
#include "platform.h"

#define FRAME_MAX_KEYS 8
#define FRAME_MAX_BLOCKS 4

typedef struct Frame Frame;

/* The body of an exported function: runs inside the barrier, returns the status. */
typedef DWORD (*FrameBody)(Frame *frame, void *args);
/* Deletes again a key the call created; runs in the cleanup when the status is
 * not 0. Its result is ignored. */
typedef void (*FrameRollback)(LPCSTR first, LPCSTR second);
/* Releases the strings of a record the call allocated itself (a Free function). */
typedef DWORD(WINAPI *FrameRecordFree)(void *record);

struct Frame {
    HKEY keys[FRAME_MAX_KEYS];       /* open keys; NULL marks a free slot */
    HLOCAL blocks[FRAME_MAX_BLOCKS]; /* blocks held; NULL marks a free slot */
    void *records;                   /* an enumeration's own records, or NULL */
    DWORD recordSize;                /* the size of each, stamped again before each release */
    DWORD recordCount;               /* how many */
    FrameRecordFree recordFree;      /* releases the record's strings */
    FrameRollback rollback;          /* set while the call owns a key it created */
    LPCSTR rollbackFirst, rollbackSecond;
    FrameBody body;
    void *args;
    BOOL readFellShort; /* a value or key could not be read, for a reason other than its absence */
};

/* Runs body(frame, args) as an exported call: the barrier around it, then the
 * cleanup on every path (keys closed, blocks and the record freed, a created key
 * rolled back when the status is not 0). Returns the body's status or the code
 * of the exception that ended it. */
DWORD FrameRun(FrameBody body, void *args);
/* The same for a call that only reads the registry (the Get and Enum
 * functions): it reads one consistent state and never waits for a writer. */
DWORD FrameRunReadOnly(FrameBody body, void *args);

/* Argument checks: TRUE when a name is non-NULL, non-empty and not made of
 * backslashes alone (such a name would stand for the key above it). */
BOOL FrameNameOk(LPCSTR name);

/* Keys: open or create parent\path into *out and record it; close and forget. */
LONG FrameOpenKey(Frame *frame, HKEY parent, LPCSTR path, HKEY *out);
LONG FrameCreateKey(Frame *frame, HKEY parent, LPCSTR path, HKEY *out);
void FrameCloseKey(Frame *frame, HKEY *key);

/* Blocks: LocalAlloc(LMEM_ZEROINIT) recorded in the frame (NULL when it fails or
 * every slot is taken); free one; or hand one over to the caller's record, after
 * which the frame no longer frees it. */
HLOCAL FrameAlloc(Frame *frame, SIZE_T bytes);
void FrameFree(Frame *frame, HLOCAL block);
void FrameHandOver(Frame *frame, HLOCAL block);
/* Records a block the call already holds (one that ReadRegValue handed to a local
 * field, say), so that the cleanup frees it; FALSE when every slot is taken. */
BOOL FrameAdopt(Frame *frame, HLOCAL block);

/* The records of an enumeration: count records of size bytes in one block,
 * each allocated with its cbSize set, freed with their strings in the cleanup.
 * NULL when the allocation fails. */
void *FrameAllocRecords(Frame *frame, DWORD size, DWORD count, FrameRecordFree freeStrings);
/* Releases the strings of record at (after its item). Its cbSize is stamped
 * again first: a callback may have written over it, and the strings must still
 * go. */
void FrameReleaseRecord(Frame *frame, DWORD at);

/* Rollback: mark that the call owns a key it created, and how to delete it; or
 * drop the mark. The names must live until the call ends (caller arguments). */
void FrameSetRollback(Frame *frame, FrameRollback rollback, LPCSTR first, LPCSTR second);
void FrameClearRollback(Frame *frame);

/* Calls out to another party (a caller's callback): the store is flushed first so
 * that the callback sees what the call wrote and no lock is held meanwhile. A
 * flush that fails has lost the call's writes; the call then returns the flush's
 * status unless it returns another failure (the platform's end of the call
 * reports it). */
void FrameBeforeCallout(Frame *frame);

#endif /* KOSCHED_FRAME_H */
