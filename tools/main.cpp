// main.cpp - the kosched command line: its options, and the command groups of
// commands/ and the host agent's commands (host/commands.cpp) wired into it.
#include <CLI/CLI.hpp>

#include <clocale>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <list>

#include "kosched_registry.h"

#include "commands/agent_settings.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "help/help.h"
#include "host/host.h"
#include "text/escape.h"
#include "text/status.h"

namespace ks {
namespace {

// In the order that --help lists them.
const CommandGroup *const kGroups[] = {&kAppCommands,      &kEventCommands,    &kMenuCommands,
                                       &kScheduleCommands, &kTransferCommands, &kRefreshCommands};

// The date of the manual pages: SOURCE_DATE_EPOCH's, so that one source gives
// the same pages; none without it.
std::string ManDate()
{
    const char *epoch = getenv("SOURCE_DATE_EPOCH");
    if (epoch == nullptr || *epoch == '\0')
        return "";
    time_t t = (time_t)strtoll(epoch, nullptr, 10);
    struct tm day;
    char text[16];
    if (gmtime_r(&t, &day) == nullptr || strftime(text, sizeof text, "%Y-%m-%d", &day) == 0)
        return "";
    return text;
}

// "kosched event create": the command's words, as its usage line names it.
std::string CommandPath(const CLI::App *command)
{
    std::string path = command->get_name();
    for (const CLI::App *up = command->get_parent(); up != nullptr; up = up->get_parent())
        path = up->get_name() + " " + path;
    return path;
}

// The command whose words the command line reached when parsing stopped.
const CLI::App *DeepestCommand(const CLI::App &app)
{
    const CLI::App *command = &app;
    for (;;) {
        std::vector<CLI::App *> parsed = command->get_subcommands();
        if (parsed.empty())
            return command;
        command = parsed.back();
    }
}

// The words no command or option took, of the command and those above it.
std::vector<std::string> Leftovers(const CLI::App *command)
{
    std::vector<std::string> words;
    for (; command != nullptr; command = command->get_parent()) {
        std::vector<std::string> rest = command->remaining();
        words.insert(words.end(), rest.begin(), rest.end());
    }
    return words;
}

// A parse error of CLI11 as one line: "kosched: ", what is wrong, the word or
// option at fault, and the --help of the command it was given to.
std::string ParseErrorText(const CLI::App &app, const CLI::ParseError &e)
{
    const CLI::App *command = DeepestCommand(app);
    const std::string path = CommandPath(command);
    const std::string see = " (see " + path + " --help)";
    std::vector<std::string> rest = Leftovers(command);
    std::string first = rest.empty() ? "" : rest[0];
    bool isOption = !first.empty() && first[0] == '-';
    std::string what = e.what();

    if (dynamic_cast<const CLI::RequiredError *>(&e) || dynamic_cast<const CLI::ExtrasError *>(&e)) {
        if (isOption)
            return "kosched: unknown option \"" + Printable(first) + "\" for \"" + path + "\"" + see;
        std::vector<const CLI::App *> subcommands = command->get_subcommands({});
        if (!first.empty() && !subcommands.empty())
            return "kosched: unknown command \"" + Printable(first) + "\" for \"" + path + "\"" + see;
        if (!first.empty())
            return "kosched: unexpected argument \"" + Printable(first) + "\" for \"" + path + "\"" + see;
        // CLI11: "NAME is required" for a missing argument or option.
        const std::string required = " is required";
        if (what.size() > required.size() &&
            what.compare(what.size() - required.size(), required.size(), required) == 0 &&
            what.find(' ') == what.size() - required.size()) {
            std::string name = what.substr(0, what.size() - required.size());
            const char *kind = name[0] == '-' ? "option" : "argument";
            return "kosched: missing " + std::string(kind) + " \"" + name + "\" for \"" + path + "\"" + see;
        }
        if (!subcommands.empty()) {
            std::string names;
            for (const CLI::App *sub : subcommands)
                if (!sub->get_group().empty())
                    names += (names.empty() ? "" : ", ") + sub->get_name();
            return "kosched: \"" + path + "\" needs a command: " + names + see;
        }
    }
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e)) {
        // CLI11: "--every: 1 required TEXT missing".
        std::string name = what.substr(0, what.find(':'));
        if (!name.empty() && name[0] == '-' && what.find("missing") != std::string::npos)
            return "kosched: missing value for option \"" + name + "\" of \"" + path + "\"" + see;
        // CLI11: "--every: At Most 1 required but received 2", an option given twice.
        if (!name.empty() && name[0] == '-' && what.find(": At Most ") != std::string::npos)
            return "kosched: option \"" + name + "\" of \"" + path + "\" given more than once" + see;
    }
    // Anything else as CLI11 says it, on one line.
    for (char &c : what)
        if (c == '\n')
            c = ' ';
    return "kosched: " + Printable(what) + see;
}

