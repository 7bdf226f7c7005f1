// writer.cpp - the REGEDIT4 text of keys and values.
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

} // namespace

std::string RegFileHeader()
{
    return std::string(kRegedit4) + "\r\n\r\n";
}

bool RegKeyText(const std::string &path, const std::vector<RegValue> &values, std::string *out,
                std::vector<std::string> *leftOut)
{
    if (HasLineBreak(path))
        return false;
    *out += "[HKEY_LOCAL_MACHINE\\" + path + "]\r\n";
    RegValueLines(values, out, leftOut);
    *out += "\r\n";
    return true;
}

void RegValueLines(const std::vector<RegValue> &values, std::string *out, std::vector<std::string> *leftOut)
{
    for (const RegValue &v : values) {
        if (HasLineBreak(v.name)) {
            leftOut->push_back(v.name);
            continue;
        }
        std::string line = v.name.empty() ? "@=" : "\"" + Escape(v.name) + "\"=";
        if (v.type == REG_SZ && PlainString(v.data)) {
            line += "\"" + Escape(v.data.substr(0, v.data.size() - 1)) + "\"";
        } else if (v.type == REG_DWORD && v.data.size() == 4) {
            unsigned long n = 0;
            for (int k = 3; k >= 0; --k)
                n = (n << 8) | (unsigned char)v.data[k];
            char buf[16];
            snprintf(buf, sizeof buf, "dword:%08lx", n);
            line += buf;
        } else {
            char buf[32];
            if (v.type == REG_BINARY)
                snprintf(buf, sizeof buf, "hex:");
            else
                snprintf(buf, sizeof buf, "hex(%lx):", (unsigned long)v.type);
            line += buf;
            size_t column = line.size();
            for (size_t i = 0; i < v.data.size(); ++i) {
                snprintf(buf, sizeof buf, "%02x", (unsigned char)v.data[i]);
                line += buf;
                column += 2;
                if (i + 1 < v.data.size()) {
                    line += ",";
                    ++column;
                    if (column > 76) {
                        line += "\\\r\n  ";
                        column = 2;
                    }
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
