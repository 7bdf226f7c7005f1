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
#include "kosched_names.h"
#include "kosched_registry.h"
#include "kosched_window.h"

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
// Fails when the store file that calls would use does not exist, naming it:
// only a command that may write to an empty store (app create, import)
// creates one.
void RequireStore();
// Fails when writing standard output failed (a full disk, a closed pipe...):
// output that was lost is an error, never a success.
void CheckOutput();

// A name or text as a terminal may show it: control characters (C0, DEL and,
// in UTF-8, C1 and malformed bytes) as \n, \r, \t or \xNN, so that a name
// cannot move the cursor, end a line or start an escape sequence. Everything
// else, backslashes included, stays as it is.
std::string Printable(const std::string &text);

// One registry group (KsRegistryBegin ... KsRegistryEnd) around a command's
// read-change-write, so that no other process writes between its read and its
// write: the group holds the store's write lock from its start. A failure that
// leaves the scope before Commit rolls everything back. KoSched calls inside a
// group commit nothing themselves; a refresh the command sends itself belongs
// after Commit, so that the host reloads what was committed.
class RegistryGroup {
public:
    explicit RegistryGroup(const std::string &what)
    {
        Check(what, (unsigned long)KsRegistryBegin());
        open_ = true;
    }
    void Commit(const std::string &what)
    {
        open_ = false;
        Check(what, (unsigned long)KsRegistryEnd(TRUE));
    }
    ~RegistryGroup()
    {
        if (open_)
            KsRegistryEnd(FALSE);
    }
    RegistryGroup(const RegistryGroup &) = delete;
    RegistryGroup &operator=(const RegistryGroup &) = delete;

private:
    bool open_ = false;
};

// --- names of enumerations and bits -------------------------------------------
// The words themselves are the library's (kosched_names.h).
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
// The words of a name table of kosched_names.h from index first to its end,
// joined with separator: NameList(KsScheduleUnitName, 1, ", ") is "Seconds,
// Minutes, Hours, Days, Weeks".
std::string NameList(LPCSTR(WINAPI *nameOf)(DWORD), DWORD first, const std::string &separator);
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
// The deepest key a .reg file may name: 512 levels below HKEY_LOCAL_MACHINE,
// the depth of a Windows registry tree. Import refuses deeper keys, so that
// every tree it makes exports in memory that stays small (a key line holds the
// whole path).
constexpr size_t kMaxKeyDepth = 512;
// "REGEDIT4" and a blank line, CRLF line ends.
std::string RegFileHeader();
// Appends the REGEDIT4 text of one key (its [path] line, its values in the
// order given, a blank line) to *out. A name with a line break cannot be
// written to a .reg file: a value so named is left out and its name added to
// *leftOut; a path with one gives false and appends nothing.
bool RegKeyText(const std::string &path, const std::vector<RegValue> &values, std::string *out,
                std::vector<std::string> *leftOut);
// Appends the value lines of a key (as RegKeyText writes them, without the key
// line and the blank line after them).
void RegValueLines(const std::vector<RegValue> &values, std::string *out, std::vector<std::string> *leftOut);
// The REGEDIT4 text of the keys, in the order given; what cannot be written is
// left out and described in *leftOut.
std::string WriteRegFile(const std::vector<RegKey> &keys, std::vector<std::string> *leftOut);
// Converts UTF-8 text into the store's ANSI code page (KsAnsiCodePage: UTF-8,
// code page 932 or 1252); false for invalid UTF-8 or a character the code page
// cannot hold.
bool Utf8ToAnsi(const std::string &in, std::string *out);

// --- output ---------------------------------------------------------------
// A table printed while its rows come: the column widths are those of the
// header and the first kMeasuredRows rows, which are held until then; a later
// cell that is wider pushes the rest of its line (two spaces still separate
// the columns). A table of up to kMeasuredRows rows is aligned exactly. Cells
// are shown Printable.
class TableWriter {
public:
    static constexpr size_t kMeasuredRows = 1000;
    explicit TableWriter(std::vector<std::string> header);
    void Row(std::vector<std::string> cells);
    // Prints what is still held; the number of rows (0: nothing was printed).
    size_t Finish();

private:
    void Start();
    void Print(const std::vector<std::string> &cells);
    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> pending_;
    std::vector<size_t> widths_;
    std::string line_;
    size_t rows_ = 0;
    bool started_ = false;
};
// A JSON array printed element by element (each element the dump of one
// value with an indent of 2), as the dump of the whole array would print it.
class JsonArrayWriter {
public:
    void Add(const std::string &element);
    void Finish();

private:
    size_t count_ = 0;
    std::string line_;
};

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
// Calls each(app, event name, record) for every event of a registered
// application while the library enumerates them (the record is the library's,
// valid during the call); what each throws ends the enumeration and is thrown
// again here. Returns a status as LoadEvents.
using EventVisitor = void (*)(void *context, LPCSTR app, LPCSTR name, const KoSchedEvent &event);
unsigned long ForEachEvent(const std::string &app, EventVisitor each, void *context);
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
// Once per run: a warning on stderr when the runtime directory cannot hold host
// windows, so that no refresh can reach a host (KsRuntimeDirExplain's line).
void WarnRuntimeDir();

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
