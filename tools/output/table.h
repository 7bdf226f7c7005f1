// table.h - tables printed while their rows come, and one record as fields.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace ks {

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

// Prints a whole table (see TableWriter).
void PrintTable(const std::vector<std::string> &header, std::vector<std::vector<std::string>> rows);
// Prints "name: value" lines with the values aligned, shown Printable.
void PrintFields(const std::vector<std::pair<std::string, std::string>> &fields);

} // namespace ks
