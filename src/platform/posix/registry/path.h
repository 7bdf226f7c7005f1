/* path.h - a caller's key path, copied and split into its components and
 * walked from a key, and the per-thread copies of caller data (path.cpp). */
#ifndef KOSCHED_REGISTRY_PATH_H
#define KOSCHED_REGISTRY_PATH_H

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kosched_types.h"

namespace ksreg {

/* One component of a path: where it starts in the path, and its length. */
struct Part {
    size_t offset;
    size_t length;
};

/* Caller data copied by a registry function, per thread and reused. */
struct Scratch {
    std::string path;        /* the caller's path */
    std::vector<Part> parts; /* its non-empty components */
    std::string fold;        /* a name folded to upper case */
    uint32_t foldHash = 0;   /* NameHash of a value name's fold */
    std::string name;        /* the caller's value name */
    std::string data;        /* value bytes in or out */
    std::string outName;     /* a name to hand out */
    std::string cursor;      /* a copy of a handle's key cursor */
    /* A value name to look up, folded into the first queryLength bytes of a
     * buffer that only grows (its hash in foldHash). */
    std::string query;
    size_t queryLength = 0;
};

/* Copies and splits a caller path into s.path and s.parts. */
LONG CopyPath(LPCSTR path, Scratch &s);
/* Follows the components of s from key from to *result; with create, makes the
 * missing ones. Inside a transaction. */
LONG Walk(Scratch &s, sqlite3_int64 from, bool create, sqlite3_int64 *result);

/* Binds length bytes of text (no terminator needed) to a statement. */
inline void BindText(sqlite3_stmt *statement, int index, const char *text, size_t length)
{
    sqlite3_bind_text(statement, index, length ? text : "", (int)length, SQLITE_STATIC);
}

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_PATH_H */
