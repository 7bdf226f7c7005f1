// escape.h - names and texts as a terminal may show them.
#pragma once

#include <string>

namespace ks {

// A name or text as a terminal may show it: control characters (C0, DEL and,
// in UTF-8, C1 and malformed bytes) as \n, \r, \t or \xNN, so that a name
// cannot move the cursor, end a line or start an escape sequence. Everything
// else, backslashes included, stays as it is.
std::string Printable(const std::string &text);
// A command's output as a terminal may show it: as Printable, but line breaks
// and tabs kept, so that its lines stay lines.
std::string PrintableOutput(const std::string &text);

} // namespace ks
