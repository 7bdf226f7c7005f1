// man.cpp - the manual pages of kosched, in roff (man(7)), from the command
// tree: kosched(1) with kosched's own options and commands, and a page for each
// group of commands (kosched-app(1), ...) with every command's arguments and
// options. The sections no command tree holds (exit status, environment,
// files) are written here.
#include "help/help.h"

#include <CLI/CLI.hpp>

#include <ctime>
#include <fstream>
#include <sstream>

namespace ks {

namespace {

// Text as roff shows it literally: backslashes escaped, no line taken as a
// request, dashes of option names as minus signs.
std::string Esc(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool lineStart = i == 0 || text[i - 1] == '\n';
        if (lineStart && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-' &&
                 (i == 0 || text[i - 1] == ' ' || text[i - 1] == '-' || text[i - 1] == '(' || text[i - 1] == ','))
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// A name (of a command, option or page) with every dash a minus sign, as
// typed.
std::string EscName(const std::string &name)
{
    std::string out;
    for (char c : Esc(name)) {
        if (c == '-' && !(out.size() >= 1 && out.back() == '\\'))
            out += "\\-";
        else
            out += c;
    }
    return out;
}

bool IsPositional(const CLI::Option *o)
{
    return o->get_lnames().empty() && o->get_snames().empty();
}

std::vector<const CLI::App *> Subcommands(const CLI::App *command)
{
    return command->get_subcommands([](const CLI::App *c) { return !c->get_group().empty(); });
}

std::string Path(const CLI::App *command)
{
    std::string path = command->get_name();
    for (const CLI::App *up = command->get_parent(); up != nullptr; up = up->get_parent())
        path = up->get_name() + " " + path;
    return path;
}

// The first line of a description: kosched's own carries the exit codes too.
std::string FirstLine(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// "kosched app create [OPTIONS] application event", in bold and italics.
std::string Synopsis(const CLI::App *command)
{
    std::string line = "\\fB" + EscName(Path(command)) + "\\fR";
    bool options = false;
    for (const CLI::Option *o : command->get_options())
        if (!IsPositional(o) && o != command->get_help_ptr())
            options = true;
    if (options)
        line += " [\\fIOPTIONS\\fR]";
    if (!Subcommands(command).empty())
        line += command->get_require_subcommand_min() > 0 ? " \\fICOMMAND\\fR" : " [\\fICOMMAND\\fR]";
    for (const CLI::Option *o : command->get_options())
        if (IsPositional(o))
            line += o->get_required() ? " \\fI" + Esc(o->get_name()) + "\\fR" : " [\\fI" + Esc(o->get_name()) + "\\fR]";
    return line;
}

// The arguments and options of a command as tagged paragraphs.
void Options(std::ostream &out, const CLI::App *command, bool withHelp)
{
    bool first = true;
    for (const CLI::Option *o : command->get_options()) {
        if (!IsPositional(o))
            continue;
        out << ".TP\n\\fI" << Esc(o->get_name()) << "\\fR" << (o->get_required() ? "" : " (optional)") << "\n"
            << Esc(o->get_description()) << "\n";
        first = false;
    }
    for (const CLI::Option *o : command->get_options()) {
        if (IsPositional(o) || (!withHelp && o == command->get_help_ptr()))
            continue;
        std::string names;
        for (const std::string &s : o->get_snames())
            names += (names.empty() ? "" : ", ") + std::string("\\fB\\-") + EscName(s) + "\\fR";
        for (const std::string &l : o->get_lnames())
            names += (names.empty() ? "" : ", ") + std::string("\\fB\\-\\-") + EscName(l) + "\\fR";
        if (o->get_type_size_max() > 0)
            names += " \\fI" + Esc(o->get_type_name()) + "\\fR";
        out << ".TP\n" << names << "\n" << Esc(o->get_description()) << "\n";
        first = false;
    }
    (void)first;
}

// One command of a page: its usage, what it does, its arguments and options.
void CommandSection(std::ostream &out, const CLI::App *command)
{
    out << ".SS " << EscName(Path(command)) << "\n"
        << Synopsis(command) << "\n.PP\n"
        << Esc(command->get_description()) << ".\n";
    Options(out, command, false);
    for (const CLI::App *sub : Subcommands(command))
        CommandSection(out, sub);
}

const char kExitStatus[] = R"(.SH "EXIT STATUS"
.TP
.B 0
success
.TP
.B 1
an operation failed: a status from the library or the registry, a missing
store for a command that only reads, a file or standard output that cannot be
read or written, a malformed .reg file, no host agent answering a refresh
.TP
.B 2
the command line is wrong: an unknown command or option, a missing argument, a
value out of range or malformed
.PP
Errors go to standard error, one line that starts with "kosched: ".
An error of the command line names the word at fault and the
.B \-\-help
of the command it was given to, as in
.PP
.RS
.nf
kosched: unknown command "crate" for "kosched event" (see kosched event \-\-help)
.fi
.RE
)";

const char kEnvironment[] = R"(.SH ENVIRONMENT
.TP
.B KOSCHED_REGISTRY
The registry store file (an SQLite database).
.B \-\-registry
sets it for one run.
.TP
.B XDG_STATE_HOME
Without
.BR KOSCHED_REGISTRY ,
the store is
.IR $XDG_STATE_HOME/kosched/registry.db ,
else
.IR ~/.local/state/kosched/registry.db .
.TP
.B KOSCHED_RUNTIME_DIR
The directory of the host agent's socket. It must belong to the user (or
root), not be a symbolic link and be closed to group and others.
.TP
.B XDG_RUNTIME_DIR
Without
.BR KOSCHED_RUNTIME_DIR ,
the socket's directory is
.IR $XDG_RUNTIME_DIR/kosched ,
else
.IR /tmp/kosched\-UID .
.TP
.B NO_COLOR
When set to a value that is not empty, kosched writes no colours. Without it,
listings are coloured only when standard output is a terminal and
.B TERM
is not
.BR dumb .
)";

// The host agent's page: when it fires events, what it keeps, its signals
// and its log.
const char kHostSections[] = R"(.SH "WHEN EVENTS FIRE"
The agent fires each event by its schedule in force: its
.B CurrentSchedule
(which the agent makes from the default schedule when the event has none).
.TP
.B Interval
at the next fire time by the library's rule; an event that never fired is due at once.
.TP
.B PresetTime
at the start time, then each period after it (on the start's grid, also after a late run).
.TP
.B UpTime
once per boot, when the machine has been up one period.
.TP
.B Startup
each time the agent starts.
.TP
.B ShutDown
when the agent is asked to stop (SIGTERM, SIGINT).
.TP
.B AsYouWork
like Interval, counting only time in which the session is not idle.
.TP
.BR Never ", " none
never by schedule;
.B kosched event run
still runs it.
.PP
Options:
.B TriggerIfMissed
(and
.BR IdleTimeOnly )
make missed periods due at once, as one catch-up firing; otherwise missed
periods are skipped.
.B IdleTimeOnly
holds a due firing until the session is idle (logind's idle hint).
.B PostInstall
fires once when the agent first sees the event.
.SH "DISABLED EVENTS AND TIME LIMITS"
These are the agent's own settings of an event, kept beside the store (see
FILES OF THE AGENT), never in the settings tree;
.B kosched
writes them and sends a refresh, and the agent reads them at each reload.
.TP
.B kosched event disable \fIAPP EVENT\fR
The agent fires the event by no schedule type (Startup, ShutDown and
PostInstall included) while it is disabled;
.B kosched event run
still runs it. Listings mark it
.B disabled
(JSON:
.BR "\(dqDisabled\(dq: true" ).
.TP
.B kosched event enable \fIAPP EVENT\fR
From then on it fires at the next time of its schedule. What came due while
it was disabled is not caught up: TriggerIfMissed, IdleTimeOnly and
PostInstall make no catch-up firing of it, nor does an UpTime firing of this
boot that passed meanwhile.
.TP
.B kosched event set \fIAPP EVENT\fR \-\-timeout \fIDURATION\fR
A run of the event (its ExecuteCmd, by schedule or by hand) that goes on past
the limit is ended as
.B kosched event abort
ends a run without AbortCmd: TERM to the run's process group, KILL after
.B \-\-kill\-after
seconds (5 unless set) when it still goes on. It is recorded with the result
.B timed out
and the signal (or exit status) it ended with beside it; it counts as a
failed run. A limit set or cleared
.RB ( "\-\-timeout none" )
while a run goes on applies to that run. The limit counts from the run's
start, time the machine slept included for a run an agent before this one
started.
.PP
An event deleted and made anew (by
.B kosched
or by another program through the store) has none of the old event's
settings.
.SH SIGNALS
.TP
.BR SIGTERM ", " SIGINT
stop: run the ShutDown events, wait for running commands up to
.B \-\-stop\-timeout
seconds, then TERM and, after
.B \-\-kill\-after
seconds, KILL to their process groups; exit 0.
.TP
.B SIGHUP
read the store again, as a refresh does
.RB ( "systemctl \-\-user reload kosched\-host" ).
.SH LOG
One line per event of note on standard output. When standard output is the
journal (JOURNAL_STREAM names it), each line starts with its priority:
.B <6>
information,
.B <4>
a warning (a skipped firing or record, a failed reload, a run that ended with
a non-zero exit status or a signal),
.B <3>
an error. An error that keeps the agent from starting goes to standard error,
as an error in the journal too. Elsewhere the lines are plain. Under systemd
the agent also tells
the unit's status (STATUS=): the events loaded, the runs going on and what is
due next.
.SH "DESKTOP NOTIFICATIONS"
When a run of an event fails (a non-zero exit status, a signal, a time limit,
a run lost when an agent before this one ended, a command that could not
start), the agent shows a desktop notification through
.B org.freedesktop.Notifications
on the session bus: the summary
.IR APP\(rsEVENT " failed" ,
the body the run's result, its application, event and trigger.
.B \-\-notify all
shows the runs that succeed too
.RI ( APP\(rsEVENT " finished" ),
.B \-\-notify none
shows no run. Runs that the agent itself ends as it stops are not shown. The calls go
out from a thread of their own and each ends within 10 seconds, answered or
not, so a slow notification server never holds up the events. Without a
session bus, or without a notification server on it, the agent says so once
in its log and goes on.
.PP
The tray shows the same: the item's status becomes
.B NeedsAttention
(its icon drawn in red) until the menu is opened; the event's submenu, and its
application's, show the icon
.B dialog\-error
and the line
.RI "Last run failed: " RESULT
until the event's submenu is opened, an item in it is activated, or a later
run of the event succeeds. The marks are the running agent's: they do not
outlive it.
.SH "FILES OF THE AGENT"
.TP
.I NAME.history.db
beside the store
.IR NAME.db :
the run history, an SQLite database of the agent's own, bounded per event
.RB ( \-\-history\-limit ),
with the last 256 KiB of each run's output.
.TP
.I NAME.settings.db
beside the store: the agent's settings of each event (disabled, the time limit
per run), an SQLite database written by
.B kosched
(the machine store's: by root only, read by every user; a user's store's: 0600).
.TP
.I RUNTIME/rdtessaryclass
the socket of the host window "RDTessaryClass", which the library's refresh reaches.
.TP
.I RUNTIME/host\-control
the control socket of
.BR "kosched event run" ,
.B abort
and
.BR "kosched host status" .
.TP
.I RUNTIME/host.lock
the lock that keeps a second agent from starting, with the first one's pid.
.PP
.I RUNTIME
is the runtime directory (see ENVIRONMENT).
)";

// The event page: how `event run --wait` ends, and what `event log` shows.
const char kEventSections[] = R"(.SH "WAITING FOR A RUN"
.B kosched event run \-\-wait
exits with the status of the run:
.TP
.B 0\-255
the command's exit status (127: not found, as the shell says)
.TP
.B 128+N
ended by signal N (143 for TERM, 137 for KILL), not by an abort
.TP
.B 120
aborted: an abort was asked for while it ran, whatever its end
.TP
.B 121
lost: the host agent went away before the run ended, or gave no sign of life
for 30 seconds (it sends one every 10)
.TP
.B 122
not started: refused (no such event, its last run goes on, no ExecuteCmd),
its command could not start, or taken off the queue (aborted while it waited
for a slot, the agent stopping)
.TP
.B 123
no host agent answers
.PP
A run that waits for a slot is waited for too. The agent's messages go to
standard error; with
.B \-\-output
standard output carries the run's output as it comes, control characters
escaped (line breaks and tabs kept) unless
.BR \-\-raw .
Interrupting the wait leaves the run going.
.SH "OUTPUT OF RUNS"
The host agent keeps the last 256 KiB of each run's output beside its row in
the run history, as long as the row
.RB ( "kosched host \-\-history\-limit" ).
.B kosched event log
prints it, and says on standard error when a run's output was longer and cut;
.B kosched event history
shows the run ids that
.B \-\-run
takes.
)";

const char kFiles[] = R"(.SH FILES
.TP
.I ~/.local/state/kosched/registry.db
The registry store, when neither
.B KOSCHED_REGISTRY
nor
.B XDG_STATE_HOME
is set.
.TP
.I ~/.local/state/kosched/registry.history.db
The host agent's run history, beside the store (for a store
.IR DIR/NAME.db ,
.IR DIR/NAME.history.db ).
.TP
.I ~/.local/state/kosched/registry.settings.db
The host agent's settings of each event (disabled, the time limit per run),
beside the store.
.TP
.I $XDG_RUNTIME_DIR/kosched/
The directory of the host agent's sockets.
.TP
.I /usr/lib/systemd/user/kosched\-host.service
The systemd user unit that runs
.BR "kosched host" .
)";

