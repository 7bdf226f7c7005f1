// edit.cpp - `kosched edit [APP]`: the tree, or one application's key, as a
// REGEDIT4 text in the user's editor; on save the difference is applied in
// one transaction.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <sys/wait.h>
#include <unistd.h>

#include "KoSched.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "commands/records.h"
#include "commands/transfer.h"
#include "text/escape.h"
#include "text/status.h"

namespace ks {

namespace {

// Runs $VISUAL, else $EDITOR, else vi on the file, as a shell command line
// (an editor may come with arguments, "code --wait"); its exit status, or -1
// when it did not end normally.
int RunEditor(const std::string &path, std::string *editor)
{
    const char *e = getenv("VISUAL");
    if (e == nullptr || *e == '\0')
        e = getenv("EDITOR");
    *editor = e != nullptr && *e != '\0' ? e : "vi";
    std::string line = *editor + " \"$1\"";
    pid_t pid = fork();
    if (pid < 0)
        Fail("edit: cannot start the editor: " + std::string(strerror(errno)));
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", line.c_str(), "sh", path.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Parses the edited text; every key it names lies at or below the scope.
bool ReadText(const std::string &text, const std::string &scope, std::vector<RegOp> *ops, RegParseError *err)
{
    ops->clear();
    if (!ParseRegFile(text, ops, err))
        return false;
    for (const RegOp &op : *ops) {
        if ((op.kind == RegOp::CreateKey || op.kind == RegOp::DeleteKey) && !AtOrBelow(op.path, scope)) {
            err->line = op.line;
            err->message = "key " + Printable(op.path) + " lies outside " + Printable(scope) + ", the key being edited";
            return false;
        }
    }
    return true;
}

void Keep(const std::string &path, const std::string &why)
{
    Fail("edit: " + why + "; nothing was changed; your text is kept in " + path);
}

} // namespace

int CmdEdit(const std::string &app, bool refresh, const TransferFields &f)
{
    RequireStore();
    std::string scope = ScopePath(app, "");
    std::string original;
    {
        ExportTree tree;
        RegistryGroup tx("edit");
        ReadExportTree(scope, RegFormat::Regedit4, &tree);
        tx.Commit("edit");
        RequireScope(app, "", tree);
        ReportLeftOut("edit", tree.leftOut, "nothing was changed (saving the text would delete them)");
        original = TreeText(tree, RegFormat::Regedit4);
    }

    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kosched-edit-XXXXXX.reg";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemps(name.data(), 4);
    if (fd < 0)
        Fail("edit: cannot make a file in " + pattern.substr(0, pattern.rfind('/')) + ": " + strerror(errno));
    std::string path = name.data();
    bool written = write(fd, original.data(), original.size()) == (ssize_t)original.size();
    int error = errno;
    if (close(fd) != 0 || !written) {
        unlink(path.c_str());
        Fail("edit: cannot write " + path + ": " + strerror(error));
    }

    std::vector<RegOp> ops;
    std::string text;
    for (;;) {
        std::string editor;
        int status = RunEditor(path, &editor);
        if (status != 0)
            Keep(path, "the editor (" + editor + ") " +
                           (status < 0 ? std::string("was stopped") : "exited with status " + std::to_string(status)));
        text = ReadWholeFile(path, "edit");
        if (text == original) {
            unlink(path.c_str());
            std::cout << "edit: no changes\n";
            return kExitOk;
        }
        RegParseError err{0, ""};
        if (ReadText(text, scope, &ops, &err))
            break;
        std::cerr << "kosched: edit: " << path << ":" << err.line << ": " << err.message << "\n"
                  << "kosched: edit: (r)eopen the editor or (a)bort? " << std::flush;
        std::string answer;
        if (!std::getline(std::cin, answer) || answer.empty() || (answer[0] != 'r' && answer[0] != 'R')) {
            std::cerr << "\n";
            Keep(path, "aborted");
        }
    }

    size_t changes = 0;
    {
        RegistryGroup tx("edit");
        // The tree must still be what the editor was given: a change made
        // meanwhile would otherwise be undone.
        ExportTree now;
        ReadExportTree(scope, RegFormat::Regedit4, &now);
        if (TreeText(now, RegFormat::Regedit4) != original)
            Keep(path, "the tree changed while you edited it");
        Snapshot before = ReadSnapshot(scope);
        ApplyOps(ops, path);
        Prune(ops, {scope}, true);
        changes = PrintDifference(before, ReadSnapshot(scope));
        if (f.dryRun) {
            std::cout << "edit --dry-run: " << Counted(changes, "change", "changes")
                      << " would be made; nothing was written; your text is kept in " << path << "\n";
            return kExitOk; // the group ends without a commit
        }
        tx.Commit("edit: committing the changes");
    }
    unlink(path.c_str());
    std::cout << "edit: " << Counted(changes, "change", "changes") << " applied\n";
    if (refresh && changes > 0) {
        LRESULT reply = KoSchedRefreshTessary();
        if (reply != 0)
            std::cout << "host refreshed (reply " << (long long)reply << ")\n";
        else
            std::cout << "no host agent answered the refresh\n";
    }
    return kExitOk;
}

} // namespace ks
