// complete.cpp - the candidates for the word being completed, from the command
// tree, the library's name tables for the values of --type and the like, and,
// for the names of applications, events and menu items, the store.
#include "help/help.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <strings.h>
#include <sys/stat.h>

#include "commands/records.h"
#include "history/history.h"
#include "text/escape.h"
#include "kosched_names.h"
#include "kosched_registry.h"
#include "text/names.h"

namespace ks {

namespace {

bool IsPositional(const CLI::Option *o)
{
    return o->get_lnames().empty() && o->get_snames().empty();
}

bool TakesValue(const CLI::Option *o)
{
    return o->get_type_size_max() > 0;
}

bool HasName(const CLI::Option *o, const std::string &name)
{
    for (const std::string &l : o->get_lnames())
        if ("--" + l == name)
            return true;
    for (const std::string &s : o->get_snames())
        if ("-" + s == name)
            return true;
    return false;
}

// The option of that name of the command, or of a command above it (kosched's
// own options are taken after any command).
const CLI::Option *FindOption(const CLI::App *command, const std::string &name)
{
    for (; command != nullptr; command = command->get_parent())
        for (const CLI::Option *o : command->get_options())
            if (!IsPositional(o) && HasName(o, name))
                return o;
    return nullptr;
}

std::vector<const CLI::Option *> Positionals(const CLI::App *command)
{
    return command->get_options([](const CLI::Option *o) { return IsPositional(o); });
}

std::vector<const CLI::App *> Subcommands(const CLI::App *command)
{
    return command->get_subcommands([](const CLI::App *c) { return !c->get_group().empty(); });
}

std::string OneLine(std::string text)
{
    for (char &c : text)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return text;
}

bool StartsWith(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

struct Output {
    bool files = false;
    std::vector<std::pair<std::string, std::string>> words;
    void Add(const std::string &word, const std::string &description, const std::string &prefix)
    {
        if (StartsWith(word, prefix) && word.find('\n') == std::string::npos)
            words.emplace_back(word, OneLine(description));
    }
};

// The names the store holds, when it exists: the store is never created here.
bool StoreExists()
{
    const char *path = KsRegistryPath();
    struct stat st;
    return path != nullptr && stat(path, &st) == 0;
}

void AddAppNames(Output &out, const std::string &prefix)
{
    std::vector<AppInfo> apps;
    if (!StoreExists() || LoadApps(&apps) != 0)
        return;
    for (const AppInfo &a : apps)
        out.Add(a.key, a.appName ? *a.appName : "", prefix);
}

void AddItemNames(Output &out, const std::string &kind, const std::string &app, const std::string &prefix)
{
    if (!StoreExists() || app.empty())
        return;
    if (kind == "event") {
        std::vector<EventInfo> events;
        if (LoadEvents(app, &events) == 0)
            for (const EventInfo &e : events)
                out.Add(e.name, e.displayName ? *e.displayName : "", prefix);
    } else {
        std::vector<MenuInfo> menus;
        if (LoadMenus(app, &menus) == 0)
            for (const MenuInfo &m : menus)
                out.Add(m.name, m.itemCmd ? *m.itemCmd : "", prefix);
    }
}

// The ids of the runs of an event in the run history, for event log --run,
// each with its start and result.
void AddRunIds(Output &out, const std::vector<std::string> &positionals, const std::string &lead,
               const std::string &value)
{
    if (positionals.size() < 2)
        return;
    std::vector<host::RunRecord> runs;
    std::string error;
    if (host::HistoryRead(positionals[0], positionals[1], 0, &runs, &error) != host::HistoryReading::Read)
        return;
    for (auto r = runs.rbegin(); r != runs.rend(); ++r)
        out.Add(lead + std::to_string(r->id), Printable(r->start + " " + r->result), lead + value);
}

// The words an option's value is made of, from the library's name tables
// (with "none", and "all" for the lists), a few time limits for --timeout
// and the host's --notify; list: the value is words joined with commas. False for an option without such words.
bool ValueWordsOf(std::string option, std::vector<std::string> *words, bool *list)
{
    if (StartsWith(option, "--current-"))
        option = "--" + option.substr(sizeof "--current-" - 1);
    *list = option == "--allow" || option == "--options";
    if (option == "--type" || option == "--allow")
        *words = LibraryNames(KsScheduleTypeName, 1);
    else if (option == "--units")
        *words = LibraryNames(KsScheduleUnitName, 1);
    else if (option == "--event-type")
        *words = LibraryNames(KsEventTypeName, 1);
    else if (option == "--options")
        *words = LibraryNames(KsScheduleOptionName, 0);
    else if (option == "--notify")
        *words = {"failures", "all"}; // and "none", as for every option here
    else if (option == "--timeout")
        *words = {"30min", "1h", "2h", "1d"}; // durations people often give a run, and "none"
    else
        return false;
    return true;
}

// The value of an option, as far as it is typed: a file name for the options
// that take one; the words of its name table for the others that have one,
// for a list the words not given yet after the last comma; an application's
// name for --app, an event of the --app application (app) for --event, the
// ids of the runs of the event the arguments name (positionals) for --run. lead
// ("" or "--option=") comes before each candidate, as the word typed holds it.
void AddValues(Output &out, const CLI::Option *o, const std::string &value, const std::string &lead,
               const std::string &app, const std::vector<std::string> &positionals)
{
    if (o->get_name() == "--run") {
        AddRunIds(out, positionals, lead, value);
        return;
    }
    if (o->get_name() == "--registry" || o->get_name() == "--file") {
        out.files = true;
        return;
    }
    if (o->get_name() == "--app") {
        AddAppNames(out, value);
        return;
    }
    if (o->get_name() == "--event") {
        AddItemNames(out, "event", app, value);
        return;
    }
    std::vector<std::string> words;
    bool list = false;
    if (!ValueWordsOf(o->get_name(), &words, &list))
        return;
    size_t comma = list ? value.rfind(',') : std::string::npos;
    std::string head = comma == std::string::npos ? "" : value.substr(0, comma + 1);
    if (head.empty()) {
        words.push_back("none");
        if (list)
            words.push_back("all");
    }
    for (const std::string &w : words) {
        bool given = false;
        for (size_t start = 0; start < head.size();) {
            size_t end = head.find(',', start);
            given = given || strcasecmp(head.substr(start, end - start).c_str(), w.c_str()) == 0;
            start = end + 1;
        }
        if (!given)
            out.Add(lead + head + w, "", lead + value);
    }
}

} // namespace

int Complete(const CLI::App &app, const std::vector<std::string> &words)
{
    Output out;
    const CLI::App *command = &app;
    std::vector<std::string> positionals;
    bool onlyPositionals = false;
    const CLI::Option *pending = nullptr; // an option whose value comes next
    std::string appOption;                // the value of --app
    std::string current = words.empty() ? "" : words.back();
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string &w = words[i];
        if (pending != nullptr) {
            if (pending->get_name() == "--registry")
                setenv("KOSCHED_REGISTRY", w.c_str(), 1);
            else if (pending->get_name() == "--app")
                appOption = w;
            pending = nullptr;
        } else if (onlyPositionals) {
            positionals.push_back(w);
        } else if (w == "--") {
            onlyPositionals = true;
        } else if (w.size() > 1 && w[0] == '-') {
            size_t eq = w.find('=');
            const CLI::Option *o = FindOption(command, w.substr(0, eq));
            if (o != nullptr && TakesValue(o)) {
                if (eq == std::string::npos)
                    pending = o;
                else if (o->get_name() == "--registry")
                    setenv("KOSCHED_REGISTRY", w.substr(eq + 1).c_str(), 1);
                else if (o->get_name() == "--app")
                    appOption = w.substr(eq + 1);
            }
        } else {
            const CLI::App *sub = nullptr;
            if (positionals.empty())
                for (const CLI::App *c : Subcommands(command))
                    if (c->get_name() == w)
                        sub = c;
            if (sub != nullptr)
                command = sub;
            else
                positionals.push_back(w);
        }
    }

