// event.cpp - `kosched event`: list, show, create, set and delete scheduled
// events; the host's event commands come from host/commands.cpp.
#include "commands/commands.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <iterator>

#include "commands/agent_settings.h"
#include "commands/common.h"
#include "commands/next.h"
#include "commands/schedule_fields.h"
#include "output/json.h"
#include "output/table.h"
#include "text/escape.h"
#include "text/names.h"
#include "text/numbers.h"
#include "text/status.h"
#include "text/duration.h"
#include "text/schedule.h"
#include "text/time.h"

namespace ks {

namespace {

// Maps the event subcommands to functions that check names, read or write events through the
// KoSched library and print the outcome. Options are first kept as text in EventFields, then
// applied to an EventInfo, which ToRecord turns into the record the library takes. A set reads the
// stored event, lays the given fields over it and writes the whole record back inside one
// RegistryGroup. A listing is rendered row by row from a library callback, sorted by next fire
// time and printed at the end. The event's own schedule and the host's current one travel side by
// side, and the output says which is in force.
const ItemKind kEvent = {"event", "events", "event"};

// Seconds from now until a time (0 once it passed), and since a time (0 while
// it is ahead); null for none.
json SecondsLeftJson(const SYSTEMTIME &t)
{
    // An overdue event counts as 0 here, so -90 becomes 0; the table's LeftText keeps the negative
    // value instead.
    std::optional<long long> left = SecondsUntil(t);
    return left ? json(*left < 0 ? 0 : *left) : json(nullptr);
}
json SecondsPassedJson(const SYSTEMTIME &t)
{
    // The sign is turned round: a time 90 seconds ago gives -90 and is reported as 90.
    std::optional<long long> left = SecondsUntil(t);
    return left ? json(*left > 0 ? 0 : -*left) : json(nullptr);
}

// The JSON of an event, as the JSON library's Dump would give it (an object,
// its members indented by two spaces): what `event show --json` prints, the
// event's members and the agent's settings of it (its time limit per run and
// whether it is disabled), and the element of a JSON listing, which adds the
// schedule in force, its next fire time, the seconds left until it and the
// last run's result, in that order. It is written as it goes, since building
// the document first costs more than reading the event; strings and scalars
// are the JSON library's own text.
class EventJsonWriter {
public:
    // The event's own members.
    const std::string &Write(const EventInfo &e, const host::EventSettings &agent)
    {
        Begin();
        Members(e);
        AgentSettings(agent);
        End();
        return text_;
    }
    // The event's members and the columns of the listing.
    const std::string &Write(const EventInfo &e, const KoSchedSchedule &inForce, const SYSTEMTIME &next,
                             const std::string &result, const host::EventSettings &agent, bool plannedByAgent = false)
    {
        Begin();
        Members(e);
        AgentSettings(agent);
        Key("ScheduleInForce");
        Schedule(inForce);
        Key("NextFireTimeInForce");
        Time(next);
        Key("SecondsLeftInForce");
        Scalar(SecondsLeftJson(next));
        if (plannedByAgent) {
            // The time in force is the running host agent's own plan.
            Key("PlannedBy");
            String("HostAgent");
        }
        Key("LastResult");
        if (result.empty())
            text_ += "null";
        else
            String(result);
        End();
        return text_;
    }

private:
    void AgentSettings(const host::EventSettings &agent)
    {
        Key("Timeout");
        Scalar(TimeoutJson(agent));
        Key("Disabled");
        text_ += agent.disabled ? "true" : "false";
    }
    void Begin()
    {
        text_.reserve(4096);
        text_.assign("{");
        depth_ = 1;
        first_ = true;
    }
    void Members(const EventInfo &e)
    {
        Key("Application");
        String(e.app);
        Key("Event");
        String(e.name);
        Key("DisplayName");
        Optional(e.displayName);
        Key("Description");
        Optional(e.description);
        Key("EventIcon");
        Optional(e.eventIcon);
        Key("EventType");
        String(EventTypeName(e.eventType));
        Key("ExecuteCmd");
        Optional(e.executeCmd);
        Key("StartCmd");
        Optional(e.startCmd);
        Key("CloseCmd");
        Optional(e.closeCmd);
        Key("AbortCmd");
        Optional(e.abortCmd);
        Key("UpdateCmd");
        Optional(e.updateCmd);
        Key("PropertiesCmd");
        Optional(e.propertiesCmd);
        Key("ProgressCmd");
        Optional(e.progressCmd);
        Key("AllowFlags");
        Names(AllowNames(e.allowFlags));
        Key("DefaultSchedule");
        Schedule(e.defaultSchedule);
        Key("CurrentSchedule");
        Schedule(e.currentSchedule);
        Key("LastFireTime");
        Time(e.lastFireTime);
        Key("NextFireTime");
        Time(e.nextFireTime);
        Key("SecondsLeft");
        Scalar(SecondsLeftJson(e.nextFireTime));
        Key("SecondsPassed");
        Scalar(SecondsPassedJson(e.lastFireTime));
    }
    void Indent(int depth) { text_.append(2 * (size_t)depth, ' '); }
    void Key(const char *name)
    {
        // A comma after a member before, a new line, the indent and the quote.
        static const char lead[] = ",\n                \"";
        size_t skip = first_ ? 1 : 0, indent = std::min<size_t>(2 * (size_t)depth_, sizeof lead - 4);
        first_ = false;
        text_.append(lead + skip, 2 - skip + indent);
        text_ += '"';
        text_.append(name);
        text_.append("\": ", 3);
    }
    void End()
    {
        text_ += '\n';
        Indent(--depth_);
        text_ += '}';
        first_ = false;
    }
    void Scalar(const json &j) { text_ += j.dump(-1, ' ', false, json::error_handler_t::replace); }
    void String(const std::string &s)
    {
        // Printable ASCII other than '"' and '\\' is its own JSON text; the
        // JSON library escapes everything else (and replaces invalid UTF-8).
        for (char c : s)
            if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
                Scalar(json(s));
                return;
            }
        text_ += '"';
        text_ += s;
        text_ += '"';
    }
    void Optional(const OptString &s)
    {
        if (s)
            String(*s);
        else
            text_ += "null";
    }
    void Time(const SYSTEMTIME &t)
    {
        if (IsZero(t))
            text_ += "null";
        else
            String(FormatIsoOffsetTime(t));
    }
    void Names(const std::vector<std::string> &names)
    {
        if (names.empty()) {
            text_ += "[]";
            return;
        }
        text_ += '[';
        for (size_t i = 0; i < names.size(); ++i) {
            text_ += i == 0 ? "\n" : ",\n";
            Indent(depth_ + 1);
            String(names[i]);
        }
        text_ += '\n';
        Indent(depth_);
        text_ += ']';
    }
    void Schedule(const KoSchedSchedule &s)
    {
        text_ += '{';
        ++depth_;
        first_ = true;
        Key("ScheduleType");
        String(ScheduleTypeName(s.ScheduleType));
        Key("ScheduleUnits");
        String(UnitName(s.ScheduleUnits));
        Key("ScheduleValue");
        text_ += std::to_string((long long)s.ScheduleValue);
        Key("Options");
        Names(OptionNames(s.Options));
        Key("StartTime");
        Time(s.StartTime);
        Key("Text");
        String(ScheduleInWords(s));
        End();
    }

