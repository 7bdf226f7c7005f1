/* cache.cpp - what a connection holds in memory across operations: the values
 * of recently used keys (read from and written back as records), the subkeys
 * found or made, and the keys found to exist. */
#include "platform.h"

#include "cache.h"
#include "connection.h"
#include "name.h"
#include "record.h"
#include "state.h"
#include "transaction.h"

#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace ksreg {

namespace {

/* A record that grew past this is not kept in memory after its transaction. */
const size_t kKeepRecord = 1 << 20;

/* Reads a record into key's values (reusing their memory); a record that does
 * not parse is a damaged store. */
LONG DecodeValues(const unsigned char *p, size_t size, CachedKey &key)
{
    if (!DecodeRecord(p, size, key.values))
        return ERROR_BADDB;
    key.bytes = size;
    key.indexed = false;
    key.index.clear();
    return ERROR_SUCCESS;
}

/* Frees a slot; with reuse its values' memory stays for the record decoded
 * into it next (their strings keep their buffers). */
void FreeSlot(CachedKey &key, bool reuse = false)
{
    key.id = 0;
    key.dirty = false;
    key.indexed = false;
    key.index.clear();
    if (key.bytes > kKeepRecord) {
        std::vector<RecordValue>().swap(key.values);
        std::unordered_map<std::string, size_t>().swap(key.index);
    } else if (!reuse) {
        key.values.clear();
    }
    key.bytes = 0;
}

/* Writes key's record. */
LONG StoreKey(Connection &connection, CachedKey &key)
{
    if (connection.cache.madeEmpty == key.id)
        connection.cache.madeEmpty = 0;
    std::string &record = connection.cache.record;
    try {
        record.clear();
        record.reserve(key.bytes);
        EncodeRecord(key.values, record);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    sqlite3_stmt *statement = connection.statements[kValuesStore];
    sqlite3_bind_int64(statement, 1, key.id);
    sqlite3_bind_blob64(statement, 2, record.data(), record.size(), SQLITE_STATIC);
    int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_bind_null(statement, 2);
    if (rc != SQLITE_DONE)
        return StatementFailed(rc);
    key.dirty = false;
    return ERROR_SUCCESS;
}

/* Records of one shape (a schedule key of each event) decode fastest into the
 * memory of one of that shape (DecodeRecord keeps the names it finds there):
 * the slot, among the older half by use, whose first value has the name of the
 * record's first value; nullptr when none has. */
CachedKey *SlotOfShape(ValueCache &cache, const void *record, size_t size)
{
    if (record == nullptr || size < kRecordHeader)
        return nullptr;
    const unsigned char *p = static_cast<const unsigned char *>(record);
    size_t nameLength = (size_t)p[0] | (size_t)p[1] << 8 | (size_t)p[2] << 16 | (size_t)p[3] << 24;
    if (nameLength == 0 || nameLength > size - kRecordHeader)
        return nullptr;
    const char *name = reinterpret_cast<const char *>(p + kRecordHeader);
    for (CachedKey &key : cache.keys) {
        if (key.id == 0 || key.dirty || key.values.empty())
            continue;
        const std::string &first = key.values[0].name;
        if (first.size() != nameLength || memcmp(first.data(), name, nameLength) != 0)
            continue;
        int newer = 0;
        for (const CachedKey &other : cache.keys)
            if (other.id != 0 && other.used > key.used)
                newer++;
        if (newer >= ValueCache::kKeys / 2)
            return &key;
    }
    return nullptr;
}

} // namespace

/* Forgets everything, the data version too (a connection opened or closed). */
void ResetValueCache(Connection &connection)
{
    connection.opens++;
    DropValueCache(connection);
    connection.cache.version = -1;
    connection.cache.checked = false;
    std::string().swap(connection.cache.record);
}

/* After a commit: keys with very big records are not kept. */
void TrimValueCache(Connection &connection)
{
    for (CachedKey &key : connection.cache.keys)
        if (key.id != 0 && key.bytes > kKeepRecord)
            FreeSlot(key);
    if (connection.cache.record.capacity() > kKeepRecord)
        std::string().swap(connection.cache.record);
}

LONG CheckCache()
{
    Connection &connection = State().connection;
    ValueCache &cache = connection.cache;
    if (cache.checked)
        return ERROR_SUCCESS;
    /* What is kept from an earlier transaction stays good only while no other
     * connection has committed since. */
    sqlite3_stmt *statement = connection.statements[kDataVersion];
    int rc = sqlite3_step(statement);
    sqlite3_int64 version = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_reset(statement);
    if (rc != SQLITE_ROW)
        return StatementFailed(rc);
    if (version != cache.version) {
        DropValueCache(connection);
        cache.version = version;
    }
    cache.checked = true;
    return ERROR_SUCCESS;
}

bool ReadWalHeader(Connection &connection, uint32_t *words)
{
    if (connection.db == nullptr || connection.readOnly)
        return false;
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(connection.db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr)
        return false;
    /* The region as SQLite mapped it (32 KiB pages), never made here. */
    void volatile *region = nullptr;
    if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || region == nullptr)
        return false;
    /* The header's layout (SQLite's documented WAL-index format): iVersion,
     * unused, iChange (counts the commits), isInit, bigEndCksum, szPage,
     * mxFrame (the last valid frame), nPage, aFrameCksum[2], aSalt[2] (new at
     * each restart of the log), aCksum[2]; native byte order. */
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const volatile uint32_t *header = static_cast<const volatile uint32_t *>(region);
    words[0] = header[2];
    words[1] = header[4];
    words[2] = header[6];
    words[3] = header[8];
    words[4] = header[9];
    std::atomic_thread_fence(std::memory_order_seq_cst);
    /* A commit writes the header's second copy (12 words further) first and
     * the first copy after it; a writer killed between the two leaves them
     * different, and the next reader rebuilds the header from the log. Until
     * the copies agree the header tells nothing. */
    const int kCopy = 12;
    return header[kCopy + 2] == words[0] && header[kCopy + 4] == words[1] && header[kCopy + 6] == words[2] &&
           header[kCopy + 8] == words[3] && header[kCopy + 9] == words[4];
}

