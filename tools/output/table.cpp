// table.cpp - the tables of the listings: rows measured as they come, put in
// order in bounded memory, printed at the end to fit the terminal; and
// records as fields.
#include "output/table.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iostream>

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kosched_registry.h"
#include "text/escape.h"
#include "text/status.h"

namespace ks {

namespace {

constexpr size_t kMinShortened = 4; // a shortened column keeps at least this, or its header

// Asked once and kept for the life of the process. When it is false, Prefix and DisplayWidth count
// each byte as one column and never decode.
bool Utf8Store()
{
    static const bool utf8 = KsAnsiCodePage() == 65001;
    return utf8;
}

// The next character of UTF-8 text from *at (which it moves past it); a byte
// that starts no whole sequence is one character of its own.
char32_t NextChar(std::string_view s, size_t *at)
{
    unsigned char c = (unsigned char)s[*at];
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (*at + n > s.size())
        n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = (unsigned char)s[*at + k];
        if ((d & 0xC0) != 0x80) {
            n = 1;
            cp = c;
            break;
        }
        cp = (cp << 6) | (d & 0x3F);
    }
    *at += n;
    return cp;
}

// wcwidth goes by the LC_CTYPE locale that main sets: 2 for wide characters, 0 for combining ones.
// Its -1 for characters it cannot print is counted as 1.
size_t CharWidth(char32_t cp)
{
    if (cp >= 0x20 && cp < 0x7F)
        return 1;
    int w = wcwidth((wchar_t)cp);
    return w < 0 ? 1 : (size_t)w;
}

// The longest start of text that takes at most `columns`, and its width.
std::string Prefix(std::string_view text, size_t columns, size_t *width)
{
    size_t at = 0, w = 0;
    while (at < text.size()) {
        size_t next = at;
        size_t cw = Utf8Store() ? CharWidth(NextChar(text, &next)) : (next = at + 1, 1);
        if (w + cw > columns)
            break;
        w += cw;
        at = next;
    }
    *width = w;
    return std::string(text.substr(0, at));
}

// "…" where the locale writes UTF-8, else "...".
const std::string &Ellipsis()
{
    static const std::string e = strcmp(nl_langinfo(CODESET), "UTF-8") == 0 ? "\xe2\x80\xa6" : "...";
    return e;
}

// Escape sequences go to a terminal only. A non-empty NO_COLOR or TERM=dumb turns them off; an
// unset TERM does not.
bool ColourWanted()
{
    if (!isatty(STDOUT_FILENO))
        return false;
    const char *noColour = getenv("NO_COLOR");
    if (noColour != nullptr && *noColour != '\0')
        return false;
    const char *term = getenv("TERM");
    return term == nullptr || strcmp(term, "dumb") != 0;
}

// The terminal's width in columns: COLUMNS when it is a positive number, else
// the terminal's own; 0 when stdout is not a terminal.
size_t TerminalColumns()
{
    // Tested before COLUMNS, so an exported COLUMNS never shortens output that goes to a pipe or a
    // file.
    if (!isatty(STDOUT_FILENO))
        return 0;
    const char *text = getenv("COLUMNS");
    if (text != nullptr && *text != '\0') {
        char *end = nullptr;
        unsigned long n = strtoul(text, &end, 10);
        if (*end == '\0' && n > 0 && n < 100000)
            return n;
    }
    struct winsize ws = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 0;
}

// A cell as a row holds it: its tone, with kWide set where the text is not
// printable ASCII (whose width is not its size), its size (four bytes) and
// its text.
constexpr size_t kCellHead = 5;
constexpr char kWide = 0x40;
void PutCell(std::string *payload, std::string_view cell, bool plain, Tone tone)
{
    uint32_t n = (uint32_t)cell.size();
    payload->push_back((char)((char)tone | (plain ? 0 : kWide)));
    payload->append(reinterpret_cast<const char *>(&n), sizeof n);
    payload->append(cell);
}

// A cell to print: its text, its width in columns and its tone.
struct Cell {
    std::string_view text;
    size_t width;
    Tone tone;
};

// Prints rows to fit the columns, through a buffer of its own that goes to
// std::cout whenever it holds 64 KiB and at Flush.
class LinePrinter {
public:
    LinePrinter(std::vector<size_t> widths, bool colour) : widths_(std::move(widths)), colour_(colour) {}
    void Print(const std::vector<Cell> &cells, bool header)
    {
        for (size_t c = 0; c < cells.size(); ++c) {
            std::string_view text = cells[c].text;
            size_t column = c < widths_.size() ? widths_[c] : 0;
            size_t w = cells[c].width;
            std::string shown;
            if (w > column && shortened_) {
                size_t ew = DisplayWidth(Ellipsis());
                shown = Prefix(text, column > ew ? column - ew : 0, &w) + Ellipsis();
                w += ew;
            }
            const char *on = !colour_                      ? nullptr
                             : header                      ? "\x1b[1m"
                             : cells[c].tone == Tone::Bad  ? "\x1b[31m"
                             : cells[c].tone == Tone::Warn ? "\x1b[33m"
                                                           : nullptr;
            if (on != nullptr)
                out_ += on;
            if (shown.empty())
                out_ += text;
            else
                out_ += shown;
            if (on != nullptr)
                out_ += "\x1b[0m";
            if (c + 1 < cells.size())
                out_.append(column > w ? column - w + 2 : 2, ' ');
        }
        out_ += '\n';
        if (out_.size() >= kBuffer)
            Flush();
    }
    void Flush()
    {
        std::cout.write(out_.data(), (std::streamsize)out_.size());
        out_.clear();
        if (!std::cout)
            CheckOutput();
    }
    bool shortened_ = false;

private:
    static constexpr size_t kBuffer = 64u << 10;
    std::vector<size_t> widths_;
    bool colour_;
    std::string out_;
};

} // namespace

