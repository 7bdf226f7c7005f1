// status.h - how a kosched command fails: its exit codes, the failure that
// ends it, and the texts of the statuses it reports.
#pragma once

#include <stdexcept>
#include <string>

namespace ks {

// Exit codes of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // an operation failed (a library or registry status, a file)
constexpr int kExitUsage = 2;  // the command line is wrong (unknown option, value out of range)

// A failure that ends the command: its message goes to standard error.
struct Failure : std::runtime_error {
    Failure(int code, const std::string &message) : std::runtime_error(message), exitCode(code) {}
    int exitCode;
};
[[noreturn]] void Usage(const std::string &message);
[[noreturn]] void Fail(const std::string &message);

// "status 2 (ERROR_FILE_NOT_FOUND: not found)".
std::string StatusText(unsigned long status);
// Fails with "<what>: status ..." and a hint for the common statuses; a store
// that cannot be opened names the store file.
[[noreturn]] void FailStatus(const std::string &what, unsigned long status, const std::string &notFoundHint = "");
// Fails unless status is 0.
void Check(const std::string &what, unsigned long status, const std::string &notFoundHint = "");
// Fails when the store file that calls would use does not exist, naming it:
// only a command that may write to an empty store (app create, import)
// creates one.
void RequireStore();
// Fails when writing standard output failed (a full disk, a closed pipe...):
// output that was lost is an error, never a success.
void CheckOutput();

} // namespace ks