void MarkStore(StoreMark *mark)
{
    ThreadState &state = State();
    Connection &connection = state.connection;
    mark->opens = connection.opens;
    mark->writes = connection.writes;
    mark->version = connection.cache.version;
    /* Only the data version of an open transaction that compared it names the
     * state that was read. */
    mark->valid = state.transaction && connection.db != nullptr && connection.cache.checked;
    mark->walValid = mark->valid && connection.cache.walAtBeginValid;
    memcpy(mark->wal, connection.cache.walAtBegin, sizeof mark->wal);
}

bool StoreChanged(const StoreMark &mark)
{
    ThreadState &state = State();
    Connection &connection = state.connection;
    if (!mark.valid || connection.db == nullptr || mark.opens != connection.opens || mark.writes != connection.writes)
        return true;
    /* This connection's own writes are counted. Every other connection's commit
     * changes the log's header: one read before the marked transaction's
     * snapshot that still holds shows that none came since (a commit made
     * between that read and the snapshot counts as a change too). */
    if (mark.walValid) {
        uint32_t now[kWalHeaderWords];
        return !ReadWalHeader(connection, now) || memcmp(now, mark.wal, sizeof now) != 0;
    }
    /* Otherwise the data version tells. Inside a transaction (a group the
     * caller left open) the version read is that of its state. */
    if (state.transaction)
        return !connection.cache.checked || connection.cache.version != mark.version;
    sqlite3_stmt *statement = connection.statements[kDataVersion];
    int rc = sqlite3_step(statement);
    sqlite3_int64 version = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_reset(statement);
    return rc != SQLITE_ROW || version != mark.version;
}

/* The slot of the listing of key id, through the index of the slots by id;
 * nullptr when none is found there (a listing whose index entry another took
 * is not found, and the key is listed again). */
static const ValueCache::ListedKey *ListedSlot(const ValueCache &cache, sqlite3_int64 id)
{
    unsigned at = cache.listedIndex[(size_t)id % ValueCache::kListedIndex];
    if (at == 0 || cache.listed[at - 1].id != id)
        return nullptr;
    return &cache.listed[at - 1];
}

std::string &ChildProbe(sqlite3_int64 parent, const std::string &uname)
{
    std::string &probe = State().connection.cache.probe;
    probe.assign(reinterpret_cast<const char *>(&parent), sizeof parent);
    probe.append(uname);
    return probe;
}

