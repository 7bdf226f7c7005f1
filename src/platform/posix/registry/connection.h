/* connection.h - each thread's SQLite connection to the store file, its
 * prepared statements and the mapping of SQLite's results to registry
 * statuses (connection.cpp). */
#ifndef KOSCHED_REGISTRY_CONNECTION_H
#define KOSCHED_REGISTRY_CONNECTION_H

#include <sqlite3.h>

#include <string>

#include "kosched_types.h"
#include "state.h"

namespace ksreg {

/* The longest a connection waits for a lock another one holds. */
const int kBusyTimeoutMs = 10000;
/* The most memory a connection's page cache holds, in KiB: the pages of an
 * enumeration of several thousand events, so that walking them again reads
 * none from the file. It grows only as pages are read. */
const int kPageCacheKiB = 16384;

/* Maps an SQLite result code to a registry status. */
LONG MapResult(int rc, sqlite3 *db);
/* Runs a fixed statement (no arguments) to its end; *text receives the first
 * column of its first row when asked, *number too. */
int RunFixed(sqlite3 *db, const char *sql, std::string *text = nullptr, sqlite3_int64 *number = nullptr);
/* The connection to the store file calls use (ResolveStorePath), (re)opened
 * when the path or the file changed. */
LONG ConnectToStore(Connection &connection);
/* Resets the statements still running. */
void ResetStatements(Connection &connection);
/* Runs one of the fixed transaction statements. */
int RunControl(Connection &connection, Statement which);
/* A ready statement of this thread's connection (reset, bindings kept). */
sqlite3_stmt *Prepared(Statement which);
/* Closes this thread's connection (when it belongs to this process). */
void CloseConnection(Connection &connection);
/* Test support: the SQLite VM steps run by the enumeration statements on this
 * thread so far. */
unsigned long long EnumerationSteps();
/* Adds the VM steps statement ran to this thread's enumeration steps (and
 * starts its count again). */
inline void CountEnumerationSteps(sqlite3_stmt *statement)
{
    State().enumSteps += (unsigned long long)sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 1);
}

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_CONNECTION_H */
