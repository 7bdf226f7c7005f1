/* strings.cpp - ANSI strings in the current ANSI code page.
 *
 * The ANSI code page follows the character set of the environment's locale
 * (LC_ALL, LC_CTYPE, LANG): UTF-8 is 65001, Shift_JIS is 932, anything else is
 * 1252. It is read once per process, as Windows fixes its ANSI code page at
 * start; a test may choose another with SeamSetCodePage.
 *
 * lstrlenA, lstrcpynA and lstrcatA catch a fault on unreadable memory
 * themselves (0, NULL, NULL); lstrcmpiA, CharPrevA and wsprintfA let it through
 * to the enclosing barrier. */
#include "runtime_internal.h"

#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <langinfo.h>
#include <pthread.h>

namespace {

pthread_once_t gLocaleOnce = PTHREAD_ONCE_INIT;
UINT gLocaleCodePage = 1252;

/* The character set named in a locale name such as "ja_JP.SJIS@euro": the part
 * after the dot, without a modifier. */
UINT CodePageOfLocaleName(const char *name)
{
    const char *dot = strchr(name, '.');
    if (dot == NULL)
        return 1252;
    char charset[64];
    size_t n = 0;
    for (const char *p = dot + 1; *p != '\0' && *p != '@' && n + 1 < sizeof charset; p++)
        charset[n++] = *p;
    charset[n] = '\0';
    return PlatformCodePageOfCharset(charset);
}

const char *LocaleNameFromEnvironment()
{
    const char *names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char *variable : names) {
        const char *value = getenv(variable);
        if (value != NULL && *value != '\0')
            return value;
    }
    return "C";
}

void DetectCodePage()
{
    /* The locale the environment asks for, without changing the process's own
     * (a library must not call setlocale). */
    locale_t locale = newlocale(LC_CTYPE_MASK, "", (locale_t)0);
    if (locale != (locale_t)0) {
        gLocaleCodePage = PlatformCodePageOfCharset(nl_langinfo_l(CODESET, locale));
        freelocale(locale);
        return;
    }
    /* Not installed here: the character set its name gives. */
    gLocaleCodePage = CodePageOfLocaleName(LocaleNameFromEnvironment());
}