bool FindChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 *id)
{
    ValueCache &cache = State().connection.cache;
    if (cache.enumChild != 0 && cache.enumParent == parent && cache.enumUname == uname) {
        *id = cache.enumChild;
        return true;
    }
    if (!cache.children.empty()) {
        auto found = cache.children.find(ChildProbe(parent, uname));
        if (found != cache.children.end()) {
            *id = found->second;
            return true;
        }
    }
    return false;
}

void NoteChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 id)
{
    /* A walk over many keys (an enumeration) notes the first ones only: the
     * keys above them, noted first, are what later walks look up again. */
    ValueCache &cache = State().connection.cache;
    try {
        if (cache.children.size() >= ValueCache::kMaxChildren)
            return;
        cache.children.emplace(ChildProbe(parent, uname), id);
    } catch (...) {
        cache.children.clear();
    }
}

ListedChild FindListedChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 *id)
{
    const ValueCache &cache = State().connection.cache;
    if (parent == 0)
        return kNotListed;
    const ValueCache::ListedKey *slot = ListedSlot(cache, parent);
    if (slot == nullptr)
        return kNotListed;
    for (size_t i = 0; i < slot->count; i++) {
        if (slot->childUname[i] == uname) {
            *id = slot->childId[i];
            return kListedFound;
        }
    }
    return kListedAbsent;
}

void ForgetListed(sqlite3_int64 id)
{
    ValueCache &cache = State().connection.cache;
    for (ValueCache::ListedKey &slot : cache.listed)
        if (id == 0 || slot.id == id)
            slot.id = 0;
    if (id == 0 || cache.aheadParent == id)
        cache.aheadParent = 0;
}

LONG ListChildren(sqlite3_int64 parent)
{
    static_assert(ValueCache::kMaxListed == 4, "kChildList asks for one subkey more");
    Connection &connection = State().connection;
    ValueCache &cache = connection.cache;
    /* Only a key not listed yet is listed (FindListedChild said so). */
    ValueCache::ListedKey &slot = cache.listed[cache.listedNext];
    slot.id = 0;
    slot.count = 0;
    sqlite3_stmt *statement = connection.statements[kChildList];
    sqlite3_bind_int64(statement, 1, parent);
    int rc;
    size_t count = 0;
    bool complete = true;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (count == ValueCache::kMaxListed) {
            complete = false;
            break;
        }
        const unsigned char *text = sqlite3_column_text(statement, 0);
        if (text == nullptr) {
            complete = false;
            break;
        }
        try {
            slot.childUname[count].assign(reinterpret_cast<const char *>(text),
                                          (size_t)sqlite3_column_bytes(statement, 0));
        } catch (...) {
            complete = false;
            break;
        }
        sqlite3_int64 child = sqlite3_column_int64(statement, 1);
        slot.childId[count++] = child;
        /* Subkeys listed are mostly opened and read next. */
        PrefetchValues(child, sqlite3_column_blob(statement, 2), (size_t)sqlite3_column_bytes(statement, 2));
    }
    CountEnumerationSteps(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return StatementFailed(rc);
    if (complete) {
        /* The key itself is the subkey the last step answered: a walk that
         * comes back to it (a caller's callback looking below its event)
         * finds it without a look-up. */
        if (cache.enumChild == parent)
            NoteChild(cache.enumParent, cache.enumUname, parent);
        slot.id = parent;
        slot.count = count;
        cache.listedIndex[(size_t)parent % ValueCache::kListedIndex] = (unsigned char)(cache.listedNext + 1);
        cache.listedNext = (cache.listedNext + 1) % ValueCache::kListedKeys;
    }
    return ERROR_SUCCESS;
}

void NoteEnumeratedChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 id)
{
    ValueCache &cache = State().connection.cache;
    try {
        cache.enumUname.assign(uname);
        cache.enumParent = parent;
        cache.enumChild = id;
    } catch (...) {
        cache.enumChild = 0;
    }
}

void CacheTransactionOpened(Connection &connection)
{
    connection.cache.checked = false;
    /* Subkeys are noted up to kMaxChildren; a full map starts again, so that
     * the keys walked now (the ones above an enumeration's events first) are
     * the ones kept. */
    if (connection.cache.children.size() >= ValueCache::kMaxChildren) {
        std::unordered_map<std::string, sqlite3_int64> &children = connection.cache.children;
        if (children.bucket_count() > 256)
            std::unordered_map<std::string, sqlite3_int64>().swap(children);
        else
            children.clear();
    }
}

