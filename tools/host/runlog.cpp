// runlog.cpp - `kosched event log APP EVENT [--run N]`: the output of one run
// as the history keeps it (the last kOutputKept bytes), the latest run of the
// event's ExecuteCmd unless a run is named by its id.
#include "host.h"

#include <cstdio>

#include "commands/history.h"
#include "text/escape.h"

namespace ks::host {

int EventLog(const std::string &app, const std::string &event, long long runId, bool raw, bool asJson)
{
    if (app.empty() || event.empty())
        Usage("the application and event names must not be empty");
    const std::string label = app + "\\" + event;
    RunRecord r;
    bool found = false;
    std::string error;
    HistoryReading read = HistoryReadRun(app, event, runId, &r, &found, &error);
    if (read == HistoryReading::Failed)
        Fail(error);
    if (read == HistoryReading::Missing)
        Fail("no run of " + label + " is recorded: there is no run history (" + HistoryPath() + ")");
    if (!found)
        Fail(runId > 0 ? "no run " + std::to_string(runId) + " of " + label +
                             " in the run history (kosched event history " + app + " " + event + " shows its runs)"
                       : "no run of " + label + " is recorded (kosched event history " + app + " " + event +
                             " shows what is)");
    // A run recorded by an agent that kept the tail alone has that.
    const std::string &output = r.hasKept ? r.kept : r.output;
    bool tailOnly = !r.hasKept && r.output.size() >= kOutputTail;
    if (asJson) {
        ks::json j = RunJson(r);
        j["Output"] = output;
        j["OutputCut"] = r.hasKept ? r.dropped > 0 : tailOnly;
        j["OutputNotKept"] = r.hasKept ? ks::json(r.dropped) : ks::json(nullptr);
        PrintJson(j);
        return kExitOk;
    }
    const std::string run = "run " + std::to_string(r.id) + " of " + Printable(label);
    if (r.result == "running" && r.end.empty()) {
        fprintf(stderr,
                "%s goes on: its output is recorded when it ends (kosched event run --wait --output follows "
                "a run as it goes)\n",
                run.c_str());
        return kExitOk;
    }
    if (r.hasKept && r.dropped > 0)
        fprintf(stderr,
                "kosched: the output of %s was cut: its first %lld bytes are not kept; the last %zu KiB follow\n",
                run.c_str(), r.dropped, kOutputKept / 1024);
    else if (tailOnly)
        fprintf(stderr,
                "kosched: %s was recorded by an agent that kept the last %zu KiB of its output alone: they "
                "follow\n",
                run.c_str(), kOutputTail / 1024);
    std::string text = raw ? output : PrintableOutput(output);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    CheckOutput();
    return kExitOk;
}

} // namespace ks::host