const char kExamples[] = R"(.SH EXAMPLES
.nf
kosched app create DemoApp \-\-app\-name "KoSched Demo" \-\-base\-path /opt/demo
kosched event create DemoApp Backup \-\-every 2h \-\-execute /opt/demo/backup.sh
kosched event list
kosched event show DemoApp Backup \-\-json
kosched export settings.reg
kosched \-\-registry /tmp/copy.db import settings.reg
systemctl \-\-user enable \-\-now kosched\-host
.fi
)";

void SeeAlso(std::ostream &out, const CLI::App &app, const std::string &self)
{
    std::vector<std::string> pages;
    if (self != "kosched")
        pages.push_back("kosched");
    for (const CLI::App *group : Subcommands(&app))
        if (!Subcommands(group).empty() && "kosched-" + group->get_name() != self)
            pages.push_back("kosched-" + group->get_name());
    out << ".SH \"SEE ALSO\"\n";
    for (size_t i = 0; i < pages.size(); ++i)
        out << ".BR " << EscName(pages[i]) << " (1)" << (i + 1 < pages.size() ? "," : "") << "\n";
}

void Header(std::ostream &out, const std::string &name, const std::string &version, const std::string &date)
{
    std::string upper;
    for (char c : name)
        upper += (char)toupper((unsigned char)c);
    out << ".\\\" " << name << "(1): written by kosched __man from its command tree.\n"
        << ".TH \"" << Esc(upper) << "\" 1 \"" << date << "\" \"kosched " << Esc(version) << "\" \"KoSched\"\n";
}