    std::string text_;
    // Nesting level of the object being written, at two spaces a level.
    int depth_ = 0;
    // True until the object being written has its first member; Key uses it to leave out the
    // comma.
    bool first_ = true;
};

struct EventFields {
    Opt displayName, description, icon, execute, start, close, abort, update, properties, progress, eventType, allow,
        timeout;
    ScheduleFields def, cur;
    void Add(CLI::App *cmd)
    {
        AddOpt(cmd, displayName, "--display-name", "\"DisplayName\": the event's display name");
        AddOpt(cmd, description, "--description", "\"Description\": descriptive text");
        AddOpt(cmd, icon, "--icon", "\"EventIcon\": the event's icon");
        AddOpt(cmd, execute, "--execute", "\"ExecuteCmd\": command of the execute action");
        AddOpt(cmd, start, "--start", "\"StartCmd\": command of the start action");
        AddOpt(cmd, close, "--close", "\"CloseCmd\": command of the close action");
        AddOpt(cmd, abort, "--abort", "\"AbortCmd\": command of the abort action");
        AddOpt(cmd, update, "--update", "\"UpdateCmd\": command of the update action");
        AddOpt(cmd, properties, "--properties", "\"PropertiesCmd\": command of the properties action");
        AddOpt(cmd, progress, "--progress", "\"ProgressCmd\": command of the progress action");
        AddOpt(cmd, eventType, "--event-type", "\"EventType\": " + NameList(KsEventTypeName, 1, ", ") + " or none");
        AddOpt(cmd, allow, "--allow",
               "schedule types the user may choose: " + NameList(KsScheduleTypeName, 1, ",") +
                   ", all or none (create's default: the type of the default schedule)");
        AddOpt(cmd, timeout, "--timeout",
               "the host agent's time limit of one run, such as 30min or 2h (none: no limit); a run past it is "
               "ended as an abort ends it and recorded as timed out")
            .opt->type_name("DURATION");
        def.Add(cmd, "", "default");
        cur.Add(cmd, "current-", "current (host-kept, stored only once the host created it)");
    }
    void Apply(EventInfo *e) const
    {
        displayName.ApplyTo(&e->displayName);
        description.ApplyTo(&e->description);
        icon.ApplyTo(&e->eventIcon);
        execute.ApplyTo(&e->executeCmd);
        start.ApplyTo(&e->startCmd);
        close.ApplyTo(&e->closeCmd);
        abort.ApplyTo(&e->abortCmd);
        update.ApplyTo(&e->updateCmd);
        properties.ApplyTo(&e->propertiesCmd);
        progress.ApplyTo(&e->progressCmd);
        if (eventType.given())
            e->eventType = ParseEventType("--event-type", eventType.value);
        def.Apply("", &e->defaultSchedule);
        cur.Apply("current-", &e->currentSchedule);
        if (allow.given())
            e->allowFlags = ParseAllowFlags("--allow", allow.value);
    }
};

// Builds the library's record from an event. Both callers keep the EventInfo alive until the
// library call has returned, which matters because the record holds its strings as pointers.
KoSchedEvent ToRecord(const EventInfo &e)
{
    KoSchedEvent r = {};
    // The size field tells the library which layout of the record it has been handed, so it is set
    // before any call.
    r.cbSize = sizeof r;
    r.AbortCmd = Ptr(e.abortCmd);
    r.CloseCmd = Ptr(e.closeCmd);
    r.Description = Ptr(e.description);
    r.DisplayName = Ptr(e.displayName);
    r.EventIcon = Ptr(e.eventIcon);
    r.ExecuteCmd = Ptr(e.executeCmd);
    r.PropertiesCmd = Ptr(e.propertiesCmd);
    r.ProgressCmd = Ptr(e.progressCmd);
    r.StartCmd = Ptr(e.startCmd);
    r.UpdateCmd = Ptr(e.updateCmd);
    r.AllowFlags = e.allowFlags;
    r.EventType = e.eventType;
    // The fire times are passed along with the rest, so a set writes back the values it read and
    // not zeros.
    r.LastFireTime = e.lastFireTime;
    r.NextFireTime = e.nextFireTime;
    r.DefaultSchedule = e.defaultSchedule;
    r.CurrentSchedule = e.currentSchedule;
    return r;
}

std::string EventLabel(const std::string &app, const std::string &event)
{
    return ItemLabel(kEvent, app, event);
}

// Reads an event: 0 and *out filled, or the status.
unsigned long ReadEvent(const std::string &app, const std::string &event, EventInfo *out)
{
    KoSchedEvent r = {};
    r.cbSize = sizeof r;
    // On failure the function returns with *out untouched and without freeing the record.
    unsigned long status = KoSchedGetEvent(app.c_str(), event.c_str(), &r);
    if (status != 0)
        return status;
    *out = ToEventInfo(app.c_str(), event.c_str(), r);
    // Must stay after the conversion to EventInfo, which reads the strings the library put into
    // the record.
    KoSchedFreeEvent(&r);
    return 0;
}

EventInfo GetEvent(const std::string &app, const std::string &event)
{
    EventInfo e;
    // The read runs first, as an argument, and CheckItemRead then judges its status, so e is
    // handed back once that check has passed.
    CheckItemRead(kEvent, app, event, ReadEvent(app, event, &e));
    return e;
}

// An overdue time keeps its negative sign on the way to FormatDuration, and no time at all gives
// "".
std::string LeftText(const SYSTEMTIME &t)
{
    std::optional<long long> left = SecondsUntil(t);
    return left ? FormatDuration(*left) : "";
}

// The time since a fire time: "2h 5min ago", "now"; "" for none.
std::string PassedText(const SYSTEMTIME &t)
{
    std::optional<long long> left = SecondsUntil(t);
    if (!left)
        return "";
    // A time still ahead also reads "now", as there is no elapsed time to show. With -7500 seconds
    // left, the duration formatted is 7500 seconds, or 2h 5min.
    return *left >= 0 ? "now" : FormatDuration(-*left) + " ago";
}

// The order of a timer listing as a key compared byte by byte: the soonest
// next fire time first, events without one last; the sorter keeps events of
// equal keys in the order they come (by application, then as the library
// enumerates the events of each).
std::string NextFireKey(const SYSTEMTIME &next)
{
    std::optional<long long> when = LocalEpoch(next);
    char key[9] = {when ? '0' : '1'};
    unsigned long long biased = when ? (unsigned long long)*when ^ (1ULL << 63) : 0;
    for (int i = 1, shift = 56; shift >= 0; ++i, shift -= 8)
        key[i] = (char)(unsigned char)(biased >> shift);
    return std::string(key, sizeof key);
}

// One listing of events in the order of a timer listing (NextFireKey), as a
// table or as a JSON array: each row is rendered once as the library
// enumerates and held by a RowSorter, in memory that does not grow with the
// number of events.
struct EventListing {
    bool asJson = false;
    TableWriter table;
    RowSorter array;
    EventJsonWriter element;
    std::string eventsApp;
    // True once opening the key was tried for eventsApp, even if it failed, so an application
    // without the key is not tried again at each of its events.
    bool eventsOpen = false;
    HKEY events = nullptr;