    if (pending != nullptr) {
        AddValues(out, pending, current, "", appOption, positionals);
    } else if (!onlyPositionals && !current.empty() && current[0] == '-') {
        size_t eq = current.find('=');
        if (eq != std::string::npos) {
            const CLI::Option *o = FindOption(command, current.substr(0, eq));
            if (o != nullptr && TakesValue(o))
                AddValues(out, o, current.substr(eq + 1), current.substr(0, eq + 1), appOption, positionals);
        } else {
            for (const CLI::App *c = command; c != nullptr; c = c->get_parent())
                for (const CLI::Option *o : c->get_options()) {
                    if (IsPositional(o))
                        continue;
                    // --help and --version of a command above are its own.
                    if (c != command && (o == c->get_help_ptr() || o->get_name() == "--version"))
                        continue;
                    for (const std::string &l : o->get_lnames())
                        out.Add("--" + l, o->get_description(), current);
                }
        }
    } else if (std::vector<const CLI::App *> subs = Subcommands(command); !subs.empty() && positionals.empty()) {
        for (const CLI::App *c : subs)
            out.Add(c->get_name(), c->get_description(), current);
    } else {
        std::vector<const CLI::Option *> args = Positionals(command);
        if (positionals.size() < args.size()) {
            const std::string name = args[positionals.size()]->get_name();
            if (name == "application")
                AddAppNames(out, current);
            else if (name == "event" || name == "menu")
                AddItemNames(out, name, positionals.empty() ? "" : positionals[0], current);
            else if (name == "file")
                out.files = true;
        }
    }

    std::cout << (out.files ? "files" : "words") << "\n";
    for (const auto &[word, description] : out.words)
        std::cout << word << "\t" << description << "\n";
    std::cout.flush();
    return std::cout.good() ? 0 : 1;
}

} // namespace ks
