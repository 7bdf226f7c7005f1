// transfer.cpp - `kosched export` and `kosched import`: the settings tree as
// a .reg file and back (and the command table of `kosched edit`, edit.cpp).
#include "commands/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>

#include <CLI/CLI.hpp>

#include "commands/common.h"
#include "commands/filemap.h"
#include "commands/plan.h"
#include "commands/transfer.h"
#include "regfile/regfile.h"
#include "regfile/tree.h"
#include "text/escape.h"
#include "text/status.h"

namespace ks {

namespace {

const char *Plural(size_t n, const char *one, const char *many)
{
    return n == 1 ? one : many;
}

} // namespace

// The key an export or an edit starts at: the settings root, an
// application's key or an event's key.
std::string ScopePath(const std::string &app, const std::string &event)
{
    std::string path = SettingsRootPath();
    if (!app.empty()) {
        RequireName("application", app);
        path += "\\" + app;
    }
    if (!event.empty()) {
        RequireName("event", event);
        path += "\\Events\\" + event;
    }
    return path;
}

// Fails when the application or event of a scope does not exist.
void RequireScope(const std::string &app, const std::string &event, const ExportTree &tree)
{
    if (tree.found || app.empty())
        return;
    if (event.empty())
        Fail(NotRegistered(app));
    RequireApp(app);
    Fail("event \"" + event + "\" of \"" + app + "\" does not exist (kosched event list " + app + " shows its events)");
}

int CmdExport(const std::string &file, const TransferFields &f)
{
    // The tree is read in one transaction and written after it ended, so that
    // no lock is held while the output is written.
    RequireStore();
    if (!f.event.empty() && f.app.empty())
        Usage("--event needs --app: an event is named within its application");
    RegFormat format = f.format == 5 ? RegFormat::Windows5 : RegFormat::Regedit4;
    std::string path = ScopePath(f.app, f.event);
    ExportTree tree;
    {
        RegistryGroup tx("export");
        ReadExportTree(path, format, &tree);
        tx.Commit("export");
    }
    RequireScope(f.app, f.event, tree);

    bool toStdout = file.empty() || file == "-";
    std::string where = toStdout ? std::string("standard output") : file;
    FILE *out = toStdout ? stdout : fopen(file.c_str(), "wb");
    if (out == nullptr)
        Fail("export: cannot write " + file + ": " + strerror(errno));
    auto put = [&](const std::string &text) {
        // A 5.00 file is UTF-16LE with its byte order mark, as Windows' editor writes it.
        std::string bytes = format == RegFormat::Windows5 ? Utf8ToUtf16le(text) : text;
        if (fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
            int error = errno;
            if (!toStdout)
                fclose(out);
            Fail("export: cannot write " + where + ": " + strerror(error));
        }
    };
    if (format == RegFormat::Windows5 && fwrite("\xFF\xFE", 1, 2, out) != 2) {
        int error = errno;
        if (!toStdout)
            fclose(out);
        Fail("export: cannot write " + where + ": " + strerror(error));
    }
    EmitTree(tree, format, put);
    size_t written = tree.keys.size();
    int error = 0;
    if (fflush(out) != 0 || ferror(out))
        error = errno != 0 ? errno : EIO;
    if (!toStdout && fclose(out) != 0 && error == 0)
        error = errno;
    if (error != 0)
        Fail("export: cannot write " + where + ": " + strerror(error));
    if (!toStdout)
        std::cout << "exported " << written << Plural(written, " key", " keys") << " to " << file << "\n";
    ReportLeftOut("export", tree.leftOut, "everything else was written to " + where);
    return kExitOk;
}

void ReportLeftOut(const std::string &command, const std::vector<std::string> &leftOut, const std::string &rest)
{
    if (leftOut.empty())
        return;
    bool names = true;
    for (const std::string &what : leftOut) {
        std::cerr << "kosched: " << command << ": left out " << Printable(what) << "\n";
        names = names && what.size() >= strlen(kLineBreakReason) &&
                what.compare(what.size() - strlen(kLineBreakReason), std::string::npos, kLineBreakReason) == 0;
    }
    Fail(command + ": " + std::to_string(leftOut.size()) +
         (names ? Plural(leftOut.size(), " name", " names")
                : Plural(leftOut.size(), " key or value", " keys and values")) +
         " could not be written (listed above)" + (rest.empty() ? "" : "; " + rest));
}

std::string ReadWholeFile(const std::string &file, const char *command)
{
    std::string bytes;
    FILE *in = fopen(file.c_str(), "rb");
    if (in == nullptr)
        Fail(std::string(command) + ": cannot read " + file + ": " + strerror(errno));
    FileStamp before = StampOf(fileno(in));
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        bytes.append(buf, n);
    int error = ferror(in) ? errno : 0;
    bool changed = Differs(before, StampOf(fileno(in)));
    fclose(in);
    if (error != 0)
        Fail(std::string(command) + ": cannot read " + file + ": " + strerror(error));
    if (changed)
        FailChanged(command, file, "nothing was changed");
    return bytes;
}

int CmdImport(const std::string &file, bool refresh, const TransferFields &f)
{
    FileMap bytes(file, "import");
    RegParseError error{0, ""};
    auto release = [&bytes](size_t offset) { bytes.Release(offset); };
    // The file is read twice: once to check all of it, so that a file that
    // does not parse changes nothing (not even a store it would make), then
    // once more inside the transaction, each change applied as it is read.
    // Neither the file nor its changes are held whole; only --replace and
    // --dry-run, which look at the whole file, keep its changes.
    std::vector<RegOp> ops;
    bool whole = f.replace || f.dryRun;
    RegOpSink keep = [&ops](const RegOp &op) { ops.push_back(op); };
    RegOpSink check = [](const RegOp &) {};
    bool parsed = ParseRegFile(bytes.data(), bytes.size(), whole ? keep : check, &error, release);
    // A file that changed under the reader says nothing certain, not even
    // where it does not parse.
    bytes.RequireUnchanged("nothing was imported");
    if (!parsed)
        Fail(file + ":" + std::to_string(error.line) + ": " + error.message + "; nothing was imported");
    if (f.dryRun)
        RequireStore();

    OpCounts counts;
    {
        RegistryGroup tx("import");
        if (whole) {
            std::vector<std::string> scopes = f.replace ? TopKeys(ops) : std::vector<std::string>{};
            Snapshot before;
            if (f.dryRun)
                before = ReadSnapshot(SettingsRootPath());
            counts = ApplyOps(ops, file);
            if (f.replace)
                Prune(ops, scopes, false);
            if (f.dryRun) {
                size_t changes = PrintDifference(before, ReadSnapshot(SettingsRootPath()));
                std::cout << "import --dry-run " << file << ": " << changes << Plural(changes, " change", " changes")
                          << " would be made; nothing was written\n";
                return kExitOk; // the group ends without a commit
            }
        } else {
            OpApplier applier(file);
            RegOpSink apply = [&applier](const RegOp &op) { applier.Apply(op); };
            // The file is the same bytes as in the check, unless it changed
            // since: then the group ends without a commit.
            parsed = ParseRegFile(bytes.data(), bytes.size(), apply, &error, release);
            bytes.RequireUnchanged("nothing was imported");
            if (!parsed)
                Fail(file + ":" + std::to_string(error.line) + ": " + error.message + "; nothing was imported");
            counts = applier.Finish();
        }
        bytes.RequireUnchanged("nothing was imported");
        tx.Commit("import: committing " + file);
    }
    std::cout << "imported " << file << ": " << counts.keys << Plural(counts.keys, " key, ", " keys, ") << counts.values
              << Plural(counts.values, " value", " values") << ", " << counts.deletions
              << Plural(counts.deletions, " deletion", " deletions") << (f.replace ? ", keys replaced" : "") << "\n";
    if (refresh) {
        LRESULT reply = KoSchedRefreshTessary();
        if (reply != 0)
            std::cout << "host refreshed (reply " << (long long)reply << ")\n";
        else
            std::cout << "no host agent answered the refresh\n";
    }
    return kExitOk;
}

namespace {

void AddFormat(CLI::App *c, TransferFields &f)
{
    c->add_option("--format", f.format, "4: REGEDIT4 (the default); 5: Windows Registry Editor 5.00, UTF-16LE")
        ->check(CLI::IsMember({4, 5}));
}

const Command kCommands[] = {
    {"export",
     "write the settings tree, or the key of one application or event, as a .reg file (REGEDIT4, or Windows "
     "Registry Editor 5.00 as Windows writes it)",
     [](CLI::App *c, Request &r) {
         TransferFields &f = r.MakeFields<TransferFields>();
         c->add_option("file", r.file, "the file to write (default: standard output)");
         c->add_option("--app", f.app, "only this application's key and everything below it");
         c->add_option("--event", f.event, "only this event of the --app application, with its schedules");
         AddFormat(c, f);
     },
     [](const Request &r) { return CmdExport(r.file, r.Fields<TransferFields>()); }},
    {"import",
     "apply a .reg file (REGEDIT4, or Windows Registry Editor 5.00 in UTF-16LE) in one transaction: all of it or, "
     "on any error, nothing; then refresh the host",
     [](CLI::App *c, Request &r) {
         TransferFields &f = r.MakeFields<TransferFields>();
         c->add_option("file", r.file, "the .reg file to read")->required();
         c->add_flag("--no-refresh", r.noRefresh, "do not refresh the host afterwards");
         c->add_flag("--replace", f.replace,
                     "make the file's keys exactly what it says: their values and subkeys that the file does not "
                     "name are deleted");
         // A dry run sends no refresh either.
         c->add_flag("--dry-run", f.dryRun, "print what would change, and change nothing")
             ->each([&r](const std::string &) { r.noRefresh = true; });
     },
     [](const Request &r) { return CmdImport(r.file, !r.noRefresh, r.Fields<TransferFields>()); }},
    {"edit",
     "edit the settings tree, or one application's key, as a REGEDIT4 text in $VISUAL or $EDITOR; on save the "
     "difference is shown and applied in one transaction; then refresh the host",
     [](CLI::App *c, Request &r) {
         TransferFields &f = r.MakeFields<TransferFields>();
         c->add_option("application", r.app, "only this application's key and everything below it");
         c->add_flag("--no-refresh", r.noRefresh, "do not refresh the host afterwards");
         c->add_flag("--dry-run", f.dryRun, "print what the edited text would change, and change nothing")
             ->each([&r](const std::string &) { r.noRefresh = true; });
     },
     [](const Request &r) { return CmdEdit(r.app, !r.noRefresh, r.Fields<TransferFields>()); }},
};

} // namespace

const CommandGroup kTransferCommands = {nullptr, nullptr, kCommands, std::size(kCommands)};

} // namespace ks
