// man3.cpp - the manual pages of section 3, one for each function of the
// public header (KoSched.h), written from the header's own comments: the
// comment above a declaration is its description, the header's opening
// comment gives the conventions every function shares, and the "--- Name ---"
// comments group the functions for SEE ALSO.
#include "help/help.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace ks {

namespace {

struct Function {
    std::string name, declaration, section;
    std::vector<std::string> comment; // its lines, without the comment marks
};

bool StartsWith(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string Trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// A line of a comment without its marks: "/* ", " * ", " */".
std::string CommentText(std::string line)
{
    line = Trim(line);
    if (StartsWith(line, "/*"))
        line = line.substr(2);
    size_t end = line.find("*/");
    if (end != std::string::npos)
        line = line.substr(0, end);
    if (StartsWith(line, "*"))
        line = line.substr(1);
    if (StartsWith(line, " "))
        line = line.substr(1);
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

// The functions of the header, in its order, and the lines of its opening
// comment. False when the header cannot be read or a function has no comment.
bool ReadHeader(const std::string &path, std::vector<Function> *functions, std::vector<std::string> *opening)
{
    std::ifstream in(path);
    if (!in) {
        std::cerr << "kosched: cannot read " << path << "\n";
        return false;
    }
    std::vector<std::string> comment;
    std::string section, line, declaration;
    bool inComment = false, first = true;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (!declaration.empty() || StartsWith(t, "KOSCHED_API ")) {
            declaration += (declaration.empty() ? "" : " ") + t;
            if (declaration.find(';') == std::string::npos)
                continue;
            size_t open = declaration.find('(');
            size_t nameStart = declaration.rfind(' ', open);
            Function f;
            f.name = declaration.substr(nameStart + 1, open - nameStart - 1);
            // As a caller reads it: without the export mark.
            f.declaration = declaration.substr(sizeof "KOSCHED_API " - 1);
            f.section = section;
            f.comment = comment;
            if (f.comment.empty()) {
                std::cerr << "kosched: " << path << ": " << f.name << " has no comment to describe it\n";
                return false;
            }
            functions->push_back(f);
            declaration.clear();
            comment.clear();
            continue;
        }
        if (!inComment && StartsWith(t, "/*")) {
            inComment = true;
            comment.clear();
        }
        if (inComment) {
            comment.push_back(CommentText(t));
            if (t.find("*/") != std::string::npos) {
                inComment = false;
                if (first)
                    *opening = comment;
                first = false;
                if (StartsWith(comment[0], "--- ")) {
                    std::string s = comment[0].substr(4);
                    section = Trim(s.substr(0, s.find(" -")));
                    comment.clear();
                }
            }
            continue;
        }
        comment.clear(); // a comment is a function's only right above it
    }
    return true;
}

// Lines of comment text as roff: a line that opens with "- " starts an item
// of a list, the lines after it (indented) continue it; the rest is running
// text, an empty line a new paragraph.
std::string Paragraphs(const std::vector<std::string> &lines)
{
    std::string out = ".PP\n";
    bool inList = false;
    for (const std::string &raw : lines) {
        std::string line = Trim(raw);
        if (line.empty()) {
            if (inList)
                out += ".RE\n";
            inList = false;
            out += ".PP\n";
            continue;
        }
        if (StartsWith(line, "- ")) {
            if (!inList)
                out += ".RS 2\n";
            inList = true;
            out += ".IP \\(bu 2\n";
            line = line.substr(2);
        }
        out += RoffEscape(line) + "\n";
    }
    if (inList)
        out += ".RE\n";
    return out;
}

// The first sentence of a description, for the NAME line.
std::string Summary(const std::vector<std::string> &comment)
{
    std::string text;
    for (const std::string &line : comment) {
        std::string t = Trim(line);
        if (t.empty() || StartsWith(t, "- "))
            break;
        text += (text.empty() ? "" : " ") + t;
        if (t.back() == ':')
            break; // a list follows
    }
    size_t end = text.find(". ");
    if (end != std::string::npos)
        text = text.substr(0, end);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    if (!text.empty() && text.back() == ':')
        text.pop_back();
    return text;
}

std::string Page(const Function &f, const std::vector<Function> &all, const std::vector<std::string> &conventions,
                 const std::string &version, const std::string &date)
{
    std::string upper;
    for (char c : f.name)
        upper += (char)toupper((unsigned char)c);
    std::ostringstream out;
    out << ".\\\" " << f.name << "(3): written by kosched __man3 from the comments of KoSched.h.\n"
        << ".TH \"" << upper << "\" 3 \"" << date << "\" \"kosched " << RoffEscape(version) << "\" \"KoSched\"\n"
        << ".SH NAME\n"
        << f.name << " \\- " << RoffEscape(Summary(f.comment)) << "\n"
        << ".SH SYNOPSIS\n"
        << ".nf\n"
        << ".B #include <KoSched.h>\n"
        << ".PP\n"
        << RoffEscape(f.declaration) << "\n"
        << ".fi\n"
        << ".PP\n"
        << "Compile and link with\n.BR \"$(pkg\\-config \\-\\-cflags \\-\\-libs kosched)\" ,\n"
        << "or with the CMake target\n.B KoSched::kosched\n(find_package(KoSched)).\n"
        << ".SH DESCRIPTION\n"
        << Paragraphs(f.comment);
    if (!conventions.empty())
        out << ".SH CONVENTIONS\n" << Paragraphs(conventions);
    out << ".SH \"SEE ALSO\"\n";
    std::vector<std::string> others;
    for (const Function &g : all)
        if (g.section == f.section && g.name != f.name)
            others.push_back(g.name);
    for (const std::string &o : others)
        out << ".BR " << o << " (3),\n";
    out << ".BR kosched (1)\n";
    return out.str();
}

} // namespace

int WriteFunctionPages(const std::string &header, const std::string &dir, const std::string &version,
                       const std::string &date)
{
    std::vector<Function> functions;
    std::vector<std::string> opening, conventions;
    if (!ReadHeader(header, &functions, &opening))
        return 1;
    // The opening comment's list of conventions, from its "Conventions" line on.
    bool in = false;
    for (const std::string &line : opening) {
        if (StartsWith(line, "Conventions")) {
            in = true;
            continue;
        }
        if (in)
            conventions.push_back(line);
    }
    for (const Function &f : functions) {
        std::string path = dir + "/" + f.name + ".3";
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << Page(f, functions, conventions, version, date);
        file.close();
        if (!file) {
            std::cerr << "kosched: writing " << path << " failed\n";
            return 1;
        }
    }
    return 0;
}

} // namespace ks
