/* record.cpp - encoding and decoding of a key's record of values (record.h). */
#include "record.h"

#include <string.h>

#include "name.h"

namespace ksreg {

namespace {

void PutNumber(std::string &out, uint32_t n)
{
    const char bytes[4] = {(char)(n & 0xff), (char)((n >> 8) & 0xff), (char)((n >> 16) & 0xff),
                           (char)((n >> 24) & 0xff)};
    out.append(bytes, 4);
}

uint32_t GetNumber(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Sets text to length bytes: the source never lies inside text, so the
 * overlap checks of assign are not needed (a buffer big enough is kept). */
inline void PutBytes(std::string &text, const char *bytes, size_t length)
{
    text.clear();
    text.append(bytes, length);
}

} // namespace

void AppendRecordEntry(std::string &out, const char *name, size_t nameLength, DWORD type, const void *data,
                       size_t dataLength)
{
    PutNumber(out, (uint32_t)nameLength);
    PutNumber(out, type);
    PutNumber(out, (uint32_t)dataLength);
    out.append(name, nameLength);
    if (dataLength)
        out.append(static_cast<const char *>(data), dataLength);
}

void EncodeRecord(const std::vector<RecordValue> &values, std::string &record)
{
    for (const RecordValue &value : values)
        AppendRecordEntry(record, value.name.data(), value.name.size(), value.type, value.data.data(),
                          value.data.size());
}

bool DecodeRecord(const unsigned char *p, size_t size, std::vector<RecordValue> &values)
{
    size_t at = 0, n = 0;
    while (at < size) {
        if (size - at < kRecordHeader) {
            values.resize(n);
            return false;
        }
        size_t nameLength = GetNumber(p + at), dataLength = GetNumber(p + at + 8);
        DWORD type = GetNumber(p + at + 4);
        at += kRecordHeader;
        if (nameLength > size - at || dataLength > size - at - nameLength) {
            values.resize(n);
            return false;
        }
        if (n == values.size())
            values.emplace_back();
        RecordValue &value = values[n++];
        const char *name = reinterpret_cast<const char *>(p + at);
        /* Records of one shape are mostly decoded into the same memory one
         * after another: a name the value there holds already keeps its fold
         * and hash. */
        if (nameLength == 0 || value.name.size() != nameLength || memcmp(value.name.data(), name, nameLength) != 0) {
            PutBytes(value.name, name, nameLength);
            value.uname.resize(nameLength);
            value.hash = FoldAndHash(name, nameLength, value.uname.data());
        }
        value.type = type;
        PutBytes(value.data, name + nameLength, dataLength);
        at += nameLength + dataLength;
    }
    values.resize(n);
    return true;
}

} // namespace ksreg