    const char *scope = ""; // with both scopes, the one listed now: each row names it
    int agentPid = 0;       // a running host agent planned next fire times shown: its pid

    std::string app, name; // the event being listed
    ListedStore store;
    const char *storeScope = nullptr;
    bool storeRead = false;
    // The texts of the row before, kept for a row that shows the same: the
    // schedule in words, the next fire time and the time left.
    std::string words;
    KoSchedSchedule wordsOf = {};
    bool wordsKept = false;
    std::string nextText;
    SYSTEMTIME nextOf = {};
    bool nextKept = false;
    std::string leftText;
    long long leftOf = 0;
    bool leftKept = false;
    const std::string disabledText = "disabled", noText;

    explicit EventListing(const Request &r) : asJson(r.asJson), table(Header(), StyleOf(r)) {}
    static std::vector<std::string> Header()
    {
        std::vector<std::string> header = {"APPLICATION", "EVENT", "TYPE",   "SCHEDULE", "NEXT",
                                           "LEFT",        "LAST",  "PASSED", "RESULT"};
        if (BothScopes())
            header.insert(header.begin(), "SCOPE");
        return header;
    }

    // Closes a key still open if the listing ends before EventList has closed it.
    ~EventListing() { CloseEvents(); }
    // A copy would own the same registry handle, and both destructors would close it.
    EventListing(const EventListing &) = delete;
    EventListing &operator=(const EventListing &) = delete;

