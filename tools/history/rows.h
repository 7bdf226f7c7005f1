// rows.h - a row of the run history in SQLite, as both the agent's writer
// (host/history.cpp) and the tools' reading (read.cpp) bind and read it.
#pragma once

#include <string>

#include <sqlite3.h>

#include "history/history.h"

namespace ks::host {

// Binds a string as text (SQLite keeps its own copy); reads a text column
// ("" for NULL); reads a row of the columns id, app, event, action, trigger,
// due, start, end, exit_code, signal, result, output and deleted, in that
// order (the process and boot columns are the agent's to read).
void Bind(sqlite3_stmt *s, int i, const std::string &v);
std::string Column(sqlite3_stmt *s, int i);
RunRecord ReadRow(sqlite3_stmt *s);

} // namespace ks::host
