// output.cpp - tables and JSON arrays printed row by row while a listing runs,
// so that a listing takes the same memory for ten rows and for a million.
#include "cli.h"

#include <iostream>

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

void JsonArrayWriter::Add(const std::string &element)
{
    // Each element indented one level, as a whole array dumped with an indent
    // of 2 would show it.
    line_.assign(count_++ == 0 ? "[\n  " : ",\n  ");
    size_t from = 0;
    for (size_t at; (at = element.find('\n', from)) != std::string::npos; from = at + 1) {
        line_.append(element, from, at + 1 - from);
        line_ += "  ";
    }
    line_.append(element, from, std::string::npos);
    std::cout << line_;
    if (!std::cout)
        CheckOutput();
}

void JsonArrayWriter::Finish() { std::cout << (count_ == 0 ? "[]\n" : "\n]\n"); }

} // namespace ks