std::string MainPage(const CLI::App &app, const std::string &version, const std::string &date)
{
    std::ostringstream out;
    Header(out, "kosched", version, date);
    std::string summary = FirstLine(app.get_description()).substr(sizeof "kosched: " - 1);
    if (!summary.empty() && summary.back() == '.')
        summary.pop_back();
    out << ".SH NAME\nkosched \\- " << Esc(summary) << "\n"
        << ".SH SYNOPSIS\n"
        << "\\fBkosched\\fR [\\fB\\-\\-registry\\fR \\fIPATH\\fR] \\fICOMMAND\\fR ...\n.br\n"
        << "\\fBkosched\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR\n.br\n"
        << "\\fBkosched \\-\\-version\\fR\n"
        << ".SH DESCRIPTION\n"
        << ".B kosched\nlists, shows, creates, changes and deletes the applications, scheduled events and menu\n"
        << "items of a KoSched registry store, exports and imports the settings tree as\n"
        << ".I .reg\nfiles, sends the host agent the refresh message, and runs the host agent.\n"
        << "Every command and subcommand has\n.BR \\-\\-help .\n"
        << ".SH OPTIONS\n";
    Options(out, &app, true);
    out << ".PP\n.B \\-\\-registry\nis taken before or after the command.\n";
    out << ".SH COMMANDS\n";
    for (const CLI::App *c : Subcommands(&app))
        if (!Subcommands(c).empty())
            out << ".TP\n\\fB" << Esc(c->get_name()) << "\\fR "
                << (c->get_require_subcommand_min() > 0 ? "\\fICOMMAND\\fR" : "[\\fICOMMAND\\fR]") << "\n"
                << Esc(c->get_description()) << ": see\n.BR kosched\\-" << EscName(c->get_name()) << " (1).\n";
    for (const CLI::App *c : Subcommands(&app))
        if (Subcommands(c).empty())
            CommandSection(out, c);
    out << kExitStatus << kEnvironment << kFiles << kExamples;
    SeeAlso(out, app, "kosched");
    return out.str();
}