bool IsLead932(unsigned c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

unsigned FoldAscii(unsigned c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

struct LengthArgs {
    LPCSTR s;
    size_t length;
};

void LengthBody(void *arg)
{
    LengthArgs *a = static_cast<LengthArgs *>(arg);
    a->length = strlen(a->s);
}

struct CopyArgs {
    LPSTR dst;
    LPCSTR src;
    UINT count;
};

void CopyBody(void *arg)
{
    CopyArgs *a = static_cast<CopyArgs *>(arg);
    LPSTR d = a->dst;
    LPCSTR s = a->src;
    UINT count = a->count;
    while (count > 1 && *s != '\0') {
        *d++ = *s++;
        count--;
    }
    *d = '\0';
}

void CatBody(void *arg)
{
    CopyArgs *a = static_cast<CopyArgs *>(arg);
    LPSTR d = a->dst;
    while (*d != '\0')
        d++;
    for (LPCSTR s = a->src; (*d = *s) != '\0'; d++, s++) {
    }
}

/* The output of wsprintfA: at most 1024 bytes, the terminating zero included. */
constexpr size_t kPrintfLimit = 1024;

struct Output {
    LPSTR buffer;
    size_t used;
};

void Put(Output *out, char c)
{
    if (out->used + 1 < kPrintfLimit)
        out->buffer[out->used++] = c;
}

void PutPadded(Output *out, const char *text, size_t length, int width, bool left, char pad)
{
    size_t fill = width > 0 && (size_t)width > length ? (size_t)width - length : 0;
    if (!left)
        for (size_t i = 0; i < fill; i++)
            Put(out, pad);
    for (size_t i = 0; i < length; i++)
        Put(out, text[i]);
    if (left)
        for (size_t i = 0; i < fill; i++)
            Put(out, ' ');
}

} // namespace

extern "C" UINT PlatformCodePageOfCharset(const char *charset)
{
    if (charset == NULL)
        return 1252;
    char name[32];
    size_t n = 0;
    for (const char *p = charset; *p != '\0' && n + 1 < sizeof name; p++) {
        char c = *p;
        if (c == '-' || c == '_')
            continue;
        name[n++] = (c >= 'A' && c <= 'Z') ? (char)(c + ('a' - 'A')) : c;
    }
    name[n] = '\0';
    if (strcmp(name, "utf8") == 0)
        return 65001;
    const char *shiftJis[] = {"shiftjis", "sjis", "cp932", "windows31j", "ms932", "mskanji"};
    for (const char *alias : shiftJis)
        if (strcmp(name, alias) == 0)
            return 932;
    return 1252;
}

extern "C" UINT GetACP(void)
{
    UINT chosen = SeamCodePage();
    if (chosen != 0)
        return chosen;
    pthread_once(&gLocaleOnce, DetectCodePage);
    return gLocaleCodePage;
}

extern "C" KOSCHED_API UINT KsAnsiCodePage(void)
{
    return GetACP();
}

extern "C" BOOL IsDBCSLeadByte(BYTE c)
{
    return GetACP() == 932 && IsLead932(c);
}

extern "C" int lstrlenA(LPCSTR s)
{
    if (s == NULL)
        return 0;
    LengthArgs args{s, 0};
    if (!PlatformProbe(LengthBody, &args))
        return 0;
    return args.length > (size_t)INT_MAX ? INT_MAX : (int)args.length;
}

extern "C" LPSTR lstrcpynA(LPSTR dst, LPCSTR src, int max)
{
    /* Copies at most max - 1 characters and always terminates; a count of 0 or
     * less writes nothing (it would name no room at all). */
    if (max <= 0)
        return dst;
    if (dst == NULL || src == NULL)
        return NULL; /* as the fault of reading or writing there would */
    CopyArgs args{dst, src, (UINT)max};
    if (!PlatformProbe(CopyBody, &args))
        return NULL;
    return dst;
}

extern "C" LPSTR lstrcatA(LPSTR dst, LPCSTR src)
{
    if (dst == NULL || src == NULL)
        return NULL; /* as the fault of reading or writing there would */
    CopyArgs args{dst, src, 0};
    if (!PlatformProbe(CatBody, &args))
        return NULL;
    return dst;
}

extern "C" int lstrcmpiA(LPCSTR a, LPCSTR b)
{
    if (a == NULL || b == NULL)
        return a == b ? 0 : (a == NULL ? -1 : 1);
    /* Letters compare without case, folded to lower case, so that the ASCII
     * punctuation between the two cases sorts before letters. In code page 932
     * the second byte of a double-byte character is compared as it is. */
    bool dbcs = GetACP() == 932;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    bool trail = false;
    for (;;) {
        unsigned c1 = *p++;
        unsigned c2 = *q++;
        if (!trail) {
            c1 = FoldAscii(c1);
            c2 = FoldAscii(c2);
        }
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (c1 == 0)
            return 0;
        trail = !trail && dbcs && IsLead932(c1);
    }
}

extern "C" LPSTR CharPrevA(LPCSTR start, LPCSTR current)
{
    if (current <= start)
        return const_cast<LPSTR>(start);
    const unsigned char *first = reinterpret_cast<const unsigned char *>(start);
    const unsigned char *here = reinterpret_cast<const unsigned char *>(current);
    UINT codePage = GetACP();
    if (codePage == 932) {
        /* Lead and trail bytes can only be told apart from the start. */
        const unsigned char *p = first;
        for (;;) {
            const unsigned char *next = p + ((IsLead932(*p) && p[1] != 0) ? 2 : 1);
            if (*p == 0 || next >= here)
                return reinterpret_cast<LPSTR>(const_cast<unsigned char *>(p));
            p = next;
        }
    }
    if (codePage == 65001) {
        /* Back over up to three continuation bytes to the lead byte whose
         * sequence ends here; a broken sequence steps back one byte. */
        const unsigned char *p = here - 1;
        int continuation = 0;
        while (p > first && continuation < 3 && (*p & 0xC0) == 0x80) {
            p--;
            continuation++;
        }
        unsigned lead = *p;
        int length = lead < 0x80                      ? 1
                     : (lead >= 0xC2 && lead <= 0xDF) ? 2
                     : (lead >= 0xE0 && lead <= 0xEF) ? 3
                     : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                      : 0;
        if (length == continuation + 1)
            return reinterpret_cast<LPSTR>(const_cast<unsigned char *>(p));
        return const_cast<LPSTR>(current - 1);
    }
    return const_cast<LPSTR>(current - 1);
}

extern "C" int wsprintfA(LPSTR buffer, LPCSTR format, ...)
{
    va_list args;
    va_start(args, format);
    Output out{buffer, 0};
    const char *f = format;
    while (*f != '\0') {
        if (*f != '%') {
            Put(&out, *f++);
            continue;
        }
        f++;
        if (*f == '%') {
            Put(&out, *f++);
            continue;
        }
        bool left = false, zero = false, alternate = false;
        for (;; f++) {
            if (*f == '-')
                left = true;
            else if (*f == '0')
                zero = true;
            else if (*f == '#')
                alternate = true;
            else
                break;
        }
        int width = 0;
        while (*f >= '0' && *f <= '9' && width < 1024)
            width = width * 10 + (*f++ - '0');
        while (*f >= '0' && *f <= '9')
            f++;
        int precision = -1;
        if (*f == '.') {
            f++;
            precision = 0;
            while (*f >= '0' && *f <= '9' && precision < 1024)
                precision = precision * 10 + (*f++ - '0');
            while (*f >= '0' && *f <= '9')
                f++;
        }
        bool isShort = false;
        /* 'l' names a 32-bit number here, as it does on Windows. */
        if (*f == 'l')
            f++;
        else if (*f == 'h') {
            isShort = true;
            f++;
        }
        char type = *f;
        if (type == '\0')
            break;
        f++;
        char digits[40];
        switch (type) {
        case 's': {
            const char *s = va_arg(args, const char *);
            if (s == NULL)
                s = "(null)";
            size_t length = 0;
            while (s[length] != '\0' && (precision < 0 || length < (size_t)precision))
                length++;
            PutPadded(&out, s, length, width, left, ' ');
            break;
        }
        case 'c': {
            char c = (char)va_arg(args, int);
            PutPadded(&out, &c, 1, width, left, ' ');
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X': {
            unsigned int raw = (unsigned int)va_arg(args, int);
            if (isShort)
                raw = (type == 'd' || type == 'i') ? (unsigned int)(int)(short)raw : (unsigned short)raw;
            bool negative = (type == 'd' || type == 'i') && (int)raw < 0;
            unsigned long long magnitude = negative ? 0ULL - (long long)(int)raw : raw;
            unsigned base = (type == 'x' || type == 'X') ? 16 : 10;
            const char *alphabet = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            char reversed[24];
            size_t n = 0;
            do {
                reversed[n++] = alphabet[magnitude % base];
                magnitude /= base;
            } while (magnitude != 0);
            size_t length = 0;
            if (negative)
                digits[length++] = '-';
            if (alternate && base == 16 && raw != 0) {
                digits[length++] = '0';
                digits[length++] = type;
            }
            int minimum = precision > 24 ? 24 : precision;
            for (int i = (int)n; i < minimum; i++)
                digits[length++] = '0';
            while (n > 0)
                digits[length++] = reversed[--n];
            if (zero && !left && precision < 0 && width > 0 && (size_t)width > length) {
                /* Zeros go between the sign or prefix and the digits. */
                size_t prefix = (negative ? 1 : 0) + ((alternate && base == 16 && raw != 0) ? 2 : 0);
                for (size_t i = 0; i < prefix; i++)
                    Put(&out, digits[i]);
                for (size_t i = length; i < (size_t)width; i++)
                    Put(&out, '0');
                for (size_t i = prefix; i < length; i++)
                    Put(&out, digits[i]);
            } else {
                PutPadded(&out, digits, length, width, left, ' ');
            }
            break;
        }
        default:
            /* Not a conversion this function knows: the character itself. */
            Put(&out, type);
            break;
        }
    }
    va_end(args);
    buffer[out.used] = '\0';
    return (int)out.used;
}
