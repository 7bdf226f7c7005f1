// help.h - what kosched tells about itself from its own command tree (the
// CLI11 app that main.cpp builds): the words a shell completes, and the
// manual pages, also those of the library's functions.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace ks {

// `kosched __complete WORD...`: the words of a command line after "kosched",
// the last one the word being completed (empty for a new word). Prints
// "words" or "files" on the first line (files: the shell completes a file
// name), then one candidate a line, its description after a tab. Candidates
// that name applications, events and menu items come from the store when it
// exists; a missing store is never created.
int Complete(const CLI::App &app, const std::vector<std::string> &words);

// `kosched __man DIR`: writes the manual pages kosched.1, kosched-GROUP.1 for
// each group of commands, into DIR. date: the date the pages give ("" for
// none).
int WriteManPages(const CLI::App &app, const std::string &dir, const std::string &version, const std::string &date);

// `kosched __man3 HEADER DIR`: writes a page of section 3, NAME.3, for each
// function that the public header HEADER declares, from its comments, into
// DIR. Fails (1) when a function has no comment.
int WriteFunctionPages(const std::string &header, const std::string &dir, const std::string &version,
                       const std::string &date);

// Text as roff shows it literally: backslashes escaped, no line taken as a
// request, dashes of names as minus signs.
std::string RoffEscape(const std::string &text);

} // namespace ks
