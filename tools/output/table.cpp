// table.cpp - tables printed while their rows come, so that a listing takes
// the same memory for ten rows and for a million, and records as fields.
#include "output/table.h"

#include <algorithm>
#include <iostream>

#include "text/escape.h"
#include "text/status.h"

namespace ks {

namespace {

// Characters of UTF-8 text (a column's width on a terminal, close enough for
// the names of a store).
size_t Width(const std::string &s)
{
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

} // namespace

TableWriter::TableWriter(std::vector<std::string> header) : header_(std::move(header)) {}

void TableWriter::Row(std::vector<std::string> cells)
{
    for (auto &cell : cells)
        cell = Printable(cell);
    ++rows_;
    if (started_) {
        Print(cells);
        return;
    }
    pending_.push_back(std::move(cells));
    if (pending_.size() >= kMeasuredRows)
        Start();
}

size_t TableWriter::Finish()
{
    if (!started_ && rows_ > 0)
        Start();
    return rows_;
}

void TableWriter::Start()
{
    widths_.assign(header_.size(), 0);
    for (size_t c = 0; c < header_.size(); ++c)
        widths_[c] = Width(header_[c]);
    for (const auto &row : pending_)
        for (size_t c = 0; c < row.size() && c < widths_.size(); ++c)
            widths_[c] = std::max(widths_[c], Width(row[c]));
    started_ = true;
    Print(header_);
    for (const auto &row : pending_)
        Print(row);
    pending_.clear();
    pending_.shrink_to_fit();
}

void TableWriter::Print(const std::vector<std::string> &cells)
{
    line_.clear();
    for (size_t c = 0; c < cells.size(); ++c) {
        line_ += cells[c];
        if (c + 1 < cells.size()) {
            size_t w = Width(cells[c]);
            size_t width = c < widths_.size() ? widths_[c] : 0;
            line_.append(width > w ? width - w + 2 : 2, ' ');
        }
    }
    line_ += '\n';
    std::cout << line_;
    if (!std::cout)
        CheckOutput();
}

// Prints a whole table (see TableWriter).
void PrintTable(const std::vector<std::string> &header, std::vector<std::vector<std::string>> rows)
{
    TableWriter table(header);
    for (auto &row : rows)
        table.Row(std::move(row));
    table.Finish();
}

void PrintFields(const std::vector<std::pair<std::string, std::string>> &fields)
{
    size_t w = 0;
    for (const auto &f : fields)
        w = std::max(w, f.first.size());
    for (const auto &f : fields)
        std::cout << f.first << ":" << std::string(w - f.first.size() + 1, ' ') << Printable(f.second) << "\n";
}

} // namespace ks