    // The "Events" key of the application being listed, opened at its first
    // event, where the host's "CurrentSchedule" keys are looked for.
    HKEY EventsOf(LPCSTR app)
    {
        // Repeated calls for one application return the handle held, or the null remembered from a
        // failed attempt.
        if (eventsOpen && eventsApp == app)
            return events;
        // The handle of the application before has to be closed before its variable is reused, or
        // it would leak.
        CloseEvents();
        eventsApp = app;
        eventsOpen = true;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, (AppPath(eventsApp) + "\\Events").c_str(), &events) != ERROR_SUCCESS)
            events = nullptr;
        return events;
    }
    // Does nothing when no key is open, so EventList and the destructor can both call it.
    void CloseEvents()
    {
        if (events != nullptr)
            RegCloseKey(events);
        events = nullptr;
        eventsOpen = false;
    }

    // The store in use's agent state, asked at the first event of each scope.
    const ListedStore &Store()
    {
        if (!storeRead || storeScope != scope) {
            store = ListedStoreInUse();
            storeScope = scope;
            storeRead = true;
        }
        return store;
    }
    // The schedule in words, the last row's kept: many events share one.
    const std::string &Words(const KoSchedSchedule &s)
    {
        if (!wordsKept || !SameWords(s, wordsOf)) {
            words = ScheduleInWords(s);
            wordsOf = s;
            wordsKept = true;
        }
        return words;
    }
    static bool SameTime(const SYSTEMTIME &x, const SYSTEMTIME &y)
    {
        return x.wYear == y.wYear && x.wMonth == y.wMonth && x.wDayOfWeek == y.wDayOfWeek && x.wDay == y.wDay &&
               x.wHour == y.wHour && x.wMinute == y.wMinute && x.wSecond == y.wSecond &&
               x.wMilliseconds == y.wMilliseconds;
    }
    static bool SameWords(const KoSchedSchedule &a, const KoSchedSchedule &b)
    {
        return a.ScheduleType == b.ScheduleType && a.ScheduleUnits == b.ScheduleUnits &&
               a.ScheduleValue == b.ScheduleValue && SameTime(a.StartTime, b.StartTime);
    }

    static void Print(void *context, LPCSTR appName, LPCSTR eventName, const KoSchedEvent &record)
    {
        EventListing *listing = static_cast<EventListing *>(context);
        listing->app.assign(appName);
        listing->name.assign(eventName);
        const std::string &app = listing->app, &name = listing->name;
        const ListedStore &store = listing->Store();
        // The key of the event in the agent's state, made only where some is kept.
        std::string key;
        if (!store.settings->empty() || store.plan->pid != 0 || !store.results->empty())
            key = ListedKey(app, name);
        // The schedule in force, its next fire time and the last run's result:
        // what the host agent keeps of the event (agent_state.cpp).
        KoSchedSchedule inForce = ListedScheduleInForce(record, app, name, listing->EventsOf(appName));
        // A disabled event is not fired by its schedule: it has no next time.
        host::EventSettings agent =
            store.settings->empty() ? host::EventSettings{} : ListedSettings(store, key, app, name);
        int agentPid = 0;
        SYSTEMTIME next =
            agent.disabled ? SYSTEMTIME{}
                           : ListedNextFire(store, key, inForce, AsTheAgentFiresIt(inForce, record.LastFireTime, agent),
                                            record.LastFireTime, &agentPid);
        if (agentPid != 0)
            listing->agentPid = agentPid;
        std::string result = store.results->empty() ? std::string() : ListedLastResult(store, key, app, name);
        std::string sortKey = NextFireKey(next);
        if (listing->asJson) {
            EventInfo e = ToEventInfo(appName, eventName, record);
            std::string element = listing->element.Write(e, inForce, next, result, agent, agentPid != 0);
            // The scope first, as a member of the element's own indentation.
            size_t indent = element.find('"');
            if (*listing->scope != '\0' && !element.empty() && element[0] == '{' && indent != std::string::npos)
                element.insert(indent,
                               "\"Scope\": \"" + std::string(listing->scope) + "\"," + element.substr(1, indent - 1));
            listing->array.Add(sortKey, element);
            return;
        }
        std::optional<long long> left = SecondsUntil(next);
        Tone due = left && *left < 0 ? Tone::Warn : Tone::Plain; // overdue
        Tone outcome = result.empty() || result == "exit 0" ? Tone::Plain
                       : result.rfind("skipped", 0) == 0    ? Tone::Warn
                                                            : Tone::Bad;
        std::string type = EventTypeName(record.EventType);
        if (!listing->nextKept || !SameTime(next, listing->nextOf)) {
            listing->nextText = FormatShownTime(next);
            listing->nextOf = next;
            listing->nextKept = true;
        }
        const std::string &nextShown = agent.disabled ? listing->disabledText : listing->nextText;
        if (left && (!listing->leftKept || *left != listing->leftOf)) {
            listing->leftText = FormatDuration(*left);
            listing->leftOf = *left;
            listing->leftKept = true;
        }
        const std::string &leftShown = left ? listing->leftText : listing->noText;
        std::string lastShown = FormatShownTime(record.LastFireTime);
        std::string passedShown = PassedText(record.LastFireTime);
        auto dash = [](const std::string &s) { return s.empty() ? std::string_view("-") : std::string_view(s); };
        const std::string_view cells[] = {listing->scope,
                                          app,
                                          name,
                                          dash(type),
                                          listing->Words(inForce),
                                          dash(nextShown),
                                          dash(leftShown),
                                          dash(lastShown),
                                          dash(passedShown),
                                          dash(result)};
        const Tone tones[] = {Tone::Plain, Tone::Plain, Tone::Plain, Tone::Plain, Tone::Plain,
                              due,         due,         Tone::Plain, Tone::Plain, outcome};
        // The scope is a column only with both scopes.
        size_t skip = *listing->scope != '\0' ? 0 : 1;
        listing->table.Row(cells + skip, std::size(cells) - skip, sortKey, tones + skip);
    }
};

