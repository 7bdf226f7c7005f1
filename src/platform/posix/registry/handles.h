/* handles.h - the key handles the registry functions hand out and the
 * enumeration cursor each keeps (handles.cpp). */
#ifndef KOSCHED_REGISTRY_HANDLES_H
#define KOSCHED_REGISTRY_HANDLES_H

#include <sqlite3.h>

#include <atomic>
#include <string>

#include "kosched_types.h"
#include "state.h"

namespace ksreg {

/* The root key's id (HKEY_LOCAL_MACHINE), the fixed row 1 of the store. */
const sqlite3_int64 kRootId = 1;

/* What a handle names, copied out of the handle table. */
struct KeyRef {
    sqlite3_int64 id = 0;
    bool root = false;
    StoreId store;
};

/* Handles closed so far, counted before each is freed (under the handle
 * table's lock). */
extern std::atomic<unsigned long long> closedHandles;
/* The handle this thread looked up last and what it names, good while no
 * handle was closed since: a closed handle's address may come back for a new
 * one, but only after the count moved. A plain thread-local (no constructor),
 * so reaching it costs no initialisation check. */
struct LastLookup {
    HKEY key;
    unsigned long long closed;
    sqlite3_int64 id;
    StoreId store;
};
extern thread_local LastLookup lastLookup;
/* LookupKey through the handle table; closed is the count read before. */
LONG LookupKeySlow(HKEY key, KeyRef *ref, unsigned long long closed);

/* The key a live handle (or HKEY_LOCAL_MACHINE) names; ERROR_INVALID_HANDLE
 * for any other. Most registry operations use the handle the one before used:
 * that answer takes no lock. */
inline LONG LookupKey(HKEY key, KeyRef *ref)
{
    unsigned long long closed = closedHandles.load(std::memory_order_acquire);
    const LastLookup &last = lastLookup;
    if (last.key == key && last.closed == closed && key != NULL) {
        ref->id = last.id;
        ref->root = false;
        ref->store = last.store;
        return ERROR_SUCCESS;
    }
    return LookupKeySlow(key, ref, closed);
}
/* A new handle of key id in store; NULL when out of memory. */
HKEY NewHandle(sqlite3_int64 id, StoreId store);
/* Closes a live handle; ERROR_INVALID_HANDLE for any other. */
LONG CloseHandle(HKEY key);

/* How an enumeration index stands to the key cursor of a handle (or of this
 * thread's root cursors): the index after the one answered last, the same
 * index, or neither (or no cursor). */
enum CursorMatch { kCursorNone, kCursorNext, kCursorSame };
/* Compares index to key's cursor; for kCursorNext and kCursorSame *uname
 * receives the folded name answered last. Inside the operation's transaction. */
CursorMatch MatchKeyCursor(HKEY key, bool root, DWORD index, std::string *uname);
/* Notes what RegEnumKeyA answered for index (found), or that it found nothing. */
void NoteKeyCursor(HKEY key, bool root, bool found, DWORD index, const std::string &uname);

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_HANDLES_H */
