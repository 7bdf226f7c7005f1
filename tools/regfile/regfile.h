// regfile.h - the text of .reg files: reading REGEDIT4 and "Windows Registry
// Editor Version 5.00" files into a list of changes, and writing keys as a
// REGEDIT4 file. No registry access here: the import and export commands apply
// and gather what these functions read and write.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "KoSched.h"

namespace ks {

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
// 5.00" in UTF-16LE with its byte order mark, or in UTF-8) by the rules of
// Windows' registry editor. Text of a 5.00 file is turned into the ANSI code
// page of the store. A statement that Windows drops is an error here: returns
// false and fills err with the line the first bad statement starts on.
bool ParseRegFile(const std::string &bytes, std::vector<RegOp> *ops, RegParseError *err);
// The same reading, one change at a time: sink is called with each change in
// the file's order as soon as its statement is read (the RegOp is reused for
// the next one), so that a file of any size is read holding one line and one
// value. The changes before a bad statement have been handed to sink when it
// returns false. done, when set, is told now and then the offset in bytes
// below which the reader will not look again (all of bytes for a UTF-16LE
// file, read from its UTF-8 text once converted). Whatever sink throws ends
// the reading.
using RegOpSink = std::function<void(const RegOp &)>;
bool ParseRegFile(const char *bytes, size_t size, const RegOpSink &sink, RegParseError *err,
                  const std::function<void(size_t)> &done = nullptr);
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
// The first line of a REGEDIT4 file, and of a 5.00 file.
inline constexpr char kRegedit4[] = "REGEDIT4";
inline constexpr char kWindows5[] = "Windows Registry Editor Version 5.00";
// The two formats an export writes: REGEDIT4 (text in the store's code page)
// and "Windows Registry Editor Version 5.00", which Windows' editor writes in
// UTF-16LE with its byte order mark; the text functions below give it in
// UTF-8, and Utf8ToUtf16le makes the file's bytes of it.
enum class RegFormat { Regedit4, Windows5 };
// The deepest key a .reg file may name: 512 levels below HKEY_LOCAL_MACHINE,
// the depth of a Windows registry tree. Import refuses deeper keys, so that
// every tree it makes exports in memory that stays small (a key line holds the
// whole path).
constexpr size_t kMaxKeyDepth = 512;
// The header line and a blank line, CRLF line ends.
std::string RegFileHeader(RegFormat format = RegFormat::Regedit4);
// Appends the REGEDIT4 text of one key (its [path] line, its values in the
// order given, a blank line) to *out. A name with a line break cannot be
// written to a .reg file: a value so named is left out and its name added to
// *leftOut; a path with one gives false and appends nothing.
bool RegKeyText(const std::string &path, const std::vector<RegValue> &values, std::string *out,
                std::vector<std::string> *leftOut);
// Why a name with a line break is left out of an export.
inline constexpr char kLineBreakReason[] = "a .reg file cannot hold a line break in a name";
// A value that an export leaves out, and why.
struct RegLeftOut {
    std::string name;
    std::string why;
};
// Appends the value lines of a key (as RegKeyText writes them, without the key
// line and the blank line after them), in the given format. A value whose name
// holds a line break, or (for 5.00) whose name or text is not valid in the
// store's code page, is left out and added to *leftOut.
void RegValueLines(const std::vector<RegValue> &values, std::string *out, std::vector<RegLeftOut> *leftOut,
                   RegFormat format = RegFormat::Regedit4);
// Whether a key name can be written in the format; else *why says why not.
bool RegKeyNameWritable(const std::string &name, RegFormat format, std::string *why);
// The REGEDIT4 text of the keys, in the order given; what cannot be written is
// left out and described in *leftOut.
std::string WriteRegFile(const std::vector<RegKey> &keys, std::vector<std::string> *leftOut);
// The iconv name of the store's ANSI code page (KsAnsiCodePage): "UTF-8",
// "CP932" or "CP1252".
const char *AnsiCharsetName();
// Converts text in the store's code page into UTF-8; false for bytes the code
// page does not define.
bool AnsiToUtf8(const std::string &in, std::string *out);
// Valid UTF-8 text as UTF-16LE code units, without a byte order mark.
std::string Utf8ToUtf16le(const std::string &utf8);
// Converts UTF-8 text into the store's ANSI code page (KsAnsiCodePage: UTF-8,
// code page 932 or 1252); false for invalid UTF-8 or a character the code page
// cannot hold.
bool Utf8ToAnsi(const std::string &in, std::string *out);
// Full path of the settings root below HKEY_LOCAL_MACHINE, without the trailing backslash.
std::string SettingsRootPath();
// True when s holds a CR or LF, which no name in a .reg file can.
bool HasLineBreak(const std::string &s);

} // namespace ks