int EventList(const Request &r)
{
    const std::string &app = r.app;
    if (!app.empty())
        RequireName("the application name", app);
    if (!BothScopes())
        RequireStore();
    EventListing listing(r);
    bool appFound = false;
    for (const char *scope : ListedScopes()) {
        UseScope(scope);
        listing.scope = scope;
        if (!app.empty()) {
            // With both scopes, an application of either store.
            if (BothScopes() && AppStatus(app) == ERROR_FILE_NOT_FOUND)
                continue;
            appFound = true;
            RequireApp(app);
            Check("listing the events of \"" + app + "\"", ForEachEvent(app, EventListing::Print, &listing),
                  NotRegistered(app));
            listing.CloseEvents();
        } else {
            std::vector<AppInfo> apps;
            Check("listing applications", LoadApps(&apps));
            for (const auto &a : apps) {
                Check("listing the events of \"" + a.key + "\"", ForEachEvent(a.key, EventListing::Print, &listing));
                listing.CloseEvents();
            }
        }
    }
    if (!app.empty() && !appFound)
        Fail("application \"" + app +
             "\" is registered in neither store (kosched --system --user app list shows "
             "both)");
    if (r.asJson) {
        JsonArrayWriter writer;
        listing.array.Drain([&writer](std::string_view element) { writer.Add(element); });
        writer.Finish();
        return kExitOk;
    }
    listing.table.Finish("event", "events");
    if (listing.agentPid != 0 && StyleOf(r).legend)
        std::cout << "next fire times as the running host agent (pid " << listing.agentPid << ") plans them\n";
    return kExitOk;
}

