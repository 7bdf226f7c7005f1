// table.h - the tables of the listings, and one record as fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output/spill.h"

namespace ks {

// How a listing is printed, from its command line: --no-legend leaves out the
// header line and the total below (and the "no ..." of an empty listing);
// --full never shortens a cell.
struct ListingStyle {
    bool legend = true;
    bool full = false;
};

// The highlight of a cell on a terminal that takes colour.
enum class Tone : char { Plain = 0, Warn = 1, Bad = 2 };

// A table of a listing. Its rows are held in a RowSorter (bounded memory, in
// the order of their keys; rows of equal keys, or given no key, keep their
// order) and printed by Finish, with every column as wide as its widest cell
// over all rows and the header. Cells are shown Printable and measured in
// terminal columns (DisplayWidth). On a terminal (and not --full) a line
// wider than the terminal is shortened to its width: the widest column loses
// one column at a time (never below the width of its header or 4) until the
// line fits, and a cell wider than its column ends in an ellipsis. Output
// that is not a terminal is never shortened. Colour (a bold header, tones)
// only on a terminal, with NO_COLOR unset or empty and TERM not "dumb".
class TableWriter {
public:
    TableWriter(std::vector<std::string> header, ListingStyle style);
    void Row(const std::vector<std::string> &cells, const std::string &key = "", const std::vector<Tone> &tones = {});
    // The same for count cells at cells (and their tones at tones, or none),
    // which the row copies.
    void Row(const std::string_view *cells, size_t count, const std::string &key, const Tone *tones);
    // Prints the header, the rows and the total ("no <many>" when there are no
    // rows); the number of rows.
    size_t Finish(const char *one, const char *many);

private:
    std::vector<std::string> header_;
    ListingStyle style_;
    std::vector<size_t> widths_;
    RowSorter rows_;
    std::string escaped_, payload_; // a cell shown Printable, and the row's cells; kept for their buffers
};

// Terminal columns of text as the process's locale measures it (wcwidth):
// in a UTF-8 store a wide (CJK) character takes two; in another store, or a
// character the locale does not know, one a character.
size_t DisplayWidth(std::string_view text);
// Prints "name: value" lines with the values aligned, shown Printable.
void PrintFields(const std::vector<std::pair<std::string, std::string>> &fields);

} // namespace ks