size_t DisplayWidth(std::string_view text)
{
    if (!Utf8Store())
        return text.size();
    size_t w = 0;
    for (size_t at = 0; at < text.size();) {
        unsigned char c = (unsigned char)text[at];
        if (c < 0x80) {
            ++w;
            ++at;
            continue;
        }
        w += CharWidth(NextChar(text, &at));
    }
    return w;
}

TableWriter::TableWriter(std::vector<std::string> header, ListingStyle style)
    : header_(std::move(header)), style_(style)
{
    // Reads the member, since the parameter has been moved from. The header's widths are the
    // starting widths that Row can only raise.
    for (const auto &h : header_)
        widths_.push_back(DisplayWidth(h));
}

void TableWriter::Row(const std::vector<std::string> &cells, const std::string &key, const std::vector<Tone> &tones)
{
    std::vector<std::string_view> views(cells.begin(), cells.end());
    std::vector<Tone> all(cells.size(), Tone::Plain);
    std::copy_n(tones.begin(), std::min(tones.size(), all.size()), all.begin());
    Row(views.data(), views.size(), key, all.data());
}

void TableWriter::Row(const std::string_view *cells, size_t count, const std::string &key, const Tone *tones)
{
    std::string &payload = payload_;
    payload.clear();
    for (size_t c = 0; c < count; ++c) {
        // Printable ASCII is shown as it is, one column a character.
        std::string_view cell = cells[c];
        bool plain = std::all_of(cell.begin(), cell.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; });
        if (!plain)
            escaped_ = Printable(std::string(cell));
        std::string_view shown = plain ? cell : std::string_view(escaped_);
        if (c >= widths_.size())
            widths_.push_back(0);
        widths_[c] = std::max(widths_[c], plain ? shown.size() : DisplayWidth(shown));
        PutCell(&payload, shown, plain, tones != nullptr ? tones[c] : Tone::Plain);
    }
    rows_.Add(key, payload);
}

size_t TableWriter::Finish(const char *one, const char *many)
{
    size_t count = rows_.size();
    if (count == 0) {
        if (style_.legend) {
            std::cout << "no " << many << "\n";
            if (!std::cout)
                CheckOutput();
        }
        return 0;
    }
    // Fit the terminal: the widest column gives up a column at a time.
    std::vector<size_t> widths = widths_;
    size_t columns = style_.full ? 0 : TerminalColumns();
    bool shortened = false;
    if (columns > 0) {
        size_t total = 0;
        for (size_t w : widths)
            total += w;
        total += 2 * (widths.size() - 1);
        while (total > columns) {
            size_t widest = widths.size();
            for (size_t c = 0; c < widths.size(); ++c) {
                size_t floor = std::max(kMinShortened, c < header_.size() ? DisplayWidth(header_[c]) : 0);
                if (widths[c] > floor && (widest == widths.size() || widths[c] > widths[widest]))
                    widest = c;
            }
            if (widest == widths.size())
                break;
            --widths[widest];
            --total;
            shortened = true;
        }
    }
    LinePrinter printer(widths, ColourWanted());
    printer.shortened_ = shortened;
    std::vector<Cell> cells;
    if (style_.legend) {
        for (const auto &h : header_)
            cells.push_back({h, DisplayWidth(h), Tone::Plain});
        printer.Print(cells, true);
    }
    rows_.Drain([&](std::string_view payload) {
        cells.clear();
        for (size_t at = 0; at + kCellHead <= payload.size();) {
            char head = payload[at];
            uint32_t n;
            memcpy(&n, payload.data() + at + 1, sizeof n);
            std::string_view text = payload.substr(at + kCellHead, n);
            cells.push_back({text, (head & kWide) != 0 ? DisplayWidth(text) : text.size(), (Tone)(head & ~kWide)});
            at += kCellHead + n;
        }
        printer.Print(cells, false);
    });
    printer.Flush();
    if (style_.legend) {
        std::cout << "\n" << count << " " << (count == 1 ? one : many) << "\n";
        if (!std::cout)
            CheckOutput();
    }
    return count;
}

// Pads after the colon so that the values line up: with labels "Name" and "Schedule", 5 blanks
// follow "Name:" and 1 follows "Schedule:". Labels are measured in bytes and printed as given;
// only values are escaped.
void PrintFields(const std::vector<std::pair<std::string, std::string>> &fields)
{
    size_t w = 0;
    for (const auto &f : fields)
        w = std::max(w, f.first.size());
    for (const auto &f : fields)
        std::cout << f.first << ":" << std::string(w - f.first.size() + 1, ' ') << Printable(f.second) << "\n";
}

} // namespace ks