// Lists the raw fields beneath the schedule's wording, so that a value the wording leaves out can
// still be seen. Options are joined with commas, and empty texts go through Dash.
std::string ScheduleDetail(const KoSchedSchedule &s)
{
    std::string options;
    for (const auto &n : OptionNames(s.Options))
        options += (options.empty() ? "" : ",") + n;
    return "type " + Dash(ScheduleTypeName(s.ScheduleType)) + ", units " + Dash(UnitName(s.ScheduleUnits)) +
           ", value " + std::to_string(s.ScheduleValue) + ", options " + Dash(options) + ", start " +
           Dash(FormatShownTime(s.StartTime));
}

// The schedule in force and what it will do, by the library's rule.
std::string InForceText(const EventInfo &e)
{
    // Asked separately because the outlook text does not say which of the two schedules it
    // describes.
    bool current = CurrentScheduleExists(e.app, e.name);
    return ScheduleOutlook(ScheduleInForce(e), e.lastFireTime) +
           (current ? " (the current schedule)"
                    : " (the default schedule, until the host agent makes the current one)");
}

int EventShow(const std::string &app, const std::string &event, bool asJson)
{
    RequireItemNames(kEvent, app, event);
    RequireStore();
    EventInfo e = GetEvent(app, event);
    if (asJson) {
        EventJsonWriter writer;
        std::cout << writer.Write(e, ShownSettings(e.app, e.name)) << "\n";
        return kExitOk;
    }
    std::string allow;
    for (const auto &n : AllowNames(e.allowFlags))
        allow += (allow.empty() ? "" : ",") + n;
    // The time the host agent fires the schedule in force at, as the listing
    // shows it (the record's NextFireTime is the library's, of the default
    // schedule: in the JSON).
    host::EventSettings agent = ShownSettings(e.app, e.name);
    KoSchedSchedule inForce = ScheduleInForce(e);
    SYSTEMTIME planned =
        agent.disabled ? SYSTEMTIME{} : NextFireOf(AsTheAgentFiresIt(inForce, e.lastFireTime, agent), e.lastFireTime);
    std::string next = FormatShownTime(planned);
    if (!next.empty())
        next += " (" + LeftText(planned) + ")";
    std::string last = FormatShownTime(e.lastFireTime);
    if (!last.empty())
        last += " (" + PassedText(e.lastFireTime) + ")";
    PrintFields({{"Application", e.app},
                 {"Event", e.name},
                 {"DisplayName", Text(e.displayName)},
                 {"Description", Text(e.description)},
                 {"EventIcon", Text(e.eventIcon)},
                 {"EventType", Text(EventTypeName(e.eventType))},
                 {"ExecuteCmd", Text(e.executeCmd)},
                 {"StartCmd", Text(e.startCmd)},
                 {"CloseCmd", Text(e.closeCmd)},
                 {"AbortCmd", Text(e.abortCmd)},
                 {"UpdateCmd", Text(e.updateCmd)},
                 {"PropertiesCmd", Text(e.propertiesCmd)},
                 {"ProgressCmd", Text(e.progressCmd)},
                 {"AllowFlags", allow},
                 {"DefaultSchedule", ScheduleInWords(e.defaultSchedule)},
                 {"  fields", ScheduleDetail(e.defaultSchedule)},
                 {"CurrentSchedule", ScheduleInWords(e.currentSchedule)},
                 {"  fields", ScheduleDetail(e.currentSchedule)},
                 {"LastFireTime", Dash(last)},
                 {"NextFireTime", Dash(next)},
                 {"In force", InForceText(e)},
                 {"Disabled", agent.disabled ? "yes: the host agent fires it by hand only (kosched event run)" : "no"},
                 {"Timeout", agent.timeoutSeconds > 0 ? TimeoutText(agent) + " per run" : "-"}});
    return kExitOk;
}

