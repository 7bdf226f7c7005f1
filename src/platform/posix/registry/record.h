/* record.h - a key's values as one record, the form the store keeps them in: for
 * each value, in the order they were first created (a replaced value keeps its
 * place), a header of three 32-bit little-endian numbers (name length, type,
 * data length), then the name as created and the exact data bytes. Pure code:
 * no store, no SQLite. */
#ifndef KOSCHED_REGISTRY_RECORD_H
#define KOSCHED_REGISTRY_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kosched_types.h"

namespace ksreg {

/* The bytes of a value's header in a record: name length, type, data length. */
const size_t kRecordHeader = 12;

/* One value of a key, as the key's record holds it. */
struct RecordValue {
    std::string name;  /* as first created (case preserved) */
    std::string uname; /* folded to upper case (ASCII) */
    uint32_t hash = 0; /* NameHash of uname */
    DWORD type = 0;
    std::string data; /* the exact bytes */
};

/* Appends one value's entry to a record. May throw std::bad_alloc. */
void AppendRecordEntry(std::string &record, const char *name, size_t nameLength, DWORD type, const void *data,
                       size_t dataLength);

/* Appends the record of values, in their order, to record. May throw
 * std::bad_alloc. */
void EncodeRecord(const std::vector<RecordValue> &values, std::string &record);

/* Reads a record of size bytes into values (reusing their memory: the strings
 * keep their buffers), with each name's fold and hash. false when the record
 * does not parse (a damaged store): values then hold what came before the
 * fault. May throw std::bad_alloc. */
bool DecodeRecord(const unsigned char *record, size_t size, std::vector<RecordValue> &values);

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_RECORD_H */
