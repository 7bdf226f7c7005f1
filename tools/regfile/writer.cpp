// writer.cpp - the text of keys and values in a .reg file: REGEDIT4, or
// "Windows Registry Editor Version 5.00" as Windows' editor writes it.
#include "regfile/regfile.h"

namespace ks {

bool HasLineBreak(const std::string &s)
{
    return s.find_first_of("\r\n") != std::string::npos;
}

namespace {

std::string Escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

bool PlainString(const std::string &data)
{
    if (data.empty() || data.back() != '\0')
        return false;
    for (size_t i = 0; i + 1 < data.size(); ++i)
        if (data[i] == '\0' || data[i] == '\r' || data[i] == '\n')
            return false;
    return true;
}

std::string NotText(const char *what)
{
    return std::string(what) + " is not valid text in the store's code page (" + AnsiCharsetName() +
           "), which a Windows Registry Editor 5.00 file needs";
}

} // namespace

std::string RegFileHeader(RegFormat format)
{
    return std::string(format == RegFormat::Windows5 ? kWindows5 : kRegedit4) + "\r\n\r\n";
}

bool RegKeyText(const std::string &path, const std::vector<RegValue> &values, std::string *out,
                std::vector<std::string> *leftOut)
{
    if (HasLineBreak(path))
        return false;
    *out += "[HKEY_LOCAL_MACHINE\\" + path + "]\r\n";
    std::vector<RegLeftOut> names;
    RegValueLines(values, out, &names);
    for (const RegLeftOut &n : names)
        leftOut->push_back(n.name);
    *out += "\r\n";
    return true;
}

bool RegKeyNameWritable(const std::string &name, RegFormat format, std::string *why)
{
    std::string utf8;
    if (HasLineBreak(name))
        *why = kLineBreakReason;
    else if (format == RegFormat::Windows5 && !AnsiToUtf8(name, &utf8))
        *why = NotText("its name");
    else
        return true;
    return false;
}

void RegValueLines(const std::vector<RegValue> &values, std::string *out, std::vector<RegLeftOut> *leftOut,
                   RegFormat format)
{
    bool unicode = format == RegFormat::Windows5;
    for (const RegValue &v : values) {
        std::string name = v.name;
        if (HasLineBreak(name)) {
            leftOut->push_back({v.name, kLineBreakReason});
            continue;
        }
        if (unicode && !AnsiToUtf8(v.name, &name)) {
            leftOut->push_back({v.name, NotText("its name")});
            continue;
        }
        std::string line = name.empty() ? "@=" : "\"" + Escape(name) + "\"=";
        // The bytes of hex data: in a 5.00 file text types are UTF-16LE.
        std::string data = v.data;
        bool text = v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ;
        if (v.type == REG_SZ && PlainString(v.data)) {
            std::string s = v.data.substr(0, v.data.size() - 1);
            if (unicode && !AnsiToUtf8(v.data.substr(0, v.data.size() - 1), &s)) {
                leftOut->push_back({v.name, NotText("its text")});
                continue;
            }
            *out += line + "\"" + Escape(s) + "\"\r\n";
            continue;
        }
        if (v.type == REG_DWORD && v.data.size() == 4) {
            unsigned long n = 0;
            for (int k = 3; k >= 0; --k)
                n = (n << 8) | (unsigned char)v.data[k];
            char buf[16];
            snprintf(buf, sizeof buf, "dword:%08lx", n);
            *out += line + buf + "\r\n";
            continue;
        }
        if (unicode && text) {
            std::string utf8;
            if (!AnsiToUtf8(v.data, &utf8)) {
                leftOut->push_back({v.name, NotText("its text")});
                continue;
            }
            data = Utf8ToUtf16le(utf8);
        }
        char buf[32];
        if (v.type == REG_BINARY)
            snprintf(buf, sizeof buf, "hex:");
        else
            snprintf(buf, sizeof buf, "hex(%lx):", (unsigned long)v.type);
        line += buf;
        size_t column = line.size();
        for (size_t i = 0; i < data.size(); ++i) {
            snprintf(buf, sizeof buf, "%02x", (unsigned char)data[i]);
            line += buf;
            column += 2;
            if (i + 1 < data.size()) {
                line += ",";
                ++column;
                if (column > 76) {
                    line += "\\\r\n  ";
                    column = 2;
                }
            }
        }
        *out += line + "\r\n";
    }
}

std::string WriteRegFile(const std::vector<RegKey> &keys, std::vector<std::string> *leftOut)
{
    std::string out = RegFileHeader();
    for (const RegKey &key : keys) {
        std::vector<std::string> values;
        if (!RegKeyText(key.path, key.values, &out, &values)) {
            leftOut->push_back("key \"" + key.path + "\"");
            continue;
        }
        for (const std::string &name : values)
            leftOut->push_back("value \"" + name + "\" of key \"" + key.path + "\"");
    }
    return out;
}

} // namespace ks