// Guards create and set alike. It has to run before the library call that writes, since its
// message promises that nothing was written.
void CheckCurrent(const std::string &app, const std::string &event, const EventFields &fields)
{
    if (fields.cur.any() && !CurrentScheduleExists(app, event))
        Fail("the current schedule of " + EventLabel(app, event) +
             " is the host's: it is stored only once the host agent has created it; nothing was written");
}

int EventCreate(const std::string &app, const std::string &event, const EventFields &fields)
{
    RequireItemNames(kEvent, app, event);
    EventInfo e;
    e.app = app;
    e.name = event;
    fields.Apply(&e);
    if (!fields.allow.given() && e.defaultSchedule.ScheduleType >= 1 && e.defaultSchedule.ScheduleType <= 7)
        e.allowFlags = 1UL << (e.defaultSchedule.ScheduleType - 1);
    long long timeout = 0;
    bool timeoutGiven = ParseTimeout("--timeout", fields.timeout.given(), fields.timeout.value, &timeout);
    RequireStore();
    RegistryGroup group("creating " + EventLabel(app, event));
    RequireApp(app);
    EventInfo existing;
    RefuseExistingItem(kEvent, app, event, ReadEvent(app, event, &existing));
    CheckCurrent(app, event, fields);
    KoSchedEvent r = ToRecord(e);
    Check("creating " + EventLabel(app, event), KoSchedScheduleEvent(app.c_str(), event.c_str(), &r),
          NotRegistered(app));
    group.Commit("creating " + EventLabel(app, event));
    // An event made anew has none of the agent's settings of one of its name
    // deleted before.
    ForgetSettings(app, event);
    if (timeoutGiven && timeout > 0) {
        WriteTimeout(app, event, timeout, true);
        KoSchedRefreshTessary();
    }
    std::cout << "created event " << Printable(event) << " of " << Printable(app) << ": "
              << ScheduleOutlook(e.defaultSchedule, e.lastFireTime) << "\n";
    if (timeoutGiven && timeout > 0)
        std::cout << "time limit per run: " << FormatDuration(timeout) << "\n";
    return kExitOk;
}