void ForgetChildren()
{
    State().connection.cache.enumChild = 0;
    State().connection.cache.madeEmpty = 0;
    State().connection.cache.madeLast = 0;
    ForgetListed(0);
    /* clear() would keep (and sweep) every bucket of a map that once was big. */
    std::unordered_map<std::string, sqlite3_int64> &children = State().connection.cache.children;
    if (children.bucket_count() > 256)
        std::unordered_map<std::string, sqlite3_int64>().swap(children);
    else if (!children.empty())
        children.clear();
}

LONG KeyValuesSlow(sqlite3_int64 id, bool countSteps, CachedKey **out)
{
    ThreadState &state = State();
    Connection &connection = state.connection;
    ValueCache &cache = connection.cache;
    LONG checked = CheckCache();
    if (checked != ERROR_SUCCESS)
        return checked;
    cache.clock++;
    /* Most operations read the key the one before read. */
    if (cache.last != nullptr && cache.last->id == id) {
        cache.last->used = cache.clock;
        *out = cache.last;
        return ERROR_SUCCESS;
    }
    CachedKey *slot = nullptr;
    for (CachedKey &key : cache.keys) {
        if (key.id == id) {
            key.used = cache.clock;
            cache.last = &key;
            *out = &key;
            return ERROR_SUCCESS;
        }
        if (slot == nullptr || (slot->id != 0 && (key.id == 0 || key.used < slot->used)))
            slot = &key;
    }
    if (slot->dirty) {
        LONG status = StoreKey(connection, *slot);
        if (status != ERROR_SUCCESS)
            return status;
    }
    FreeSlot(*slot, true);
    if (id == cache.madeEmpty) {
        /* A key just made has no values: nothing to read. */
        cache.madeEmpty = 0;
        slot->bytes = 0;
        slot->values.clear();
        slot->id = id;
        slot->used = cache.clock;
        cache.last = slot;
        *out = slot;
        return ERROR_SUCCESS;
    }
    sqlite3_stmt *statement = connection.statements[kValuesLoad];
    sqlite3_bind_int64(statement, 1, id);
    int rc = sqlite3_step(statement);
    LONG status = ERROR_SUCCESS;
    if (rc == SQLITE_ROW) {
        const void *record = sqlite3_column_blob(statement, 0);
        size_t size = (size_t)sqlite3_column_bytes(statement, 0);
        try {
            status = DecodeValues(static_cast<const unsigned char *>(record), record ? size : 0, *slot);
        } catch (...) {
            status = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    if (countSteps)
        CountEnumerationSteps(statement);
    sqlite3_reset(statement);
    if (rc == SQLITE_DONE)
        return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW)
        return StatementFailed(rc);
    if (status != ERROR_SUCCESS) {
        FreeSlot(*slot);
        if (status == ERROR_BADDB)
            NoteDamagedRecord();
        return status;
    }
    slot->id = id;
    slot->used = cache.clock;
    cache.last = slot;
    *out = slot;
    return ERROR_SUCCESS;
}

void PrefetchValues(sqlite3_int64 id, const void *record, size_t size)
{
    Connection &connection = State().connection;
    ValueCache &cache = connection.cache;
    if (!cache.checked)
        return;
    if (cache.madeEmpty == id)
        cache.madeEmpty = 0;
    CachedKey *slot = nullptr;
    for (CachedKey &key : cache.keys) {
        if (key.id == id)
            return;
        if (slot == nullptr || (slot->id != 0 && (key.id == 0 || key.used < slot->used)))
            slot = &key;
    }
    if (slot->id != 0) {
        CachedKey *shaped = SlotOfShape(cache, record, size);
        if (shaped != nullptr)
            slot = shaped;
    }
    /* A changed key is not written back for a read that may never come. */
    if (slot->dirty || size > kKeepRecord)
        return;
    FreeSlot(*slot, true);
    try {
        if (DecodeValues(static_cast<const unsigned char *>(record), record ? size : 0, *slot) != ERROR_SUCCESS) {
            FreeSlot(*slot);
            return;
        }
    } catch (...) {
        FreeSlot(*slot);
        return;
    }
    cache.clock++;
    slot->id = id;
    slot->used = cache.clock;
}

long FindValue(CachedKey &key, const char *uname, size_t length, uint32_t hash)
{
    /* Compared by hash, a key's few values are found faster in order than
     * through a map (which would be built for every key read). */
    const size_t kLinear = 64;
    size_t count = key.values.size();
    if (count > kLinear && !key.indexed) {
        try {
            key.index.clear();
            for (size_t i = 0; i < count; i++)
                key.index.emplace(key.values[i].uname, i);
            key.indexed = true;
        } catch (...) {
            key.index.clear();
        }
    }
    if (count > kLinear && key.indexed) {
        try {
            auto found = key.index.find(std::string(uname, length));
            return found == key.index.end() ? -1 : (long)found->second;
        } catch (...) {
            /* searched in order below */
        }
    }
    /* Values are mostly read in the order they are stored: the search starts
     * after the one found last. */
    size_t start = key.next < count ? key.next : 0;
    for (size_t n = 0, i = start; n < count; n++, i = i + 1 < count ? i + 1 : 0) {
        const RecordValue &value = key.values[i];
        if (value.hash == hash && value.uname.size() == length && memcmp(value.uname.data(), uname, length) == 0) {
            key.next = i + 1;
            return (long)i;
        }
    }
    return -1;
}

long NextValueNamed(CachedKey &key, const char *name, size_t length)
{
    size_t count = key.values.size();
    if (count == 0)
        return -1;
    size_t at = key.next < count ? key.next : 0;
    const RecordValue &value = key.values[at];
    if (value.uname.size() != length || !FoldsTo(name, value.uname.data(), length))
        return -1;
    key.next = at + 1;
    return (long)at;
}

LONG SetValue(CachedKey &key, const std::string &name, const std::string &uname, DWORD type, const std::string &data)
{
    /* The records a step read ahead may hold this key's values as they were. */
    State().connection.cache.aheadParent = 0;
    uint32_t hash = NameHash(uname.data(), uname.size());
    long at = FindValue(key, uname, hash);
    size_t bytes = key.bytes + data.size();
    if (at >= 0)
        bytes -= key.values[(size_t)at].data.size();
    else
        bytes += kRecordHeader + name.size();
    int limit = sqlite3_limit(State().connection.db, SQLITE_LIMIT_LENGTH, -1);
    if (limit > 0 && bytes > (size_t)limit)
        return ERROR_NOT_ENOUGH_MEMORY;
    try {
        if (at >= 0) {
            RecordValue &value = key.values[(size_t)at];
            value.data.assign(data);
            value.type = type;
        } else {
            key.values.push_back(RecordValue{name, uname, hash, type, data});
        }
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY; /* the key is as it was */
    }
    key.bytes = bytes;
    key.dirty = true;
    if (at < 0 && key.indexed) {
        try {
            key.index.emplace(uname, key.values.size() - 1);
        } catch (...) {
            key.index.clear();
            key.indexed = false;
        }
    }
    return ERROR_SUCCESS;
}

void RemoveValue(CachedKey &key, size_t at)
{
    State().connection.cache.aheadParent = 0;
    const RecordValue &value = key.values[at];
    key.bytes -= kRecordHeader + value.name.size() + value.data.size();
    key.values.erase(key.values.begin() + (long)at);
    key.indexed = false;
    key.index.clear();
    key.dirty = true;
}

LONG StoreChangedKeys()
{
    Connection &connection = State().connection;
    for (CachedKey &key : connection.cache.keys) {
        if (key.id == 0 || !key.dirty)
            continue;
        LONG status = StoreKey(connection, key);
        if (status != ERROR_SUCCESS)
            return status;
    }
    return ERROR_SUCCESS;
}

void DropValueCache(Connection &connection)
{
    connection.cache.enumChild = 0;
    connection.cache.madeEmpty = 0;
    connection.cache.madeLast = 0;
    connection.cache.aheadParent = 0;
    for (ValueCache::ListedKey &slot : connection.cache.listed)
        slot.id = 0;
    for (CachedKey &key : connection.cache.keys)
        FreeSlot(key);
    ForgetKnownKeys(connection);
    std::unordered_map<std::string, sqlite3_int64> &children = connection.cache.children;
    if (children.bucket_count() > 256)
        std::unordered_map<std::string, sqlite3_int64>().swap(children);
    else if (!children.empty())
        children.clear();
}

} // namespace ksreg
