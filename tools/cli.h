// cli.h - the pieces of the kosched command line: failures and status texts,
// the name tables and bit names, schedules in words, times, the .reg file
// reader and writer, and the commands themselves.
//
// The tool is a client of the library's public interface (KoSched.h) and of the
// registry functions of kosched_registry.h; it knows nothing of the library's
// insides.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KoSched.h"
#include "kosched_registry.h"

namespace CLI {
class App;
}

namespace ks {

// Exit codes of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // an operation failed (a library or registry status, a file)
constexpr int kExitUsage = 2; // the command line is wrong (unknown option, value out of range)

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
[[noreturn]] void FailStatus(const std::string &what, unsigned long status,
                             const std::string &notFoundHint = "");
// Fails unless status is 0.
void Check(const std::string &what, unsigned long status, const std::string &notFoundHint = "");

// --- names of enumerations and bits -------------------------------------------
extern const char *const kEventTypeNames[]; // "", "Public", "Private", "Security"
extern const char *const kScheduleTypeNames[]; // "", "Interval", ... "Never"
extern const char *const kUnitNames[]; // "", "Seconds", ... "Weeks"
extern const long kUnitSeconds[]; // 0, 1, 60, 3600, 86400, 604800

// "Public" (any case), "none" or a number in range; otherwise a usage failure
// naming the option and the allowed values.
DWORD ParseEventType(const std::string &option, const std::string &text);
DWORD ParseScheduleType(const std::string &option, const std::string &text);
DWORD ParseUnits(const std::string &option, const std::string &text);
// Comma-separated names ("Interval,PresetTime"), "all", "none", or a number
// whose bits are all known.
DWORD ParseAllowFlags(const std::string &option, const std::string &text);
DWORD ParseOptions(const std::string &option, const std::string &text);
std::vector<std::string> AllowNames(DWORD flags);
std::vector<std::string> OptionNames(DWORD options);
std::string EventTypeName(DWORD type); // "" for 0, "#7" for a number out of the table
std::string ScheduleTypeName(DWORD type);
std::string UnitName(DWORD units);
// Unsigned and signed 32-bit numbers, decimal or 0x hex; a usage failure when out of range.
DWORD ParseDword(const std::string &option, const std::string &text);
LONG ParseLong(const std::string &option, const std::string &text);

// --- schedules -------------------------------------------------------------
// "2h", "90 minutes", "1d": the units and value of a period. A period must be
// at least one unit and at most 2,147,483,647 seconds.
void ParsePeriod(const std::string &option, const std::string &text, DWORD *units, LONG *value);
// "2026-12-24T09:00", "2026-12-24 09:00:30", "2026-12-24": a valid local date and time.
SYSTEMTIME ParseDateTime(const std::string &option, const std::string &text);
// "every 2 hours", "at 2026-12-24 09:00, then every day", "at startup", ...
std::string ScheduleInWords(const KoSchedSchedule &schedule);
// "2 hours", "day" (for one), "" for no period.
std::string PeriodInWords(DWORD units, LONG value, bool countOne);

// --- times ---------------------------------------------------------------
bool IsZero(const SYSTEMTIME &t);
std::string FormatTime(const SYSTEMTIME &t); // "2026-12-24 09:00:00"; "" for all zero
std::string FormatIsoTime(const SYSTEMTIME &t); // "2026-12-24T09:00:00"; "" for all zero
// Seconds from now to a local time (negative when it passed); nullopt for all zero.
std::optional<long long> SecondsUntil(const SYSTEMTIME &t);
std::string FormatDuration(long long seconds); // "1h 59min", "2d 3h", "45s"

// --- .reg files ----------------------------------------------------------
// One change that a .reg file asks for, with the line it came from.
struct RegOp {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    int line;
    std::string path; // below HKEY_LOCAL_MACHINE
    std::string name; // value name ("" for the default value "@")
    DWORD type = REG_NONE;
    std::string data; // the value's exact bytes
};
struct RegParseError {
    int line;
    std::string message;
};
// Parses a whole .reg file (REGEDIT4, or "Windows Registry Editor Version
// 5.00" in UTF-16LE with its byte order mark, or in UTF-8). Text of a 5.00 file
// is turned into the ANSI code page of the store. Returns false and fills err
// on the first malformed line.
bool ParseRegFile(const std::string &bytes, std::vector<RegOp> *ops, RegParseError *err);
// One key of an export: its path below HKEY_LOCAL_MACHINE and its values.
struct RegValue {
    std::string name;
    DWORD type;
    std::string data;
};
struct RegKey {
    std::string path;
    std::vector<RegValue> values;
};
// The REGEDIT4 text of the keys, in the order given, CRLF line ends. Fails when
// a name cannot be written to a .reg file.
std::string WriteRegFile(const std::vector<RegKey> &keys);
// Converts UTF-8 text into the store's ANSI code page (as the library's platform
// layer picks it from the locale: UTF-8, code page 932, else 1252); false for
// invalid UTF-8 or a character the code page cannot hold.
bool Utf8ToAnsi(const std::string &in, std::string *out);

// --- the tree, read through the public interface -------------------------------
using OptString = std::optional<std::string>;
OptString Copy(LPCSTR s); // nullopt for NULL
struct AppInfo {
    std::string key; // the application key's name
    OptString appIcon, appName, basePath, mainIcon, menuInfo, menuText, toolTip;
    DWORD display = 0, grouping = 0;
};
struct EventInfo {
    std::string app, name;
    OptString abortCmd, closeCmd, description, displayName, eventIcon, executeCmd, propertiesCmd,
        progressCmd, startCmd, updateCmd;
    DWORD allowFlags = 0, eventType = 0;
    SYSTEMTIME lastFireTime = {}, nextFireTime = {};
    KoSchedSchedule defaultSchedule = {}, currentSchedule = {};
};
struct MenuInfo {
    std::string app, name;
    OptString itemCmd, itemIcon;
};
AppInfo ToAppInfo(LPCSTR key, const KoSchedAppParams &p);
EventInfo ToEventInfo(LPCSTR app, LPCSTR name, const KoSchedEvent &e);
// Each returns a status (0 on success). LoadEvents gives no events, and 0, for a
// registered application whose "Events" key does not exist yet.
unsigned long LoadApps(std::vector<AppInfo> *apps);
unsigned long LoadEvents(const std::string &app, std::vector<EventInfo> *events);
// Menu items: the subkeys of the menu group key <root>\<app>\Menus\<app>, each
// read with KoSchedGetMenuParams.
unsigned long LoadMenus(const std::string &app, std::vector<MenuInfo> *menus);
// 0 when the application is registered, 2 when not, another status on failure.
unsigned long AppStatus(const std::string &app);
// The full registry path (below HKEY_LOCAL_MACHINE) of a key of an application.
std::string AppPath(const std::string &app);

// --- commands ------------------------------------------------------------
// Full path of the settings root below HKEY_LOCAL_MACHINE, without the trailing backslash.
std::string SettingsRootPath();
int CmdExport(const std::string &file);
int CmdImport(const std::string &file, bool refresh);
int CmdRefresh();

// --- the host agent (tools/host/) ---------------------------------------------------
// `kosched host [status]`, the event actions (run, abort, start, close, update,
// properties, progress) and `kosched event history`.
void AddHostCommands(CLI::App &app, CLI::App *events, std::function<int()> &action);
// For `kosched event list`: the schedule in force ("CurrentSchedule", or the
// default schedule the agent makes it from), its next fire time, and the result
// of the event's last run in the agent's history ("" for none).
KoSchedSchedule ScheduleInForce(const EventInfo &e);
SYSTEMTIME NextFireInForce(const EventInfo &e);
std::string LastResultText(const EventInfo &e);

} // namespace ks
