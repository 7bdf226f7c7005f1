// commands.cpp - the command line of the host agent: `kosched host` (the
// agent), `kosched host status`, the actions on an event that the running
// agent carries out (`kosched event run|abort|start|close|update|properties|
// progress APP EVENT`) and `kosched event history`.
#include "host.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>

#include "commands/common.h"
#include "commands/history.h"
#include "output/table.h"
#include "text/escape.h"

#include "kosched_schedule.h"

namespace ks {

namespace {

using json = nlohmann::ordered_json;

json Control(const json &request)
{
    std::string reply, error;
    if (!host::ControlRequest(request.dump(), &reply, &error))
        Fail(error);
    json j = json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        Fail("the host agent answered something that is not JSON: " + reply);
    if (!j.value("ok", false))
        Fail(j.value("error", std::string("the host agent refused the request")));
    return j;
}

int EventAction(const std::string &command, const std::string &app, const std::string &event)
{
    if (app.empty() || event.empty())
        Usage("the application and event names must not be empty");
    json j = Control(json{{"command", command}, {"app", app}, {"event", event}});
    std::cout << j.value("message", std::string("done")) << "\n";
    return kExitOk;
}

int HostStatus(bool asJson)
{
    json j = Control(json{{"command", "status"}});
    if (asJson) {
        std::cout << j.dump(2) << "\n";
        return kExitOk;
    }
    std::cout << "pid:      " << j.value("pid", 0) << "\n"
              << "started:  " << j.value("started", std::string()) << "\n"
              << "store:    " << j.value("store", std::string()) << "\n"
              << "history:  " << j.value("history", std::string()) << "\n"
              << "events:   " << j.value("events", 0) << " loaded"
              << (j.value("disabled", 0) > 0 ? ", " + std::to_string(j.value("disabled", 0)) + " of them disabled"
                                             : std::string())
              << "\n";
    // The system agent tells every other user than root that they may only look.
    if (!j.value("control", true))
        std::cout << "control:  no: only root runs or aborts this agent's events\n";
    const json &running = j["running"];
    std::cout << "running:  " << running.size() << "\n";
    for (const json &r : running)
        std::cout << "  " << r.value("app", std::string()) << "\\" << r.value("event", std::string()) << " ("
                  << r.value("action", std::string()) << ", trigger " << r.value("trigger", std::string()) << ", pid "
                  << r.value("pid", 0) << ", " << FormatDuration(r.value("seconds", 0))
                  << (r.contains("timeout") && r["timeout"].is_number()
                          ? " of its limit of " + FormatDuration(r["timeout"].get<long long>())
                          : std::string())
                  << ")\n";
    std::cout << "waiting:  " << j.value("waiting", 0) << " (at most " << j.value("maxRuns", 0) << " runs at once)\n";
    if (j["nextDue"].is_object())
        std::cout << "next due: " << j["nextDue"].value("event", std::string()) << " at "
                  << j["nextDue"].value("at", std::string()) << "\n";
    else
        std::cout << "next due: -\n";
    return kExitOk;
}

// When no history file is there: an agent that serves this store and says it
// records into that file means it was deleted under it.
std::string MissingHistoryWhy()
{
    std::string reply, error;
    if (!host::ControlRequest(json{{"command", "status"}}.dump(), &reply, &error))
        return "";
    json j = json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.value("ok", false) || !j["history"].is_string() ||
        j["history"].get<std::string>() != host::HistoryPath())
        return "";
    return "the run history " + host::HistoryPath() + " is missing although the host agent (pid " +
           std::to_string(j.value("pid", 0)) +
           ") records into it: it was deleted; runs are recorded again once the agent starts anew";
}

// The last line of a run's output, at most 40 bytes (37 and "..."), never
// cut inside a UTF-8 sequence.
std::string LastLine(std::string out)
{
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    size_t nl = out.rfind('\n');
    if (nl != std::string::npos)
        out = out.substr(nl + 1);
    if (out.size() > 40) {
        size_t cut = 37;
        while (cut > 0 && ((unsigned char)out[cut] & 0xC0) == 0x80)
            --cut;
        out = out.substr(0, cut) + "...";
    }
    return out;
}

int EventHistory(const std::string &app, const std::string &event, int limit, bool asJson)
{
    std::vector<host::RunRecord> runs;
    std::string error;
    host::HistoryReading read = host::HistoryRead(app, event, limit, &runs, &error);
    if (read == host::HistoryReading::Failed)
        Fail(error);
    if (read == host::HistoryReading::Missing)
        if (std::string why = MissingHistoryWhy(); !why.empty())
            Fail(why);
    if (asJson) {
        PrintJson(HistoryJson(runs));
        return kExitOk;
    }
    if (runs.empty()) {
        std::cout << "no runs recorded (" << Printable(host::HistoryPath()) << ")\n";
        return kExitOk;
    }
    // Names and output as a terminal may show them, as in the listings.
    std::vector<std::vector<std::string>> rows;
    for (const auto &r : runs) {
        std::string result = r.deleted.empty() ? r.result : r.result + " (event deleted " + r.deleted + ")";
        std::vector<std::string> row = {std::to_string(r.id), r.app,   r.event,     r.action, r.trigger,
                                        Dash(r.due),          r.start, Dash(r.end), result,   Dash(LastLine(r.output))};
        for (std::string &cell : row)
            cell = Printable(cell);
        rows.push_back(std::move(row));
    }
    // ID: the run's id, which event log --run takes.
    std::vector<std::string> header = {"ID",  "APPLICATION", "EVENT", "ACTION", "TRIGGER",
                                       "DUE", "START",       "END",   "RESULT", "OUTPUT"};
    std::vector<size_t> widths(header.size());
    for (size_t c = 0; c < header.size(); ++c)
        widths[c] = header[c].size();
    for (const auto &row : rows)
        for (size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    auto line = [&](const std::vector<std::string> &cells) {
        std::string s;
        for (size_t c = 0; c < cells.size(); ++c)
            s += cells[c] + (c + 1 < cells.size() ? std::string(widths[c] - DisplayWidth(cells[c]) + 2, ' ') : "");
        std::cout << s << "\n";
    };
    line(header);
    for (const auto &row : rows)
        line(row);
    return kExitOk;
}

} // namespace

namespace {

// `event run`'s options of waiting for the run: --wait, --output, --raw.
void AddRunWait(CLI::App *run, std::function<int()> &action, const std::string &appName, const std::string &eventName)
{
    static bool wait = false, output = false, raw = false;
    run->add_flag("--wait", wait,
                  "wait for the run (also one that waits for a slot) and exit with its status: the command's exit "
                  "status, 128+N for signal N, 120 aborted, 121 the agent went away, 122 not started, 123 no agent");
    run->add_flag("--output", output, "with --wait: print the run's output as it comes (control characters escaped)");
    run->add_flag("--raw", raw, "with --output: print the output's bytes as they are");
    run->callback([&action, &appName, &eventName] {
        if ((output || raw) && !wait)
            Usage(output ? "--output needs --wait" : "--raw needs --output");
        if (raw && !output)
            Usage("--raw needs --output");
        action = [&appName, &eventName] {
            if (appName.empty() || eventName.empty())
                Usage("the application and event names must not be empty");
            return wait ? host::RunAndWait(appName, eventName, output, raw) : EventAction("run", appName, eventName);
        };
    });
}

// `event log APP EVENT [--run N] [--raw] [--json]`.
void AddEventLog(CLI::App *events, std::function<int()> &action)
{
    static std::string app, event, run = "0";
    static bool raw = false, asJson = false;
    CLI::App *c = events->add_subcommand("log", "show the whole output of a run as the history keeps it (the last " +
                                                    std::to_string(host::kOutputKept / 1024) +
                                                    " KiB): the latest run, or --run N");
    c->add_option("application", app, "the application's key name")->required();
    c->add_option("event", event, "the event's key name")->required();
    c->add_option("--run", run, "the run of this id, as event history shows it (ID); default: the latest run")
        ->type_name("NUMBER");
    c->add_flag("--raw", raw, "print the output's bytes as they are (control characters not escaped)");
    c->add_flag("--json", asJson,
                "print the run as event history --json does, with the whole output kept and OutputCut, "
                "OutputNotKept (bytes)");
    c->callback([&action] {
        action = [] { return host::EventLog(app, event, (long long)ParseDword("--run", run), raw, asJson); };
    });
}

} // namespace

void host::AddHostCommands(CLI::App &app, CLI::App *events, std::function<int()> &action)
{
    static std::string count = "0", stopTimeout = "10", killAfter = "5", historyLimit = "100", catchUp = "3",
                       maxRuns = std::to_string(host::kDefaultMaxRuns);
    static std::string appName, eventName, limit = "20";
    static bool asJson = false;
    CLI::App *host = app.add_subcommand("host", "run the host agent: own the \"" KOSCHED_HOST_CLASS
                                                "\" window, fire the registered events and run their commands "
                                                "(host status: ask the running agent)");
    host->add_option("--count", count, "stop after this many refreshes (default: run until stopped)")
        ->type_name("NUMBER");
    host->add_option("--stop-timeout", stopTimeout,
                     "seconds to wait for running commands when stopping, before TERM and KILL (default 10)")
        ->type_name("NUMBER");
    host->add_option("--kill-after", killAfter,
                     "seconds from an abort's (or a stop's) TERM to KILL of a run's process group (default 5)")
        ->type_name("NUMBER");
    host->add_option("--history-limit", historyLimit, "runs kept in the history per event (default 100)")
        ->type_name("NUMBER");
    host->add_option("--catch-up", catchUp, "catch-up firings started at once (default 3)")->type_name("NUMBER");
    host->add_option("--max-runs", maxRuns,
                     "runs of every kind going on at once; the rest wait their turn, earliest due first (default " +
                         std::to_string(host::kDefaultMaxRuns) + ")")
        ->type_name("NUMBER");
    static bool noTray = false;
    host->add_flag("--no-tray", noTray,
                   "do not show the menu on the desktop (a StatusNotifierItem on the session bus)");
    static std::string notify = "failures";
    host->add_option("--notify", notify,
                     "the finished runs of events shown as desktop notifications (org.freedesktop.Notifications on "
                     "the session bus): failures (a non-zero exit, a signal, a time limit, lost, not started), all "
                     "or none (default failures)")
        ->type_name("failures|all|none");
    CLI::App *status = host->add_subcommand("status", "show the running agent: pid, start, events, runs, next due");
    status->add_flag("--json", asJson, "print JSON");
    status->callback([&action] { action = [] { return HostStatus(asJson); }; });
    host->callback([&action, status] {
        if (status->parsed())
            return;
        action = [] {
            host::HostOptions o;
            o.count = (long)ParseDword("--count", count);
            o.stopTimeoutSeconds = (int)ParseDword("--stop-timeout", stopTimeout);
            o.killAfterSeconds = (int)ParseDword("--kill-after", killAfter);
            o.historyLimit = (int)ParseDword("--history-limit", historyLimit);
            o.catchUpAtOnce = (int)ParseDword("--catch-up", catchUp);
            o.maxRuns = (int)ParseDword("--max-runs", maxRuns);
            o.noTray = noTray;
            if (!host::ParseNotifyMode(notify, &o.notify))
                Usage("--notify " + notify + ": unknown choice; one of failures, all, none");
            if (o.historyLimit < 1 || o.catchUpAtOnce < 1 || o.maxRuns < 1)
                Usage("--history-limit, --catch-up and --max-runs must be at least 1");
            return host::RunHost(o);
        };
    });

    static const std::pair<const char *, const char *> actions[] = {
        {"run", "fire the event now: the running host agent runs its ExecuteCmd"},
        {"abort", "abort the event's run: AbortCmd, or else TERM (then KILL) to the run's process group"},
        {"start", "run the event's StartCmd through the host agent"},
        {"close", "run the event's CloseCmd through the host agent"},
        {"update", "run the event's UpdateCmd through the host agent"},
        {"properties", "run the event's PropertiesCmd through the host agent"},
        {"progress", "run the event's ProgressCmd through the host agent"},
    };
    for (const auto &[name, help] : actions) {
        CLI::App *c = events->add_subcommand(name, help);
        c->add_option("application", appName, "the application's key name")->required();
        c->add_option("event", eventName, "the event's key name")->required();
        std::string command = name;
        if (command == "run") {
            AddRunWait(c, action, appName, eventName);
            continue;
        }
        c->callback([&action, command] { action = [command] { return EventAction(command, appName, eventName); }; });
    }
    AddEventLog(events, action);
    CLI::App *c = events->add_subcommand("history", "show the runs the host agent recorded, oldest first");
    c->add_option("application", appName, "only this application");
    c->add_option("event", eventName, "only this event");
    c->add_option("--limit", limit, "at most this many of the latest runs (default 20; 0: all)")->type_name("NUMBER");
    c->add_flag("--json", asJson,
                "print JSON in the listings' form: their key style, ISO 8601 times with the UTC offset, "
                "ExitStatus a number beside Result");
    c->callback([&action] {
        action = [] { return EventHistory(appName, eventName, (int)ParseDword("--limit", limit), asJson); };
    });
}

} // namespace ks
