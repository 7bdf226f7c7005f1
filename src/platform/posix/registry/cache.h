/* cache.h - what a connection holds in memory across operations: the values
 * of recent keys, the subkeys found, the keys listed and read ahead, and the
 * store's change mark (cache.cpp). */
#ifndef KOSCHED_REGISTRY_CACHE_H
#define KOSCHED_REGISTRY_CACHE_H

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kosched_types.h"
#include "record.h"
#include "state.h"

namespace ksreg {

/* Compares the store's data version once per transaction: what is held from an
 * earlier transaction is dropped when another connection has committed since.
 * Before any use of what is held. */
LONG CheckCache();
/* The store's change mark (PlatformMarkStore, PlatformStoreChanged): this
 * connection's opens and writes and the data version its transaction read. */
struct StoreMark {
    unsigned long long opens;
    unsigned long long writes;
    sqlite3_int64 version;
    uint32_t valid;
    uint32_t walValid; /* wal holds the log's state before the snapshot */
    uint32_t wal[kWalHeaderWords];
};
/* Reads what every commit changes in the header of the store's log (the first
 * copy of the wal-index header, in the shared memory SQLite maps): false when
 * it is not mapped, or the store is read-only. */
bool ReadWalHeader(Connection &connection, uint32_t *words);
void MarkStore(StoreMark *mark);
bool StoreChanged(const StoreMark &mark);
/* A transaction was opened: the data version is compared again, and a full map
 * of subkeys starts again. */
void CacheTransactionOpened(Connection &connection);
/* The subkey of parent with this folded name, when known. */
bool FindChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 *id);
void NoteChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 id);
/* Notes the subkey an enumeration step answered. */
void NoteEnumeratedChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 id);
void ForgetChildren();
/* What the listed subkeys tell of parent's subkey uname: kListedFound (its id
 * in *id), kListedAbsent (parent has none of that name) or kNotListed. */
enum ListedChild { kNotListed, kListedFound, kListedAbsent };
ListedChild FindListedChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 *id);
/* Forgets what was listed below key id (a subkey was made below it), or
 * every listing (0); and the subkeys of id read ahead by a step. */
void ForgetListed(sqlite3_int64 id);
/* Lists the subkeys of parent, the key an enumeration step answered last and
 * not listed yet, with their values, when it has at most kMaxListed (inside a
 * transaction); a key with more is not listed (its subkeys are looked up one
 * by one). */
LONG ListChildren(sqlite3_int64 parent);

/* The values of key id (which must be in this connection's store), read from its
 * record unless held already; a key that is gone gives ERROR_KEY_DELETED. With
 * countSteps the SQLite steps count as enumeration steps. Inside a transaction. */
LONG KeyValuesSlow(sqlite3_int64 id, bool countSteps, CachedKey **out);
inline LONG KeyValues(sqlite3_int64 id, bool countSteps, CachedKey **out)
{
    /* Most operations read the key the one before read: answered inline once
     * the data version was compared in this transaction. */
    ValueCache &cache = State().connection.cache;
    if (cache.checked && cache.last != nullptr && cache.last->id == id) {
        cache.clock++;
        cache.last->used = cache.clock;
        *out = cache.last;
        return ERROR_SUCCESS;
    }
    return KeyValuesSlow(id, countSteps, out);
}
/* Key id was just made, with no values: its first KeyValues reads no record. */
inline void NoteMadeKey(Connection &connection, sqlite3_int64 id)
{
    connection.cache.madeEmpty = id;
}
/* Holds the values of key id from its record, just read in this transaction,
 * unless they are held already; a record that does not decode is left for
 * KeyValues to report. Nothing is reported: it only saves a later read. */
void PrefetchValues(sqlite3_int64 id, const void *record, size_t size);
/* The position of the value of this folded name (whose NameHash is hash) in
 * key, or -1. */
long FindValue(CachedKey &key, const char *uname, size_t length, uint32_t hash);
inline long FindValue(CachedKey &key, const std::string &uname, uint32_t hash)
{
    return FindValue(key, uname.data(), uname.size(), hash);
}
/* The position of the value after the one found last in key when its name is
 * name (length bytes, not folded, compared as folded), else -1: values are
 * mostly read in the order they are stored, and this answer costs neither the
 * fold's copy nor its hash. -1 says nothing of the other values. */
long NextValueNamed(CachedKey &key, const char *name, size_t length);
/* Sets (or adds, at the end) a value in key; ERROR_NOT_ENOUGH_MEMORY when the
 * key's record would grow past what the store holds in one record. */
LONG SetValue(CachedKey &key, const std::string &name, const std::string &uname, DWORD type, const std::string &data);
/* Removes the value at position at. */
void RemoveValue(CachedKey &key, size_t at);
/* Writes every changed key's record now (before a statement that must see them). */
LONG StoreChangedKeys();
/* Forgets every key held in memory (after keys were deleted). */
void DropValueCache(Connection &connection);
/* Forgets everything, the data version too (a connection opened or closed). */
void ResetValueCache(Connection &connection);
/* After a commit: keys with very big records are not kept. */
void TrimValueCache(Connection &connection);

/* The number of values of a key held, and one of them, in creation order. */
inline size_t ValueCount(const CachedKey &key)
{
    return key.values.size();
}
inline const RecordValue &ValueAt(const CachedKey &key, size_t at)
{
    return key.values[at];
}

/* The data version is to be compared again before what is held is used. */
inline void UncheckCache(Connection &connection)
{
    connection.cache.checked = false;
}
/* The open transaction may write: its rollback drops everything held. */
inline void NoteCacheWrites(Connection &connection)
{
    connection.cache.wrote = true;
}
/* Whether the transaction that ends may have written; the note is cleared. */
inline bool TakeCacheWrites(Connection &connection)
{
    bool wrote = connection.cache.wrote;
    connection.cache.wrote = false;
    return wrote;
}
inline bool CacheWrites(const Connection &connection)
{
    return connection.cache.wrote;
}

/* Whether key id was found to exist (and nobody else wrote since). */
inline bool IsKnownKey(const Connection &connection, sqlite3_int64 id)
{
    const ValueCache &cache = connection.cache;
    for (int i = 0; i < cache.knownCount; i++)
        if (cache.knownKeys[i] == id)
            return true;
    return false;
}
/* Notes that key id exists, in place of the oldest noted when the ring is full. */
inline void NoteKnownKey(Connection &connection, sqlite3_int64 id)
{
    ValueCache &cache = connection.cache;
    cache.knownKeys[cache.knownNext] = id;
    cache.knownNext = (cache.knownNext + 1) % ValueCache::kKnownKeys;
    if (cache.knownCount < ValueCache::kKnownKeys)
        cache.knownCount++;
}
/* Empties the list of keys found to exist (all of it: an entry counts only
 * below knownCount, filled from the first). */
inline void ForgetKnownKeys(Connection &connection)
{
    connection.cache.knownCount = 0;
    connection.cache.knownNext = 0;
}

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_CACHE_H */
