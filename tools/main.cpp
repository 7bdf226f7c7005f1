// main.cpp - the kosched command line: its options, and the command groups of
// commands/ and the host agent's commands (host/commands.cpp) wired into it.
#include <CLI/CLI.hpp>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <list>

#include "commands/commands.h"
#include "text/escape.h"
#include "text/status.h"

namespace ks {
namespace {

// In the order that --help lists them.
const CommandGroup *const kGroups[] = {&kAppCommands, &kEventCommands, &kMenuCommands, &kTransferCommands,
                                       &kRefreshCommands};

int Run(int argc, char **argv)
{
    CLI::App app{"kosched: applications, scheduled events and menu items registered with the KoSched host "
                 "agent.\nExit codes: 0 success, 1 an operation failed, 2 a wrong command line.",
                 "kosched"};
    app.fallthrough();
    app.require_subcommand(1);
    app.set_version_flag("--version", "kosched " KOSCHED_VERSION);
    std::string registry;
    app.add_option("--registry", registry,
                   "the store file to use (sets KOSCHED_REGISTRY; default: $KOSCHED_REGISTRY, else "
                   "$XDG_STATE_HOME/kosched/registry.db, else ~/.local/state/kosched/registry.db)");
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
            c->callback([&action, &request, run = command.run] { action = [&request, run] { return run(request); }; });
        }
    }
    AddHostCommands(app, app.get_subcommand("event"), action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // A word that names no command: say so rather than that one is missing.
        std::vector<std::string> rest = app.remaining();
        if (dynamic_cast<const CLI::RequiredError *>(&e) && !rest.empty() && !rest[0].empty() && rest[0][0] != '-') {
            std::cerr << "kosched: unknown command \"" << rest[0] << "\"; kosched --help lists the commands\n";
            return kExitUsage;
        }
        std::cerr << "kosched: " << e.what() << "\nRun with --help for more information.\n";
        return kExitUsage;
    }
    if (!registry.empty())
        setenv("KOSCHED_REGISTRY", registry.c_str(), 1);
    if (!action)
        return kExitUsage;
    int code = action();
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
