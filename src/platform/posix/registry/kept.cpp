/* kept.cpp - records kept between calls (PlatformKeepRecord,
 * PlatformRecallRecord): each thread keeps the records its read-only calls read
 * whole, by their names, for as long as the store's change mark shows that
 * nobody has written to the store since; the first change drops them all. */
#include "platform.h"

#include "cache.h"
#include "connection.h"
#include "name.h"
#include "seam.h"
#include "state.h"
#include "runtime_internal.h"

#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace ksreg {

namespace {

/* One record: its image (string fields NULL) and its strings. */
struct KeptRecord {
    std::string image;
    std::vector<std::string> strings;
    std::vector<bool> present;
};

/* The records one thread keeps, and the state of the store they were read in. */
struct KeptRecords {
    static const size_t kMaxRecords = 256;
    static const size_t kMaxBytes = 1 << 20;
    std::unordered_map<std::string, KeptRecord> records;
    size_t bytes = 0;
    StoreMark mark{};
    UINT codePage = 0;
    std::string probe; /* the names of a look-up */
    std::string copy;  /* the caller's record, copied before anything else */
};

thread_local KeptRecords keptRecords;
thread_local KeptRecords *keptAddress = nullptr;

KeptRecords &Kept()
{
    return ThreadLocalAt(keptAddress, []() -> KeptRecords & { return keptRecords; });
}

void DropAll(KeptRecords &kept)
{
    if (kept.records.bucket_count() > 64)
        std::unordered_map<std::string, KeptRecord>().swap(kept.records);
    else
        kept.records.clear();
    kept.bytes = 0;
}

bool SameMark(const StoreMark &a, const StoreMark &b)
{
    return a.opens == b.opens && a.writes == b.writes && a.version == b.version && a.valid == b.valid &&
           a.walValid == b.walValid && memcmp(a.wal, b.wal, sizeof a.wal) == 0;
}

/* A test that plans a failure or counts calls sees every read made. */
bool SeamsPlanned()
{
    return anyPlan.load(std::memory_order_acquire) || SeamAllocationPlanned();
}

/* The key of a record: its size, then both names folded as key names are, each
 * with its length. */
void FormProbe(std::string &probe, LPCSTR first, LPCSTR second, DWORD size)
{
    size_t firstLength = strlen(first), secondLength = strlen(second);
    probe.resize(sizeof size + 2 * sizeof(size_t) + firstLength + secondLength);
    char *at = probe.data();
    memcpy(at, &size, sizeof size);
    at += sizeof size;
    memcpy(at, &firstLength, sizeof firstLength);
    at += sizeof firstLength;
    FoldAndHash(first, firstLength, at);
    at += firstLength;
    memcpy(at, &secondLength, sizeof secondLength);
    at += sizeof secondLength;
    FoldAndHash(second, secondLength, at);
}

} // namespace

} // namespace ksreg

using namespace ksreg;

extern "C" void PlatformKeepRecord(LPCSTR first, LPCSTR second, const void *record, DWORD size, const DWORD *offsets,
                                   DWORD count)
{
    ThreadState &state = State();
    Connection &connection = state.connection;
    /* Only a read that stands for the committed store: inside a reading
     * transaction that wrote nothing, whose start the log's header marks, with
     * no damage met. */
    if (SeamsPlanned() || !state.transaction || connection.db == nullptr || CacheWrites(connection) ||
        state.damage != ERROR_SUCCESS || !connection.cache.checked || !connection.cache.walAtBeginValid)
        return;
    KeptRecords &kept = Kept();
    StoreMark mark{};
    MarkStore(&mark);
    if (!mark.walValid)
        return;
    try {
        /* The caller's names and record are copied into the thread's own
         * memory first: a fault in reading them leaves no object behind. */
        FormProbe(kept.probe, first, second, size);
        kept.copy.assign(static_cast<const char *>(record), size);
        UINT codePage = GetACP();
        if (!SameMark(mark, kept.mark) || codePage != kept.codePage) {
            DropAll(kept);
            kept.mark = mark;
            kept.codePage = codePage;
        }
        KeptRecord entry;
        entry.image = kept.copy;
        entry.strings.resize(count);
        entry.present.resize(count);
        size_t bytes = size;
        for (DWORD i = 0; i < count; i++) {
            LPSTR text;
            memcpy(&text, entry.image.data() + offsets[i], sizeof text);
            LPSTR none = nullptr;
            memcpy(entry.image.data() + offsets[i], &none, sizeof none);
            if (text != nullptr) {
                entry.strings[i].assign(text);
                entry.present[i] = true;
                bytes += entry.strings[i].size();
            }
        }
        auto found = kept.records.find(kept.probe);
        if (found != kept.records.end()) {
            kept.bytes -= found->second.image.size();
            for (const std::string &text : found->second.strings)
                kept.bytes -= text.size();
            kept.records.erase(found);
        }
        if (bytes > KeptRecords::kMaxBytes)
            return;
        if (kept.records.size() >= KeptRecords::kMaxRecords || kept.bytes + bytes > KeptRecords::kMaxBytes)
            DropAll(kept);
        kept.records.emplace(kept.probe, std::move(entry));
        kept.bytes += bytes;
    } catch (...) {
        DropAll(kept);
    }
}

extern "C" const void *PlatformRecallRecord(LPCSTR first, LPCSTR second, DWORD size, const DWORD *offsets,
                                            LPCSTR *strings, DWORD count)
{
    KeptRecords &kept = Kept();
    if (kept.records.empty())
        return nullptr;
    ThreadState &state = State();
    /* Inside a transaction the call reads the state it holds (a group's own
     * writes included). */
    if (state.transaction || SeamsPlanned())
        return nullptr;
    /* The store the next operation would use: a changed path or a replaced file
     * opens the connection again, which changes the mark. */
    if (ConnectToStore(state.connection) != ERROR_SUCCESS || StoreChanged(kept.mark) || GetACP() != kept.codePage) {
        DropAll(kept);
        return nullptr;
    }
    try {
        FormProbe(kept.probe, first, second, size);
    } catch (...) {
        return nullptr;
    }
    auto found = kept.records.find(kept.probe);
    if (found == kept.records.end() || found->second.strings.size() != count)
        return nullptr;
    const KeptRecord &entry = found->second;
    for (DWORD i = 0; i < count; i++)
        strings[i] = entry.present[i] ? entry.strings[i].c_str() : nullptr;
    (void)offsets;
    return entry.image.data();
}
