/* handles.cpp - the key handles the registry functions hand out: each names a
 * key's id in one store file and keeps the key's enumeration cursor. */
#include "handles.h"
#include "state.h"

#include <sched.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "kosched_registry.h"
#include "platform/seams.h"

using namespace ksreg;

/* A key handle: the key's id in one store file, and the enumeration cursors. */
struct KsKey {
    sqlite3_int64 id = 0;
    StoreId store;
    bool keyCursor = false; /* RegEnumKeyA answered keyIndex with keyUname */
    DWORD keyIndex = 0;
    std::string keyUname;
};

namespace {

/* Guards the handle table only, for a few instructions at a time: a lock of
 * one atomic flag, which costs a tenth of a mutex when nobody else holds it (it
 * is taken once or twice by every registry operation). A thread that finds it
 * held yields until it is free. */
class HandleLock {
public:
    void lock()
    {
        while (held_.exchange(true, std::memory_order_acquire))
            while (held_.load(std::memory_order_relaxed))
                sched_yield();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};
HandleLock handleLock;
/* The live handles. Never destroyed, so that handles left open at exit are
 * neither a crash nor a leak. */
std::unordered_set<KsKey *> *handles = new std::unordered_set<KsKey *>;

} // namespace

namespace ksreg {

std::atomic<unsigned long long> closedHandles{0};
thread_local LastLookup lastLookup;

LONG LookupKeySlow(HKEY key, KeyRef *ref, unsigned long long closed)
{
    if (key == HKEY_LOCAL_MACHINE) {
        ref->id = kRootId;
        ref->root = true;
        return ERROR_SUCCESS;
    }
    if (key == NULL)
        return ERROR_INVALID_HANDLE;
    LastLookup &last = lastLookup;
    std::lock_guard<HandleLock> hold(handleLock);
    if (handles->find(key) == handles->end())
        return ERROR_INVALID_HANDLE;
    ref->id = key->id;
    ref->store = key->store;
    /* The count read before the table was: a close since then makes the next
     * look-up ask the table again. */
    last = LastLookup{key, closed, key->id, key->store};
    return ERROR_SUCCESS;
}

HKEY NewHandle(sqlite3_int64 id, StoreId store)
{
    KsKey *key = new (std::nothrow) KsKey;
    if (key == nullptr)
        return NULL;
    key->id = id;
    key->store = store;
    try {
        std::lock_guard<HandleLock> hold(handleLock);
        handles->insert(key);
    } catch (...) {
        delete key;
        return NULL;
    }
    return key;
}

LONG CloseHandle(HKEY key)
{
    {
        std::lock_guard<HandleLock> hold(handleLock);
        if (handles->erase(key) == 0)
            return ERROR_INVALID_HANDLE;
        closedHandles.fetch_add(1, std::memory_order_release);
    }
    delete key;
    return ERROR_SUCCESS;
}

namespace {

/* The cursors of the root: one set per thread, for the store they were taken
 * in. */
thread_local KsKey rootCursors;

/* The object that holds the enumeration cursors of key (the handle, or this
 * thread's root cursors), or NULL when the handle is gone. Called with
 * handleLock held, inside the operation's transaction. */
KsKey *CursorsOf(HKEY key, bool root)
{
    if (root) {
        StoreId store = State().connection.store;
        if (!(rootCursors.store == store)) {
            rootCursors = KsKey{};
            rootCursors.store = store;
        }
        return &rootCursors;
    }
    return handles->find(key) != handles->end() ? key : nullptr;
}

} // namespace

CursorMatch MatchKeyCursor(HKEY key, bool root, DWORD index, std::string *uname)
{
    std::lock_guard<HandleLock> hold(handleLock);
    KsKey *cursors = CursorsOf(key, root);
    if (cursors == nullptr || !cursors->keyCursor)
        return kCursorNone;
    CursorMatch match = kCursorNone;
    if (index == cursors->keyIndex + 1 && cursors->keyIndex != 0xFFFFFFFFu)
        match = kCursorNext;
    else if (index == cursors->keyIndex)
        match = kCursorSame;
    if (match != kCursorNone)
        *uname = cursors->keyUname;
    return match;
}

void NoteKeyCursor(HKEY key, bool root, bool found, DWORD index, const std::string &uname)
{
    std::lock_guard<HandleLock> hold(handleLock);
    KsKey *cursors = CursorsOf(key, root);
    if (cursors == nullptr)
        return;
    cursors->keyCursor = found;
    if (found) {
        cursors->keyIndex = index;
        cursors->keyUname = uname;
    }
}

} // namespace ksreg

long SeamOpenKeyCount(void)
{
    std::lock_guard<HandleLock> hold(handleLock);
    return (long)handles->size();
}
