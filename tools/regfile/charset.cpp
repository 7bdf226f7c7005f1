// charset.cpp - the text of .reg files between the store's ANSI code page,
// UTF-8 and UTF-16LE.
#include "regfile/regfile.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>

#include "kosched_registry.h"

namespace ks {

namespace {

bool ValidUtf8(const std::string &s)
{
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = (unsigned char)s[i];
        int extra;
        unsigned long cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= n)
                return false;
            unsigned char d = (unsigned char)s[i + k];
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const unsigned long minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Converts in from one iconv character set into another; false at a byte
// sequence the source does not define or the target cannot hold.
bool Convert(const char *to, const char *from, const std::string &in, std::string *out)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1)
        return false;
    std::string result;
    std::vector<char> inbuf(in.begin(), in.end());
    char *src = inbuf.data();
    size_t left = inbuf.size();
    bool ok = true;
    while (left > 0) {
        char buf[256];
        char *dst = buf;
        size_t room = sizeof buf;
        size_t r = iconv(cd, &src, &left, &dst, &room);
        result.append(buf, dst - buf);
        if (r == (size_t)-1 && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    iconv_close(cd);
    if (ok)
        *out = result;
    return ok;
}

} // namespace

const char *AnsiCharsetName()
{
    switch (KsAnsiCodePage()) {
    case 65001:
        return "UTF-8";
    case 932:
        return "CP932";
    default:
        return "CP1252";
    }
}

bool Utf8ToAnsi(const std::string &in, std::string *out)
{
    if (!ValidUtf8(in))
        return false;
    const char *charset = AnsiCharsetName();
    if (strcmp(charset, "UTF-8") == 0) {
        *out = in;
        return true;
    }
    return Convert(charset, "UTF-8", in, out);
}

bool AnsiToUtf8(const std::string &in, std::string *out)
{
    const char *charset = AnsiCharsetName();
    if (strcmp(charset, "UTF-8") == 0) {
        if (!ValidUtf8(in))
            return false;
        *out = in;
        return true;
    }
    return Convert("UTF-8", charset, in, out);
}

std::string Utf8ToUtf16le(const std::string &utf8)
{
    std::string out;
    out.reserve(utf8.size() * 2);
    auto unit = [&out](unsigned long u) {
        out.push_back((char)(u & 0xFF));
        out.push_back((char)(u >> 8));
    };
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        int n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        unsigned long cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < n && i + k < utf8.size(); ++k)
            cp = (cp << 6) | ((unsigned char)utf8[i + k] & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

} // namespace ks
