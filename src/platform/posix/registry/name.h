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

/* The last rest (1 to 7) of length bytes of text as the word memcpy would make
 * of them, zero above: one load of the last eight bytes when there are eight,
 * so that no call to memcpy of a varying size is made. */
inline uint64_t TailWord(const char *text, size_t length, size_t rest)
{
    uint64_t word = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (length >= 8) {
        memcpy(&word, text + length - 8, 8);
        return word >> (8 * (8 - rest));
    }
    for (size_t i = rest; i-- > 0;)
        word = word << 8 | (unsigned char)text[length - rest + i];
#else
    memcpy(&word, text + length - rest, rest);
#endif
    return word;
}

inline uint64_t HashStep(uint64_t hash, uint64_t word)
{
    hash = (hash ^ word) * 0xff51afd7ed558ccdull;
    return hash ^ (hash >> 29);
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
        hash = HashStep(hash, word);
    }
    if (at < length) {
        size_t rest = length - at;
        if (length >= 8) {
            /* The last eight bytes again: those before the tail are folded
             * twice, to what they already are. */
            uint64_t last;
            memcpy(&last, text + length - 8, 8);
            last = FoldWord(last);
            memcpy(out + length - 8, &last, 8);
        } else {
            for (size_t i = 0; i < rest; i++) {
                char c = text[i];
                out[i] = (char)(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
            }
        }
        hash = HashStep(hash, FoldWord(TailWord(text, length, rest)));
    }
    return (uint32_t)(hash ^ (hash >> 32));
}

/* Whether length bytes of text fold to the length bytes of folded (a name
 * folded before): the comparison FoldAndHash and a compare of the folds make,
 * without writing the fold or hashing it. */
inline bool FoldsTo(const char *text, const char *folded, size_t length)
{
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word, want;
        memcpy(&word, text + at, 8);
        memcpy(&want, folded + at, 8);
        if (FoldWord(word) != want)
            return false;
    }
    if (at == length)
        return true;
    size_t rest = length - at;
    return FoldWord(TailWord(text, length, rest)) == TailWord(folded, length, rest);
}

/* The hash of a folded value name. */
inline uint32_t NameHash(const char *folded, size_t length)
{
    uint64_t hash = 0x9e3779b97f4a7c15ull ^ length;
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        memcpy(&word, folded + at, 8);
        hash = HashStep(hash, word);
    }
    if (at < length)
        hash = HashStep(hash, TailWord(folded, length, length - at));
    return (uint32_t)(hash ^ (hash >> 32));
}

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_NAME_H */
