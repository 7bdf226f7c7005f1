/* name.h - the fold of key and value names to upper case (ASCII letters only)
 * and the hash that is compared before two folded names are. Pure code. */
#ifndef KOSCHED_REGISTRY_NAME_H
#define KOSCHED_REGISTRY_NAME_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ksreg {

/* Folds eight bytes at once: each of 'a' to 'z' to upper case, every other
 * byte as it is. */
inline uint64_t FoldWord(uint64_t word)
{
    const uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    uint64_t low7 = word & ~high;
    uint64_t fromA = low7 + ones * (0x80 - 'a');     /* high bit: byte >= 'a' */
    uint64_t pastZ = low7 + ones * (0x80 - 'z' - 1); /* high bit: byte > 'z' */
    uint64_t lower = fromA & ~pastZ & ~word & high;
    return word ^ (lower >> 2);
}

/* Folds length bytes of text into out (ASCII letters to upper case) and
 * returns the hash of the folded bytes, which is compared before the names. */
inline uint32_t FoldAndHash(const char *text, size_t length, char *out)
{
    uint64_t hash = 0x9e3779b97f4a7c15ull ^ length;
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        memcpy(&word, text + at, 8);
        word = FoldWord(word);
        memcpy(out + at, &word, 8);
        hash = (hash ^ word) * 0xff51afd7ed558ccdull;
        hash ^= hash >> 29;
    }
    if (at < length) {
        uint64_t word = 0;
        memcpy(&word, text + at, length - at);
        word = FoldWord(word);
        memcpy(out + at, &word, length - at);
        hash = (hash ^ word) * 0xff51afd7ed558ccdull;
        hash ^= hash >> 29;
    }
    return (uint32_t)(hash ^ (hash >> 32));
}

/* The hash of a folded value name. */
inline uint32_t NameHash(const char *folded, size_t length)
{
    uint64_t hash = 0x9e3779b97f4a7c15ull ^ length;
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        memcpy(&word, folded + at, 8);
        hash = (hash ^ word) * 0xff51afd7ed558ccdull;
        hash ^= hash >> 29;
    }
    if (at < length) {
        uint64_t word = 0;
        memcpy(&word, folded + at, length - at);
        hash = (hash ^ word) * 0xff51afd7ed558ccdull;
        hash ^= hash >> 29;
    }
    return (uint32_t)(hash ^ (hash >> 32));
}

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_NAME_H */
