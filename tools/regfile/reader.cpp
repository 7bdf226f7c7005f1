// reader.cpp - reading REGEDIT4 and "Windows Registry Editor Version 5.00"
// files into a list of changes, by the rules of Windows' registry editor.
#include "regfile/regfile.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <strings.h>

#include "kosched_registry.h"

namespace ks {

namespace {

const char *const kHeader4 = kRegedit4;
const char *const kHeader5 = kWindows5;

// Does not check cp itself: the caller must pass at most 0x10FFFF and no surrogate, which
// Utf16ToUtf8 ensures. For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string *out, unsigned long cp)
{
    if (cp < 0x80) {
        out->push_back((char)cp);
    } else if (cp < 0x800) {
        out->push_back((char)(0xC0 | (cp >> 6)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back((char)(0xE0 | (cp >> 12)));
        out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        out->push_back((char)(0xF0 | (cp >> 18)));
        out->push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    }
}

// UTF-16LE code units to UTF-8; false at an odd length or a lone surrogate,
// with *bad the byte offset where decoding stopped.
bool Utf16ToUtf8(std::string_view in, size_t from, std::string *out, size_t *bad)
{
    size_t i = from;
    while (i + 1 < in.size()) {
        unsigned long u = (unsigned char)in[i] | ((unsigned long)(unsigned char)in[i + 1] << 8);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= in.size()) {
                *bad = i;
                return false;
            }
            unsigned long l = (unsigned char)in[i + 2] | ((unsigned long)(unsigned char)in[i + 3] << 8);
            if (l < 0xDC00 || l > 0xDFFF) {
                *bad = i;
                return false;
            }
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
            i += 4;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            *bad = i;
            return false;
        } else {
            AppendUtf8(out, u);
            i += 2;
        }
    }
    if (i != in.size()) {
        *bad = i;
        return false;
    }
    return true;
}

// The non-empty components of a key path, as the store reads it.
std::vector<std::string> Components(const std::string &path)
{
    // Leading, trailing and doubled backslashes yield no component: "\A\\B\" gives A and B.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('\\', start);
        size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// Whether a path below HKEY_LOCAL_MACHINE is the settings root or a key below
// it, compared as the store compares names (ASCII letters without case): the
// path's first components, read in place, are the root's.
bool InSettingsRoot(const std::string &path)
{
    static const std::vector<std::string> root = Components(SettingsRootPath());
    size_t at = 0;
    for (const std::string &name : root) {
        while (at < path.size() && path[at] == '\\')
            ++at;
        size_t end = path.find('\\', at);
        if (end == std::string::npos)
            end = path.size();
        if (end - at != name.size() || strncasecmp(name.c_str(), path.c_str() + at, name.size()) != 0)
            return false;
        at = end;
    }
    return true;
}

bool Blank(char c)
{
    return c == ' ' || c == '\t';
}

size_t SkipBlanks(const std::string &s, size_t at)
{
    while (at < s.size() && Blank(s[at]))
        ++at;
    return at;
}

// Whether s holds from `at` on nothing but blanks and perhaps a ; comment:
// what may follow a statement on its line.
bool EndOfStatement(const std::string &s, size_t at)
{
    at = SkipBlanks(s, at);
    return at >= s.size() || s[at] == ';';
}

std::string TrimRight(const std::string &s)
{
    size_t e = s.find_last_not_of(" \t");
    return e == std::string::npos ? "" : s.substr(0, e + 1);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// at must not exceed s.size(), or the unsigned subtraction wraps round and the length test passes
// wrongly. ValueLine keeps to this, since its position stops at the end of the line at the latest.
bool StartsNoCase(const std::string &s, size_t at, const char *prefix)
{
    size_t n = strlen(prefix);
    return s.size() - at >= n && strncasecmp(s.c_str() + at, prefix, n) == 0;
}

// The comma-separated hex bytes of one line from s[at] on, appended to *out;
// *more is set when the line ends in a continuation backslash. Returns "" or
// what is wrong. A byte is one or two hex digits with its comma right after
// it; blanks may come before a byte, and after the last one of the line; a
// backslash may stand where a byte could, followed by blanks and a comment.
std::string HexLine(const std::string &s, size_t at, std::string *out, bool *more)
{
    *more = false;
    size_t p = at;
    for (;;) {
        p = SkipBlanks(s, p);
        if (p >= s.size() || s[p] == ';')
            return "";
        if (s[p] == '\\') {
            if (!EndOfStatement(s, p + 1))
                return "text after the continuation backslash (only blanks and a ; comment may follow it)";
            *more = true;
            return "";
        }
        if (s[p] == ',')
            return "empty byte in hex data";
        size_t e = s.find_first_of(",; \t\\", p);
        if (e == std::string::npos)
            e = s.size();
        std::string token = s.substr(p, e - p);
        if (token.size() > 2 || HexDigit(token[0]) < 0 || (token.size() == 2 && HexDigit(token[1]) < 0))
            return "\"" + token + "\" is not a hex byte (00 to ff)";
        int v = HexDigit(token[0]);
        if (token.size() == 2)
            v = v * 16 + HexDigit(token[1]);
        out->push_back((char)v);
        p = e;
        if (p < s.size() && s[p] == ',') {
            ++p;
            continue;
        }
        if (EndOfStatement(s, p))
            return "";
        size_t q = SkipBlanks(s, p);
        if (s[q] == ',')
            return "a blank before a comma in hex data (a comma must follow its byte directly)";
        if (s[q] == '\\')
            return "a continuation backslash right after a byte (it must follow a comma)";
        return "a blank between two hex bytes (bytes are separated by commas)";
    }
}

struct Parser {
    // The text, read one line at a time: CR LF, LF and a CR alone each end a
    // line, as Windows' editor reads them; a last line without a line end
    // counts when it is not empty.
    const char *text = nullptr;
    size_t size = 0;
    size_t pos = 0;       // where the next line starts
    size_t nextIndex = 0; // the index (line number - 1) of the next line
    // Told how far the text has been read, a mebibyte at a time (when set).
    const std::function<void(size_t)> *done = nullptr;
    size_t doneAt = 0;
    bool textIsUtf8 = false;  // names and strings are UTF-8, to be turned into ANSI
    bool unicodeData = false; // hex(1), hex(2), hex(7) hold UTF-16LE text
    const RegOpSink *sink = nullptr;
    bool sawNul = false;   // a line held a NUL character
    RegOp op;              // the change handed to the sink, its strings' memory reused
    std::string continued; // a continuation line of hex data
    std::string quoted;    // the text of a quoted string before it is converted
    RegParseError *err = nullptr;

    // The next line without its line end, and its index; false at the end.
    bool NextLine(std::string *line, size_t *index)
    {
        if (pos >= size)
            return false;
        const char *start = text + pos;
        size_t left = size - pos;
        const void *lf = memchr(start, '\n', left);
        size_t n = lf == nullptr ? left : (size_t)(static_cast<const char *>(lf) - start);
        const void *cr = memchr(start, '\r', n);
        if (cr != nullptr)
            n = (size_t)(static_cast<const char *>(cr) - start);
        if (memchr(start, '\0', n) != nullptr) {
            sawNul = true; // the caller reports it; the text ends here
            pos = size;
            return false;
        }
        line->assign(start, n);
        *index = nextIndex++;
        pos += n;
        if (pos < size) {
            if (text[pos] == '\r' && pos + 1 < size && text[pos + 1] == '\n')
                ++pos;
            ++pos;
        }
        if (done != nullptr && *done && pos - doneAt >= (1u << 20)) {
            doneAt = pos;
            (*done)(pos);
        }
        return true;
    }

    // Returns false so that a caller can record the error and give up in one return statement.
    bool Error(int line, const std::string &message)
    {
        err->line = line;
        err->message = message;
        return false;
    }

    bool ToAnsi(int line, const std::string &in, std::string *out, const char *what)
    {
        if (!textIsUtf8) {
            *out = in;
            return true;
        }
        if (!Utf8ToAnsi(in, out))
            return Error(line, std::string(what) + " holds a character that the store's code page (" +
                                   AnsiCharsetName() + ") cannot hold");
        return true;
    }

    // A quoted string starting at s[at] == '"'; *end is just past the closing
    // quote. *out is written in place (its memory reused) unless the text is
    // to be converted; it is undefined after a failure.
    bool Quoted(int line, const std::string &s, size_t at, std::string *out, size_t *end, const char *what)
    {
        std::string &text = textIsUtf8 ? quoted : *out;
        text.clear();
        size_t i = at + 1;
        // Most strings hold no escape: taken whole up to their closing quote.
        size_t stop = i;
        while (stop < s.size() && s[stop] != '"' && s[stop] != '\\')
            ++stop;
        if (stop < s.size() && s[stop] == '"') {
            text.assign(s, i, stop - i);
            i = stop;
        }
        for (; i < s.size(); ++i) {
            char c = s[i];
            if (c == '"')
                break;
            if (c == '\\') {
                if (i + 1 >= s.size())
                    break;
                char n = s[++i];
                if (n != '\\' && n != '"')
                    return Error(line, std::string("unknown escape \\") + n + " in " + what +
                                           " (only \\\\ and \\\" are escapes; write a backslash as \\\\)");
                text.push_back(n);
                continue;
            }
            text.push_back(c);
        }
        if (i >= s.size())
            return Error(line, std::string(what) + " not closed: a \" is missing on this line");
        *end = i + 1;
        if (!textIsUtf8)
            return true;
        return ToAnsi(line, text, out, what);
    }

    bool KeyLine(int line, const std::string &s, std::string *current, bool *deleted)
    {
        size_t close = s.rfind(']');
        if (close == std::string::npos)
            return Error(line, "key line without a closing ]");
        if (!EndOfStatement(s, close + 1))
            return Error(line, "text after the ] of a key line (only blanks and a ; comment may follow it)");
        std::string inner = s.substr(1, close - 1);
        bool del = !inner.empty() && inner[0] == '-';
        if (del)
            inner = inner.substr(1);
        if (!inner.empty() && Blank(inner[0]))
            return Error(line, "a blank before the key path of a key line (the path must follow the [ directly)");
        size_t slash = inner.find('\\');
        std::string root = inner.substr(0, slash);
        std::string sub = slash == std::string::npos ? "" : inner.substr(slash + 1);
        if (strcasecmp(root.c_str(), "HKEY_LOCAL_MACHINE") != 0 && strcasecmp(root.c_str(), "HKLM") != 0) {
            if (strncasecmp(root.c_str(), "HKEY_", 5) == 0)
                return Error(line, "root key " + root + ": this store keeps only HKEY_LOCAL_MACHINE");
            return Error(line, "unknown root key \"" + root + "\"; a key path starts with HKEY_LOCAL_MACHINE\\");
        }
        std::string path;
        if (!ToAnsi(line, sub, &path, "key path"))
            return false;
        size_t depth = 0;
        for (size_t i = 0; i < path.size(); ++i)
            depth += path[i] != '\\' && (i == 0 || path[i - 1] == '\\');
        if (depth > kMaxKeyDepth)
            return Error(line, "key " + std::to_string(depth) + " levels deep: a key lies at most " +
                                   std::to_string(kMaxKeyDepth) + " levels below HKEY_LOCAL_MACHINE");
        if (del && path.find_first_not_of('\\') == std::string::npos)
            return Error(line, "HKEY_LOCAL_MACHINE itself cannot be deleted");
        if (!InSettingsRoot(path))
            return Error(line, "key " + inner + " lies outside the settings root HKEY_LOCAL_MACHINE\\" +
                                   SettingsRootPath() + "; only keys at or below it are imported");
        op.kind = del ? RegOp::DeleteKey : RegOp::CreateKey;
        op.line = line;
        op.path = path;
        op.name.clear();
        op.type = REG_NONE;
        op.data.clear();
        (*sink)(op);
        *current = path;
        *deleted = del;
        return true;
    }

    // The hex bytes of the value that starts on line `line`, from first[at]
    // on, continued after a trailing backslash on the next line that is not
    // blank or a comment; the end of the file ends them too. *index moves to
    // the last line used. A fault is reported on the value's first line.
    bool HexBytes(size_t *index, const std::string &first, size_t at, std::string *out, int line)
    {
        const std::string *s = &first;
        for (;;) {
            bool more = false;
            std::string fault = HexLine(*s, at, out, &more);
            int here = (int)*index + 1;
            if (!fault.empty())
                return Error(line, (here == line ? "" : "on line " + std::to_string(here) + ": ") + fault);
            if (!more)
                return true;
            size_t next = 0;
            for (;;) {
                if (!NextLine(&continued, &next))
                    return true;
                size_t b = SkipBlanks(continued, 0);
                if (b < continued.size() && continued[b] != ';')
                    break;
            }
            *index = next;
            s = &continued;
            at = SkipBlanks(*s, 0);
            if (HexDigit((*s)[at]) < 0)
                return Error(line, "the hex data is continued on line " + std::to_string(next + 1) +
                                       " by a line that does not start with a hex byte");
        }
    }

    bool ValueLine(size_t *index, const std::string &s, const std::string &current)
    {
        int line = (int)*index + 1;
        size_t p;
        // The name and the data are read straight into the change handed
        // over, whose path is the current key's already (KeyLine).
        if (s[0] == '@') {
            p = 1;
            op.name.clear();
        } else if (!Quoted(line, s, 0, &op.name, &p, "value name")) {
            return false;
        }
        p = SkipBlanks(s, p);
        if (p >= s.size() || s[p] != '=')
            return Error(line, "= expected after the value name");
        p = SkipBlanks(s, p + 1);
        op.kind = RegOp::SetValue;
        op.line = line;
        if (op.path != current)
            op.path = current;
        op.type = REG_NONE;
        op.data.clear();
        if (p < s.size() && s[p] == '-') {
            if (!EndOfStatement(s, p + 1))
                return Error(line, "text after the - of a value deletion");
            op.kind = RegOp::DeleteValue;
        } else if (p < s.size() && s[p] == '"') {
            size_t end;
            if (!Quoted(line, s, p, &op.data, &end, "string"))
                return false;
            if (!EndOfStatement(s, end))
                return Error(line, "text after the closing \" of a string (only blanks and a ; comment may follow it)");
            op.type = REG_SZ;
            op.data.push_back('\0');
        } else if (s.compare(p, 6, "dword:") == 0) {
            size_t b = SkipBlanks(s, p + 6), e = b;
            unsigned long v = 0;
            while (e < s.size() && HexDigit(s[e]) >= 0)
                v = v * 16 + HexDigit(s[e++]);
            if (e == b || e - b > 8 || !EndOfStatement(s, e))
                return Error(line, "dword: takes 1 to 8 hex digits");
            op.type = REG_DWORD;
            for (int k = 0; k < 4; ++k)
                op.data.push_back((char)((v >> (8 * k)) & 0xFF));
        } else if (s.compare(p, 4, "hex:") == 0 || s.compare(p, 4, "hex(") == 0) {
            size_t q = p + 3;
            DWORD type = REG_BINARY;
            if (s[q] == '(') {
                size_t b = SkipBlanks(s, q + 1), e = b;
                unsigned long t = 0;
                while (e < s.size() && HexDigit(s[e]) >= 0)
                    t = t * 16 + HexDigit(s[e++]);
                if (e == b || e - b > 8 || e >= s.size() || s[e] != ')')
                    return Error(line, "hex(N): takes a type number of 1 to 8 hex digits");
                type = (DWORD)t;
                q = e + 1;
            }
            if (q >= s.size() || s[q] != ':')
                return Error(line, ": expected after hex or hex(N)");
            std::string bytes;
            if (!HexBytes(index, s, q + 1, &bytes, line))
                return false;
            if (!TextData(line, type, &bytes))
                return false;
            op.type = type;
            op.data.swap(bytes);
        } else if (StartsNoCase(s, p, "dword:") || StartsNoCase(s, p, "hex:") || StartsNoCase(s, p, "hex(")) {
            return Error(line, "\"" + s.substr(p, s[p] == 'd' || s[p] == 'D' ? 6 : 4) +
                                   "\": the data types dword:, hex: and hex(N): are written in lower case");
        } else {
            return Error(line, "unknown value data; expected \"string\", dword:, hex:, hex(N): or -");
        }
        (*sink)(op);
        return true;
    }

    // The bytes of hex(1), hex(2) and hex(7) data as the store keeps them:
    // UTF-16LE data of a UTF-16 file turned into the store's code page, and
    // a terminating zero appended where the data does not end in one (one
    // zero, also for hex(7)); empty data stays empty.
    bool TextData(int line, DWORD type, std::string *bytes)
    {
        if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)
            return true;
        if (unicodeData) {
            if (bytes->size() % 2 != 0)
                return Error(line,
                             "hex(" + std::to_string(type) + ") data is not UTF-16LE text (an odd number of bytes)");
            if (!bytes->empty() && ((*bytes)[bytes->size() - 2] != 0 || (*bytes)[bytes->size() - 1] != 0))
                bytes->append(2, '\0');
            std::string utf8;
            size_t bad;
            if (!Utf16ToUtf8(*bytes, 0, &utf8, &bad))
                return Error(line, "hex(" + std::to_string(type) + ") data is not UTF-16LE text");
            if (!Utf8ToAnsi(utf8, bytes))
                return Error(line, std::string("text holds a character that the store's code page (") +
                                       AnsiCharsetName() + ") cannot hold");
            return true;
        }
        if (!bytes->empty() && bytes->back() != '\0')
            bytes->push_back('\0');
        return true;
    }

    bool Run()
    {
        std::string first;
        size_t i = 0;
        if (!NextLine(&first, &i))
            return Error(1, "empty file: not a registry file");
        std::string header = first.substr(SkipBlanks(first, 0));
        if (header == kHeader5) {
            textIsUtf8 = true;
        } else if (header != kHeader4) {
            std::string trimmed = TrimRight(header);
            if (trimmed == kHeader4 || trimmed == kHeader5)
                return Error(1, "text after the header " + trimmed +
                                    " (nothing may follow it on its line, not even a blank)");
            return Error(1, std::string("not a registry file: the first line must be ") + kHeader4 + " or " + kHeader5);
        }
        std::string current;
        bool inKey = false, deleted = false;
        std::string raw, s;
        while (NextLine(&raw, &i)) {
            int line = (int)i + 1;
            size_t b = SkipBlanks(raw, 0);
            if (b >= raw.size() || raw[b] == ';' || raw[b] == '#')
                continue;
            // The statement from its first character on (most lines start there).
            if (b > 0)
                s.assign(raw, b, std::string::npos);
            const std::string &statement = b > 0 ? s : raw;
            if (statement[0] == '[') {
                if (!KeyLine(line, statement, &current, &deleted))
                    return false;
                inKey = true;
            } else if (statement[0] == '"' || statement[0] == '@') {
                if (!inKey)
                    return Error(line, "value before any [key] line");
                if (deleted)
                    return Error(line, "value in the section of a deleted key");
                if (!ValueLine(&i, statement, current))
                    return false;
            } else {
                return Error(line, "expected a [key] line, a \"name\"= or @= value line, or a ; or # comment");
            }
        }
        return true;
    }
};

} // namespace

bool ParseRegFile(const char *bytes, size_t size, const RegOpSink &sink, RegParseError *err,
                  const std::function<void(size_t)> &done)
{
    Parser parser;
    parser.sink = &sink;
    parser.err = err;
    std::string converted; // the UTF-8 text of a UTF-16LE file
    const char *text = bytes;
    size_t length = size;
    bool utf8 = false, utf16 = false;
    if (size >= 2 && (unsigned char)bytes[0] == 0xFF && (unsigned char)bytes[1] == 0xFE) {
        size_t bad;
        if (!Utf16ToUtf8(std::string_view(bytes, size), 2, &converted, &bad)) {
            int line = 1;
            for (size_t i = 0; i < converted.size(); ++i)
                line += converted[i] == '\n' ||
                        (converted[i] == '\r' && (i + 1 == converted.size() || converted[i + 1] != '\n'));
            return parser.Error(line, "not valid UTF-16LE text");
        }
        if (done)
            done(size); // only the converted text is read from here on
        text = converted.data();
        length = converted.size();
        utf8 = true;
        utf16 = true;
    } else if (size >= 2 && (unsigned char)bytes[0] == 0xFE && (unsigned char)bytes[1] == 0xFF) {
        return parser.Error(1, "UTF-16 big-endian is not read; save the file as UTF-16LE or REGEDIT4");
    } else if (size >= 3 && (unsigned char)bytes[0] == 0xEF && (unsigned char)bytes[1] == 0xBB &&
               (unsigned char)bytes[2] == 0xBF) {
        text = bytes + 3;
        length = size - 3;
        utf8 = true;
    }
    parser.text = text;
    parser.size = length;
    // Offsets told to done are offsets in bytes.
    std::function<void(size_t)> shifted;
    if (done && !utf16)
        shifted = [&done, skip = (size_t)(text - bytes)](size_t at) { done(skip + at); };
    parser.done = &shifted;
    parser.textIsUtf8 = utf8;
    parser.unicodeData = utf16;
    bool ok = parser.Run() && !parser.sawNul;
    if (ok)
        return true;
    // A NUL anywhere makes the file no text, whatever else is wrong with it.
    const void *nul = nullptr;
    for (size_t at = 0; at < length && nul == nullptr; at += (size_t)1 << 20) {
        nul = memchr(text + at, '\0', std::min(length - at, (size_t)1 << 20));
        if (shifted)
            shifted(at);
    }
    if (nul != nullptr) {
        size_t end = (size_t)(static_cast<const char *>(nul) - text);
        int line = 1; // of the NUL
        for (size_t i = 0; i < end; ++i)
            line += text[i] == '\n' || (text[i] == '\r' && (i + 1 == end || text[i + 1] != '\n'));
        return parser.Error(line, "a NUL character: not a text file");
    }
    return false;
}

bool ParseRegFile(const std::string &bytes, std::vector<RegOp> *ops, RegParseError *err)
{
    return ParseRegFile(
        bytes.data(), bytes.size(), [ops](const RegOp &op) { ops->push_back(op); }, err);
}

} // namespace ks