// Runs a command of the tables. The commands that write the settings tree
// (create, set, delete, import, edit) and refresh send the host a refresh,
// through the library or themselves; each of them, and only they, warns once
// when the runtime directory cannot hold host windows, so that no refresh
// reaches a host: after the command, whether it succeeded or failed (a wrong
// command line, which writes nothing, and --no-refresh or --dry-run, which
// send no refresh, excepted). This is the one place that decides.
int RunCommand(const std::string &name, int (*run)(const Request &), const Request &request)
{
    bool refreshes = (name == "create" || name == "set" || name == "delete" || name == "import" || name == "edit" ||
                      name == "refresh") &&
                     !request.noRefresh;
    if (!refreshes)
        return run(request);
    int code;
    try {
        code = run(request);
    } catch (const Failure &f) {
        if (f.exitCode != kExitUsage)
            WarnRuntimeDir();
        throw;
    }
    WarnRuntimeDir();
    return code;
}

int Run(int argc, char **argv)
{
    CLI::App app{"kosched: applications, scheduled events and menu items registered with the KoSched host "
                 "agent.\nExit codes: 0 success, 1 an operation failed, 2 a wrong command line.",
                 "kosched"};
    app.fallthrough();
    app.require_subcommand(1);
    app.set_version_flag("--version", "kosched " KOSCHED_VERSION);
    std::string registry;
    bool system = false, user = false;
    CLI::Option *registryOption =
        app.add_option("--registry", registry,
                       "the store file to use (sets KOSCHED_REGISTRY; default: $KOSCHED_REGISTRY, else the "
                       "machine store " KS_MACHINE_REGISTRY " for root and the user's store "
                       "$XDG_STATE_HOME/kosched/registry.db, else ~/.local/state/kosched/registry.db, for "
                       "everyone else)");
    CLI::Option *systemOption =
        app.add_flag("--system", system,
                     "use the machine store " KS_MACHINE_REGISTRY
                     " (root writes it, every user reads it; the system agent runs its events)");
    CLI::Option *userOption =
        app.add_flag("--user", user,
                     "use your own store, also as root (with --system: app list and event list show both, with a "
                     "SCOPE column)");
    registryOption->excludes(systemOption)->excludes(userOption);
    std::function<int()> action;

    // Each command gets a request of its own; the one the command line names
    // runs once parsing ended.
    std::list<Request> requests;
    for (const CommandGroup *group : kGroups) {
        CLI::App *parent = &app;
        if (group->name != nullptr) {
            parent = app.add_subcommand(group->name, group->help);
            parent->require_subcommand(1);
        }
        for (size_t i = 0; i < group->count; ++i) {
            const Command &command = group->commands[i];
            CLI::App *c = parent->add_subcommand(command.name, command.help);
            Request &request = requests.emplace_back();
            command.addOptions(c, request);
            c->callback([&action, &request, run = command.run, name = command.name] {
                action = [&request, run, name] { return RunCommand(name, run, request); };
            });
        }
    }
    host::AddHostCommands(app, app.get_subcommand("event"), action);
    AddEventSettingsCommands(app.get_subcommand("event"), action);

    // Words for the shells' completions, and the manual pages: hidden
    // commands, from the same command tree.
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "__complete")
        return Complete(app, std::vector<std::string>(argv + 2, argv + argc));
    if (first == "__man" && argc == 3)
        return WriteManPages(app, argv[2], KOSCHED_VERSION, ManDate());
    if (first == "__man3" && argc == 4)
        return WriteFunctionPages(argv[2], argv[3], KOSCHED_VERSION, ManDate());
    // What a user's agent shows of the machine store, read in a process of its
    // own (host/machine.cpp).
    if (first == "__machine-tree" && argc == 2)
        return host::WriteMachineTree();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::cerr << ParseErrorText(app, e) << "\n";
        return kExitUsage;
    }
    if (!registry.empty())
        setenv("KOSCHED_REGISTRY", registry.c_str(), 1);
    // The scope chosen on the command line wins over a store the environment
    // names. Both: the listings of applications and events show the rows of
    // both stores, each naming its scope; any other command is refused.
    if (system && user) {
        std::string path = CommandPath(DeepestCommand(app));
        if (path != "kosched app list" && path != "kosched event list")
            throw Failure(kExitUsage, "--system and --user together list the applications or events of both "
                                      "stores (app list, event list); \"" +
                                          path + "\" uses one store (see " + path + " --help)");
        SetBothScopes(true);
    } else if (system || user) {
        unsetenv("KOSCHED_REGISTRY");
        setenv("KOSCHED_SCOPE", system ? "system" : "user", 1);
    }
    if (!action)
        return kExitUsage;
    int code;
    try {
        code = action();
    } catch (const Failure &f) {
        // A value the command refused: its message, then the command's --help.
        if (f.exitCode != kExitUsage)
            throw;
        throw Failure(kExitUsage, std::string(f.what()) + " (see " + CommandPath(DeepestCommand(app)) + " --help)");
    }
    CheckOutput();
    return code;
}

} // namespace
} // namespace ks

int main(int argc, char **argv)
{
    setlocale(LC_CTYPE, "");
    try {
        return ks::Run(argc, argv);
    } catch (const ks::Failure &f) {
        std::cerr << "kosched: " << ks::Printable(f.what()) << "\n";
        return f.exitCode;
    } catch (const std::exception &e) {
        std::cerr << "kosched: " << ks::Printable(e.what()) << "\n";
        return ks::kExitFailed;
    }
}