// What a set leaves in force: the current schedule once the host keeps it
// (and then whether a default schedule given is not in force), else the default.
void PrintSetOutcome(const std::string &app, const std::string &event, const EventInfo &e, const EventFields &fields)
{
    // Asked after the commit, so the message describes the state the set has left behind.
    bool current = CurrentScheduleExists(app, event);
    std::cout << "set event " << Printable(event) << " of " << Printable(app)
              << (current ? " (current schedule): " : ": ")
              << ScheduleOutlook(current ? e.currentSchedule : e.defaultSchedule, e.lastFireTime) << "\n";
    if (current && fields.def.any())
        std::cout << "the default schedule (" << ScheduleInWords(e.defaultSchedule)
                  << ") is stored but not in force: the host agent runs the current schedule\n";
}

int EventSet(const std::string &app, const std::string &event, const EventFields &fields)
{
    RequireItemNames(kEvent, app, event);
    RequireStore();
    RegistryGroup group("setting " + EventLabel(app, event));
    EventInfo e = GetEvent(app, event);
    fields.Apply(&e);
    CheckCurrent(app, event, fields);
    long long timeout = 0;
    bool timeoutGiven = ParseTimeout("--timeout", fields.timeout.given(), fields.timeout.value, &timeout);
    // The agent's setting first: the set's refresh makes the agent read both.
    if (timeoutGiven)
        WriteTimeout(app, event, timeout, false);
    KoSchedEvent r = ToRecord(e);
    Check("setting " + EventLabel(app, event), KoSchedSetEvent(app.c_str(), event.c_str(), &r));
    group.Commit("setting " + EventLabel(app, event));
    PrintSetOutcome(app, event, e, fields);
    if (timeoutGiven)
        std::cout << "time limit per run: " << (timeout > 0 ? FormatDuration(timeout) : std::string("none")) << "\n";
    return kExitOk;
}

void AddEventArgs(CLI::App *c, Request &r)
{
    AddItemArgs(c, r, "event", "the event's key name");
}

void AddShowArgs(CLI::App *c, Request &r)
{
    AddEventArgs(c, r);
    AddJsonFlag(c, r);
}

void AddEventFields(CLI::App *c, Request &r)
{
    AddEventArgs(c, r);
    // The fields live in the request, since the options are filled while the command line is
    // parsed and read later by the run function. Create and set fetch them with the same type,
    // EventFields.
    r.MakeFields<EventFields>().Add(c);
}

const Command kCommands[] = {
    {"list", "list the events of one or all applications with their next fire times",
     [](CLI::App *c, Request &r) {
         c->add_option("application", r.app, "the application (default: all)");
         AddListFlags(c, r);
     },
     EventList},
    {"show", "show one event in full", AddShowArgs,
     [](const Request &r) { return EventShow(r.app, r.item, r.asJson); }},
    {"create", "schedule a new event of an application and refresh the host", AddEventFields,
     [](const Request &r) { return EventCreate(r.app, r.item, r.Fields<EventFields>()); }},
    {"set",
     "change the given fields of an event (\"\" clears a string; a schedule given replaces the schedule but its "
     "options) and refresh the host",
     AddEventFields, [](const Request &r) { return EventSet(r.app, r.item, r.Fields<EventFields>()); }},
    {"delete", "delete an event and refresh the host", AddEventArgs,
     [](const Request &r) {
         int code = DeleteItem(kEvent, r.app, r.item, KoSchedDeleteEvent);
         ForgetSettings(r.app, r.item);
         return code;
     }},
    {"next", "show the next fire times of an event's schedule in force, each from the one before", AddEventNextArgs,
     RunEventNext},
};

} // namespace

// The count comes from the table itself, so a new row needs no change here.
const CommandGroup kEventCommands = {
    "event", "list, show, create, set and delete scheduled events, and show when they fire next", kCommands,
    std::size(kCommands)};

} // namespace ks
