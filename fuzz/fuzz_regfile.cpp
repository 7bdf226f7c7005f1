// fuzz_regfile.cpp - the .reg file reader of the kosched tool (ks::ParseRegFile)
// on arbitrary bytes: REGEDIT4 text, "Windows Registry Editor Version 5.00" in
// UTF-16LE or UTF-8, and anything else. It must never crash, hang or leak, and
// what it reads must survive a round trip: the values of a file that parsed,
// written out again with ks::WriteRegFile, parse back to the same values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "regfile/regfile.h"

namespace {

[[noreturn]] void Fail(const char *what, size_t at, const std::string &text)
{
    fprintf(stderr, "fuzz property failed: %s (value %zu)\n--- written file:\n%s\n---\n", what, at, text.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes(reinterpret_cast<const char *>(data), size);
    std::vector<ks::RegOp> ops;
    ks::RegParseError err{0, ""};
    if (!ks::ParseRegFile(bytes, &ops, &err)) {
        if (err.line < 1 || err.message.empty())
            Fail("a refused file without a line and message", 0, bytes);
        return 0;
    }

    // The values, key by key in file order, as an export would write them.
    std::vector<ks::RegKey> keys;
    std::vector<const ks::RegOp *> values;
    for (const ks::RegOp &op : ops) {
        if (op.kind != ks::RegOp::SetValue)
            continue;
        if (keys.empty() || keys.back().path != op.path)
            keys.push_back(ks::RegKey{op.path, {}});
        keys.back().values.push_back(ks::RegValue{op.name, op.type, op.data});
        values.push_back(&op);
    }
    std::vector<std::string> leftOut;
    std::string text = ks::WriteRegFile(keys, &leftOut);
    if (!leftOut.empty())
        return 0; // a name that a .reg file cannot hold (a line break)
    std::vector<ks::RegOp> again;
    ks::RegParseError err2{0, ""};
    if (!ks::ParseRegFile(text, &again, &err2))
        Fail(("a written file does not parse: line " + std::to_string(err2.line) + ": " + err2.message).c_str(), 0,
             text);
    size_t at = 0;
    for (const ks::RegOp &op : again) {
        if (op.kind != ks::RegOp::SetValue)
            continue;
        if (at >= values.size())
            Fail("more values after the round trip", at, text);
        const ks::RegOp &want = *values[at];
        if (op.path != want.path || op.name != want.name || op.type != want.type || op.data != want.data)
            Fail("a value changed in the round trip", at, text);
        at++;
    }
    if (at != values.size())
        Fail("values lost in the round trip", at, text);
    return 0;
}
