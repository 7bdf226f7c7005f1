// transfer.h - what export, import and edit share: their options, the key
// they start at, reading a file whole, and the report of what an export left out.
#pragma once

#include <string>
#include <vector>

#include "commands/plan.h"

namespace ks {

struct TransferFields {
    std::string app, event; // export --app/--event, edit APP
    int format = 4;         // export --format
    bool replace = false;   // import --replace
    bool dryRun = false;    // import and edit --dry-run
};

// The key an export or an edit starts at (below HKEY_LOCAL_MACHINE): the
// settings root, an application's key or an event's key; the names are
// checked as key names.
std::string ScopePath(const std::string &app, const std::string &event);
// Fails when the application or event of a scope that was not found does not exist.
void RequireScope(const std::string &app, const std::string &event, const ExportTree &tree);
// Lists on standard error what could not be written and fails, saying `rest`;
// nothing when leftOut is empty.
void ReportLeftOut(const std::string &command, const std::vector<std::string> &leftOut, const std::string &rest);
// The bytes of a file; fails naming the command when it cannot be read or
// when it changed while it was read.
std::string ReadWholeFile(const std::string &file, const char *command);

int CmdEdit(const std::string &app, bool refresh, const TransferFields &f);

} // namespace ks
