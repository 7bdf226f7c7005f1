/* kosched_status.h - the names and meanings of the statuses that KoSched's
 * functions return, for programs that report them: one table for the
 * command line, the host agent and the language bindings.
 *
 * KsStatusName gives the Windows name of a status ("ERROR_FILE_NOT_FOUND",
 * "EXCEPTION_ACCESS_VIOLATION"; "C++ exception" for KOSCHED_EXCEPTION_CPP),
 * KsStatusMeaning what it means here, in a few lower-case words ("not found").
 * Both return NULL for a status that is not in the table. The strings are the
 * library's and live as long as it is loaded.
 *
 * An extension of libkosched.so; KoSched.dll exports only the functions of
 * KoSched.h. */
#ifndef KOSCHED_STATUS_H
#define KOSCHED_STATUS_H

#include "kosched_types.h"
#ifdef KOSCHED_NO_WIN32_NAMES
#include "kosched_names_push.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

KOSCHED_API LPCSTR KsStatusName(DWORD status);
KOSCHED_API LPCSTR KsStatusMeaning(DWORD status);

#ifdef __cplusplus
}
#endif

#ifdef KOSCHED_NO_WIN32_NAMES
#include "kosched_names_pop.h"
#endif

#endif /* KOSCHED_STATUS_H */