std::string GroupPage(const CLI::App &app, const CLI::App *group, const std::string &version, const std::string &date)
{
    std::ostringstream out;
    const std::string name = "kosched-" + group->get_name();
    Header(out, name, version, date);
    out << ".SH NAME\n" << EscName(name) << " \\- " << Esc(group->get_description()) << "\n.SH SYNOPSIS\n";
    bool own = false; // a group that is a command itself: kosched host
    for (const CLI::Option *o : group->get_options())
        if (o != group->get_help_ptr())
            own = true;
    if (own)
        out << Synopsis(group) << "\n.br\n";
    std::vector<const CLI::App *> commands = Subcommands(group);
    for (size_t i = 0; i < commands.size(); ++i)
        out << Synopsis(commands[i]) << "\n" << (i + 1 < commands.size() ? ".br\n" : "");
    out << ".SH DESCRIPTION\n\\fB" << EscName(Path(group)) << "\\fR: " << Esc(group->get_description()) << ".\n"
        << "Every command takes\n.B \\-\\-help\nand kosched's own\n.BR \\-\\-registry \" \" \\fIPATH\\fR\n"
        << "(see\n.BR kosched (1)).\n";
    if (own) {
        out << ".SH OPTIONS\n";
        Options(out, group, false);
    }
    out << ".SH COMMANDS\n";
    for (const CLI::App *c : commands)
        CommandSection(out, c);
    if (group->get_name() == "host")
        out << kHostSections;
    if (group->get_name() == "event")
        out << kEventSections;
    out << kExitStatus << kEnvironment << kFiles;
    SeeAlso(out, app, name);
    return out.str();
}

bool WritePage(const std::string &dir, const std::string &name, const std::string &text)
{
    std::string path = dir + "/" + name + ".1";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) {
        std::cerr << "kosched: writing " << path << " failed\n";
        return false;
    }
    return true;
}

} // namespace

std::string RoffEscape(const std::string &text)
{
    return Esc(text);
}

int WriteManPages(const CLI::App &app, const std::string &dir, const std::string &version, const std::string &date)
{
    if (!WritePage(dir, "kosched", MainPage(app, version, date)))
        return 1;
    for (const CLI::App *group : Subcommands(&app))
        if (!Subcommands(group).empty() &&
            !WritePage(dir, "kosched-" + group->get_name(), GroupPage(app, group, version, date)))
            return 1;
    return 0;
}

} // namespace ks
