// escape.cpp - names and texts as a terminal may show them.
#include "text/escape.h"

#include <cstdio>

#include "kosched_registry.h"

namespace ks {

std::string Printable(const std::string &text)
{
    bool utf8 = KsAnsiCodePage() == 65001;
    std::string out;
    char buf[8];
    auto hex = [&](unsigned char c) {
        snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    };
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\n' || c == '\r' || c == '\t') {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            hex(c);
            ++i;
        } else if (c < 0x80 || !utf8) {
            out.push_back((char)c);
            ++i;
        } else {
            // One whole UTF-8 sequence, or its first byte escaped.
            size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
            bool whole = n != 0 && i + n <= text.size();
            for (size_t k = 1; whole && k < n; ++k)
                whole = ((unsigned char)text[i + k] & 0xC0) == 0x80;
            if (whole && n == 3) {
                unsigned char d = (unsigned char)text[i + 1];
                whole = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0); // overlong, surrogate
            }
            if (whole && n == 4) {
                unsigned char d = (unsigned char)text[i + 1];
                whole = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90); // overlong, past U+10FFFF
            }
            if (whole && n == 2 && c == 0xC2 && (unsigned char)text[i + 1] < 0xA0)
                whole = false; // U+0080 to U+009F: C1 controls
            if (!whole) {
                hex(c);
                ++i;
                continue;
            }
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

std::string PrintableOutput(const std::string &text)
{
    std::string out;
    size_t from = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '\n' || text[i] == '\t') {
            out += Printable(text.substr(from, i - from));
            if (i < text.size())
                out.push_back(text[i]);
            from = i + 1;
        }
    return out;
}

} // namespace ks
