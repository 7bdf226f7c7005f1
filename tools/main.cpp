// main.cpp - the kosched command line: applications, events and menu items,
// export and import, refresh; the host agent's commands come from host/commands.cpp.
#include "cli.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <iostream>

using json = nlohmann::ordered_json;

namespace ks {
namespace {

// A string option and whether it was given.
struct Opt {
    std::string value;
    CLI::Option *opt = nullptr;
    bool given() const { return opt != nullptr && opt->count() > 0; }
};

Opt &AddOpt(CLI::App *cmd, Opt &o, const std::string &name, const std::string &help)
{
    o.opt = cmd->add_option(name, o.value, help);
    return o;
}

void RequireName(const std::string &what, const std::string &name)
{
    if (name.empty())
        Usage(what + " must not be empty");
}

// --- output --------------------------------------------------------------

std::string Dump(const json &j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

size_t Width(const std::string &s)
{
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

void PrintTable(const std::vector<std::string> &header, const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> widths(header.size());
    for (size_t c = 0; c < header.size(); ++c)
        widths[c] = Width(header[c]);
    for (const auto &row : rows)
        for (size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], Width(row[c]));
    auto line = [&](const std::vector<std::string> &cells) {
        std::string out;
        for (size_t c = 0; c < cells.size(); ++c) {
            out += cells[c];
            if (c + 1 < cells.size())
                out += std::string(widths[c] - Width(cells[c]) + 2, ' ');
        }
        std::cout << out << "\n";
    };
    line(header);
    for (const auto &row : rows)
        line(row);
}

json Str(const OptString &s) { return s ? json(*s) : json(nullptr); }
std::string Text(const OptString &s) { return s ? *s : ""; }
std::string Dash(const std::string &s) { return s.empty() ? "-" : s; }

json TimeJson(const SYSTEMTIME &t) { return IsZero(t) ? json(nullptr) : json(FormatIsoTime(t)); }

json Names(const std::vector<std::string> &names)
{
    json j = json::array();
    for (const auto &n : names)
        j.push_back(n);
    return j;
}

json ScheduleJson(const KoSchedSchedule &s)
{
    json j;
    j["ScheduleType"] = ScheduleTypeName(s.ScheduleType);
    j["ScheduleUnits"] = UnitName(s.ScheduleUnits);
    j["ScheduleValue"] = s.ScheduleValue;
    j["Options"] = Names(OptionNames(s.Options));
    j["StartTime"] = TimeJson(s.StartTime);
    j["Text"] = ScheduleInWords(s);
    return j;
}

json AppJson(const AppInfo &a)
{
    json j;
    j["Application"] = a.key;
    j["AppName"] = Str(a.appName);
    j["AppIcon"] = Str(a.appIcon);
    j["BasePath"] = Str(a.basePath);
    j["MainIcon"] = Str(a.mainIcon);
    j["MenuInfo"] = Str(a.menuInfo);
    j["MenuText"] = Str(a.menuText);
    j["ToolTip"] = Str(a.toolTip);
    j["Display"] = a.display;
    j["Grouping"] = a.grouping;
    return j;
}

json EventJson(const EventInfo &e)
{
    json j;
    j["Application"] = e.app;
    j["Event"] = e.name;
    j["DisplayName"] = Str(e.displayName);
    j["Description"] = Str(e.description);
    j["EventIcon"] = Str(e.eventIcon);
    j["EventType"] = EventTypeName(e.eventType);
    j["ExecuteCmd"] = Str(e.executeCmd);
    j["StartCmd"] = Str(e.startCmd);
    j["CloseCmd"] = Str(e.closeCmd);
    j["AbortCmd"] = Str(e.abortCmd);
    j["UpdateCmd"] = Str(e.updateCmd);
    j["PropertiesCmd"] = Str(e.propertiesCmd);
    j["ProgressCmd"] = Str(e.progressCmd);
    j["AllowFlags"] = Names(AllowNames(e.allowFlags));
    j["DefaultSchedule"] = ScheduleJson(e.defaultSchedule);
    j["CurrentSchedule"] = ScheduleJson(e.currentSchedule);
    j["LastFireTime"] = TimeJson(e.lastFireTime);
    j["NextFireTime"] = TimeJson(e.nextFireTime);
    std::optional<long long> left = SecondsUntil(e.nextFireTime);
    j["SecondsLeft"] = left ? json(*left < 0 ? 0 : *left) : json(nullptr);
    return j;
}

json MenuJson(const MenuInfo &m)
{
    json j;
    j["Application"] = m.app;
    j["Menu"] = m.name;
    j["ItemCmd"] = Str(m.itemCmd);
    j["ItemIcon"] = Str(m.itemIcon);
    return j;
}

void PrintFields(const std::vector<std::pair<std::string, std::string>> &fields)
{
    size_t w = 0;
    for (const auto &f : fields)
        w = std::max(w, f.first.size());
    for (const auto &f : fields)
        std::cout << f.first << ":" << std::string(w - f.first.size() + 1, ' ') << f.second << "\n";
}

std::string NotRegistered(const std::string &app)
{
    return "application \"" + app + "\" is not registered (kosched app list shows the registered ones)";
}

// Fails unless the application is registered.
void RequireApp(const std::string &app)
{
    unsigned long status = AppStatus(app);
    if (status == ERROR_FILE_NOT_FOUND)
        Fail(NotRegistered(app));
    Check("reading application \"" + app + "\"", status);
}

std::string Plural(size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void Refreshed()
{
    LRESULT reply = KoSchedRefreshTessary();
    (void)reply;
}

// --- applications ------------------------------------------------------------

struct AppFields {
    Opt appName, appIcon, basePath, mainIcon, menuInfo, menuText, toolTip, display, grouping;
    void Add(CLI::App *cmd)
    {
        AddOpt(cmd, appName, "--app-name", "\"AppName\": the application's name as shown");
        AddOpt(cmd, appIcon, "--app-icon", "\"AppIcon\": the application's icon");
        AddOpt(cmd, basePath, "--base-path", "\"BasePath\": the base directory, stored with a trailing backslash");
        AddOpt(cmd, mainIcon, "--main-icon", "\"MainIcon\": the main icon");
        AddOpt(cmd, menuInfo, "--menu-info", "\"MenuInfo\": menu information for the host's menu");
        AddOpt(cmd, menuText, "--menu-text", "\"MenuText\": menu text for the host's menu");
        AddOpt(cmd, toolTip, "--tool-tip", "\"ToolTip\": tool tip text");
        AddOpt(cmd, display, "--display", "\"Display\": a number for the host, 0 to 4294967295 (0: none)");
        AddOpt(cmd, grouping, "--grouping", "\"Grouping\": a number for the host, 0 to 4294967295 (0: none)");
    }
    void Apply(AppInfo *a) const
    {
        auto set = [](const Opt &o, OptString *field) {
            if (o.given())
                *field = o.value;
        };
        set(appName, &a->appName);
        set(appIcon, &a->appIcon);
        set(basePath, &a->basePath);
        // The store keeps a base path with one trailing backslash in at most 259
        // characters; a longer path would be cut, so it is refused.
        if (basePath.given()) {
            const std::string &p = basePath.value;
            if (p.size() > 259 || (p.size() == 259 && p.back() != '\\'))
                Usage("--base-path: out of range: " + std::to_string(p.size()) +
                      " characters; a base path is at most 258 characters and its trailing backslash");
        }
        set(mainIcon, &a->mainIcon);
        set(menuInfo, &a->menuInfo);
        set(menuText, &a->menuText);
        set(toolTip, &a->toolTip);
        if (display.given())
            a->display = ParseDword("--display", display.value);
        if (grouping.given())
            a->grouping = ParseDword("--grouping", grouping.value);
    }
};

LPSTR Ptr(const OptString &s) { return s ? const_cast<char *>(s->c_str()) : nullptr; }

KoSchedAppParams ToParams(const AppInfo &a)
{
    KoSchedAppParams p = {};
    p.cbSize = sizeof p;
    p.AppIcon = Ptr(a.appIcon);
    p.AppName = Ptr(a.appName);
    p.BasePath = Ptr(a.basePath);
    p.MainIcon = Ptr(a.mainIcon);
    p.MenuInfo = Ptr(a.menuInfo);
    p.MenuText = Ptr(a.menuText);
    p.ToolTip = Ptr(a.toolTip);
    p.Display = a.display;
    p.Grouping = a.grouping;
    return p;
}

AppInfo GetApp(const std::string &app)
{
    KoSchedAppParams p = {};
    p.cbSize = sizeof p;
    unsigned long status = KoSchedGetAppParams(app.c_str(), &p);
    if (status == ERROR_FILE_NOT_FOUND)
        Fail(NotRegistered(app));
    Check("reading application \"" + app + "\"", status);
    AppInfo a = ToAppInfo(app.c_str(), p);
    KoSchedFreeAppParams(&p);
    return a;
}

int AppList(bool asJson)
{
    std::vector<AppInfo> apps;
    Check("listing applications", LoadApps(&apps));
    if (asJson) {
        json j = json::array();
        for (const auto &a : apps)
            j.push_back(AppJson(a));
        std::cout << Dump(j) << "\n";
        return kExitOk;
    }
    if (apps.empty()) {
        std::cout << "no applications\n";
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto &a : apps) {
        std::vector<EventInfo> events;
        std::vector<MenuInfo> menus;
        Check("listing the events of \"" + a.key + "\"", LoadEvents(a.key, &events));
        Check("listing the menu items of \"" + a.key + "\"", LoadMenus(a.key, &menus));
        rows.push_back({a.key, Dash(Text(a.appName)), std::to_string(events.size()), std::to_string(menus.size()),
                        Dash(Text(a.basePath))});
    }
    PrintTable({"APPLICATION", "APP NAME", "EVENTS", "MENU ITEMS", "BASE PATH"}, rows);
    std::cout << "\n" << Plural(apps.size(), "application", "applications") << "\n";
    return kExitOk;
}

int AppShow(const std::string &app, bool asJson)
{
    RequireName("the application name", app);
    AppInfo a = GetApp(app);
    if (asJson) {
        std::cout << Dump(AppJson(a)) << "\n";
        return kExitOk;
    }
    PrintFields({{"Application", a.key},
                 {"AppName", Text(a.appName)},
                 {"AppIcon", Text(a.appIcon)},
                 {"BasePath", Text(a.basePath)},
                 {"MainIcon", Text(a.mainIcon)},
                 {"MenuInfo", Text(a.menuInfo)},
                 {"MenuText", Text(a.menuText)},
                 {"ToolTip", Text(a.toolTip)},
                 {"Display", std::to_string(a.display)},
                 {"Grouping", std::to_string(a.grouping)}});
    return kExitOk;
}

int AppCreate(const std::string &app, const AppFields &fields)
{
    RequireName("the application name", app);
    AppInfo a;
    a.key = app;
    fields.Apply(&a);
    unsigned long status = AppStatus(app);
    if (status == 0)
        Fail("application \"" + app + "\" already exists; kosched app set changes it");
    if (status != ERROR_FILE_NOT_FOUND)
        FailStatus("reading application \"" + app + "\"", status);
    KoSchedAppParams p = ToParams(a);
    Check("creating application \"" + app + "\"", KoSchedCreateApp(app.c_str(), &p));
    std::cout << "created application " << app << "\n";
    return kExitOk;
}

int AppSet(const std::string &app, const AppFields &fields)
{
    RequireName("the application name", app);
    AppInfo a = GetApp(app);
    fields.Apply(&a);
    KoSchedAppParams p = ToParams(a);
    Check("setting application \"" + app + "\"", KoSchedSetAppParams(app.c_str(), &p), NotRegistered(app));
    Refreshed();
    std::cout << "set application " << app << "\n";
    return kExitOk;
}

int AppDelete(const std::string &app)
{
    RequireName("the application name", app);
    Check("deleting application \"" + app + "\"", KoSchedDeleteApp(app.c_str()), NotRegistered(app));
    std::cout << "deleted application " << app << "\n";
    return kExitOk;
}

// --- events ------------------------------------------------------------------

struct ScheduleFields {
    Opt type, every, at, units, value, options;
    void Add(CLI::App *cmd, const std::string &prefix, const std::string &which)
    {
        AddOpt(cmd, type, "--" + prefix + "type",
               which + " schedule type: Interval, UpTime, PresetTime, Startup, ShutDown, AsYouWork, Never "
                       "or none (default: PresetTime with --" +
                   prefix + "at, else Interval)");
        AddOpt(cmd, every, "--" + prefix + "every", which + " period, such as 30s, 15min, 2h, 1d, 1w");
        AddOpt(cmd, at, "--" + prefix + "at", which + " start time, local: YYYY-MM-DDTHH:MM[:SS]");
        AddOpt(cmd, units, "--" + prefix + "units",
               which + " units by name (Seconds, Minutes, Hours, Days, Weeks, none), instead of --" + prefix +
                   "every");
        AddOpt(cmd, value, "--" + prefix + "value", which + " value in units, instead of --" + prefix + "every");
        AddOpt(cmd, options, "--" + prefix + "options",
               which + " options: TriggerIfMissed,IdleTimeOnly,PostInstall, all or none");
    }
    bool ScheduleGiven() const
    {
        return type.given() || every.given() || at.given() || units.given() || value.given();
    }
    // A given schedule replaces the whole schedule but its options; --options
    // replaces the options alone.
    void Apply(const std::string &prefix, KoSchedSchedule *s) const
    {
        std::string p = "--" + prefix;
        if (ScheduleGiven()) {
            if (every.given() && (units.given() || value.given()))
                Usage(p + "every and " + p + "units/" + p + "value are alternatives: give one or the other");
            KoSchedSchedule n = {};
            n.Options = s->Options;
            if (type.given())
                n.ScheduleType = ParseScheduleType(p + "type", type.value);
            else if (at.given())
                n.ScheduleType = KOSCHED_SCHEDULE_PRESETTIME;
            else
                n.ScheduleType = KOSCHED_SCHEDULE_INTERVAL;
            if (every.given())
                ParsePeriod(p + "every", every.value, &n.ScheduleUnits, &n.ScheduleValue);
            if (units.given())
                n.ScheduleUnits = ParseUnits(p + "units", units.value);
            if (value.given())
                n.ScheduleValue = ParseLong(p + "value", value.value);
            if (units.given() || value.given()) {
                if (n.ScheduleValue < 0)
                    Usage(p + "value " + value.value + ": out of range: a period is not negative");
                if ((long long)n.ScheduleValue * kUnitSeconds[n.ScheduleUnits] > 2147483647LL)
                    Usage(p + "value " + std::to_string(n.ScheduleValue) + " " + UnitName(n.ScheduleUnits) +
                          ": out of range: a period is at most 2147483647 seconds (about 68 years)");
            }
            if (at.given())
                n.StartTime = ParseDateTime(p + "at", at.value);
            *s = n;
        }
        if (options.given())
            s->Options = ParseOptions(p + "options", options.value);
    }
    bool any() const { return ScheduleGiven() || options.given(); }
};

struct EventFields {
    Opt displayName, description, icon, execute, start, close, abort, update, properties, progress, eventType,
        allow;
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
        AddOpt(cmd, eventType, "--event-type", "\"EventType\": Public, Private, Security or none");
        AddOpt(cmd, allow, "--allow",
               "schedule types the user may choose: Interval,UpTime,PresetTime,Startup,ShutDown,AsYouWork,"
               "Never, all or none (create's default: the type of the default schedule)");
        def.Add(cmd, "", "default");
        cur.Add(cmd, "current-", "current (host-kept, stored only once the host created it)");
    }
    void Apply(EventInfo *e) const
    {
        auto set = [](const Opt &o, OptString *field) {
            if (o.given())
                *field = o.value;
        };
        set(displayName, &e->displayName);
        set(description, &e->description);
        set(icon, &e->eventIcon);
        set(execute, &e->executeCmd);
        set(start, &e->startCmd);
        set(close, &e->closeCmd);
        set(abort, &e->abortCmd);
        set(update, &e->updateCmd);
        set(properties, &e->propertiesCmd);
        set(progress, &e->progressCmd);
        if (eventType.given())
            e->eventType = ParseEventType("--event-type", eventType.value);
        def.Apply("", &e->defaultSchedule);
        cur.Apply("current-", &e->currentSchedule);
        if (allow.given())
            e->allowFlags = ParseAllowFlags("--allow", allow.value);
    }
};

KoSchedEvent ToRecord(const EventInfo &e)
{
    KoSchedEvent r = {};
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
    r.LastFireTime = e.lastFireTime;
    r.NextFireTime = e.nextFireTime;
    r.DefaultSchedule = e.defaultSchedule;
    r.CurrentSchedule = e.currentSchedule;
    return r;
}

std::string EventLabel(const std::string &app, const std::string &event)
{
    return "event \"" + event + "\" of \"" + app + "\"";
}

// Reads an event: 0 and *out filled, or the status.
unsigned long ReadEvent(const std::string &app, const std::string &event, EventInfo *out)
{
    KoSchedEvent r = {};
    r.cbSize = sizeof r;
    unsigned long status = KoSchedGetEvent(app.c_str(), event.c_str(), &r);
    if (status != 0)
        return status;
    *out = ToEventInfo(app.c_str(), event.c_str(), r);
    KoSchedFreeEvent(&r);
    return 0;
}

EventInfo GetEvent(const std::string &app, const std::string &event)
{
    EventInfo e;
    unsigned long status = ReadEvent(app, event, &e);
    if (status == ERROR_FILE_NOT_FOUND) {
        RequireApp(app);
        Fail(EventLabel(app, event) + " does not exist (kosched event list " + app + " shows its events)");
    }
    Check("reading " + EventLabel(app, event), status);
    return e;
}

std::string LeftText(const SYSTEMTIME &t)
{
    std::optional<long long> left = SecondsUntil(t);
    return left ? FormatDuration(*left) : "";
}

int EventList(const std::string &app, bool asJson)
{
    std::vector<EventInfo> events;
    if (!app.empty()) {
        RequireApp(app);
        Check("listing the events of \"" + app + "\"", LoadEvents(app, &events), NotRegistered(app));
    } else {
        std::vector<AppInfo> apps;
        Check("listing applications", LoadApps(&apps));
        for (const auto &a : apps)
            Check("listing the events of \"" + a.key + "\"", LoadEvents(a.key, &events));
    }
    if (asJson) {
        json j = json::array();
        for (const auto &e : events) {
            json x = EventJson(e);
            // From the host agent's side, as in the table.
            x["NextFireTimeInForce"] = TimeJson(NextFireInForce(e));
            std::string result = LastResultText(e);
            x["LastResult"] = result.empty() ? json(nullptr) : json(result);
            j.push_back(x);
        }
        std::cout << Dump(j) << "\n";
        return kExitOk;
    }
    if (events.empty()) {
        std::cout << "no events\n";
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto &e : events) {
        // The schedule in force, its next fire time and the last run's result
        // come from the host agent's side (tools/host/commands.cpp).
        SYSTEMTIME next = NextFireInForce(e);
        rows.push_back({e.app, e.name, Dash(EventTypeName(e.eventType)), ScheduleInWords(ScheduleInForce(e)),
                        Dash(FormatTime(next)), Dash(LeftText(next)), Dash(FormatTime(e.lastFireTime)),
                        Dash(LastResultText(e))});
    }
    PrintTable({"APPLICATION", "EVENT", "TYPE", "SCHEDULE", "NEXT", "LEFT", "LAST", "RESULT"}, rows);
    std::cout << "\n" << Plural(events.size(), "event", "events") << "\n";
    return kExitOk;
}

std::string ScheduleDetail(const KoSchedSchedule &s)
{
    std::string options;
    for (const auto &n : OptionNames(s.Options))
        options += (options.empty() ? "" : ",") + n;
    return "type " + Dash(ScheduleTypeName(s.ScheduleType)) + ", units " + Dash(UnitName(s.ScheduleUnits)) +
           ", value " + std::to_string(s.ScheduleValue) + ", options " + Dash(options) + ", start " +
           Dash(FormatTime(s.StartTime));
}

int EventShow(const std::string &app, const std::string &event, bool asJson)
{
    RequireName("the application name", app);
    RequireName("the event name", event);
    EventInfo e = GetEvent(app, event);
    if (asJson) {
        std::cout << Dump(EventJson(e)) << "\n";
        return kExitOk;
    }
    std::string allow;
    for (const auto &n : AllowNames(e.allowFlags))
        allow += (allow.empty() ? "" : ",") + n;
    std::string next = FormatTime(e.nextFireTime);
    if (!next.empty())
        next += " (" + LeftText(e.nextFireTime) + ")";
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
                 {"LastFireTime", Dash(FormatTime(e.lastFireTime))},
                 {"NextFireTime", Dash(next)}});
    return kExitOk;
}

bool CurrentScheduleExists(const std::string &app, const std::string &event)
{
    HKEY key = nullptr;
    std::string path = AppPath(app) + "\\Events\\" + event + "\\CurrentSchedule";
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

void CheckCurrent(const std::string &app, const std::string &event, const EventFields &fields)
{
    if (fields.cur.any() && !CurrentScheduleExists(app, event))
        Fail("the current schedule of " + EventLabel(app, event) +
             " is the host's: it is stored only once the host agent has created it; nothing was written");
}

int EventCreate(const std::string &app, const std::string &event, const EventFields &fields)
{
    RequireName("the application name", app);
    RequireName("the event name", event);
    EventInfo e;
    e.app = app;
    e.name = event;
    fields.Apply(&e);
    if (!fields.allow.given() && e.defaultSchedule.ScheduleType >= 1 && e.defaultSchedule.ScheduleType <= 7)
        e.allowFlags = 1UL << (e.defaultSchedule.ScheduleType - 1);
    RequireApp(app);
    EventInfo existing;
    unsigned long status = ReadEvent(app, event, &existing);
    if (status == 0)
        Fail(EventLabel(app, event) + " already exists; kosched event set changes it");
    if (status != ERROR_FILE_NOT_FOUND)
        FailStatus("reading " + EventLabel(app, event), status);
    CheckCurrent(app, event, fields);
    KoSchedEvent r = ToRecord(e);
    Check("creating " + EventLabel(app, event), KoSchedScheduleEvent(app.c_str(), event.c_str(), &r),
          NotRegistered(app));
    std::cout << "created event " << event << " of " << app << ": " << ScheduleInWords(e.defaultSchedule) << "\n";
    return kExitOk;
}

int EventSet(const std::string &app, const std::string &event, const EventFields &fields)
{
    RequireName("the application name", app);
    RequireName("the event name", event);
    EventInfo e = GetEvent(app, event);
    fields.Apply(&e);
    CheckCurrent(app, event, fields);
    KoSchedEvent r = ToRecord(e);
    Check("setting " + EventLabel(app, event), KoSchedSetEvent(app.c_str(), event.c_str(), &r));
    std::cout << "set event " << event << " of " << app << ": " << ScheduleInWords(e.defaultSchedule) << "\n";
    return kExitOk;
}

int EventDelete(const std::string &app, const std::string &event)
{
    RequireName("the application name", app);
    RequireName("the event name", event);
    unsigned long status = KoSchedDeleteEvent(app.c_str(), event.c_str());
    if (status == ERROR_FILE_NOT_FOUND) {
        RequireApp(app);
        Fail("deleting " + EventLabel(app, event) + ": " + StatusText(status) + "; the event does not exist");
    }
    Check("deleting " + EventLabel(app, event), status);
    std::cout << "deleted event " << event << " of " << app << "\n";
    return kExitOk;
}

// --- menu items ----------------------------------------------------------------

struct MenuFields {
    Opt cmd, icon;
    void Add(CLI::App *c)
    {
        AddOpt(c, cmd, "--cmd", "\"ItemCmd\": the item's command");
        AddOpt(c, icon, "--icon", "\"ItemIcon\": the item's icon");
    }
    void Apply(MenuInfo *m) const
    {
        if (cmd.given())
            m->itemCmd = cmd.value;
        if (icon.given())
            m->itemIcon = icon.value;
    }
};

KoSchedMenuParams ToParams(const MenuInfo &m)
{
    KoSchedMenuParams p = {};
    p.cbSize = sizeof p;
    p.ItemCmd = Ptr(m.itemCmd);
    p.ItemIcon = Ptr(m.itemIcon);
    return p;
}

std::string MenuLabel(const std::string &app, const std::string &menu)
{
    return "menu item \"" + menu + "\" of \"" + app + "\"";
}

unsigned long ReadMenu(const std::string &app, const std::string &menu, MenuInfo *out)
{
    KoSchedMenuParams p = {};
    p.cbSize = sizeof p;
    unsigned long status = KoSchedGetMenuParams(app.c_str(), menu.c_str(), &p);
    if (status != 0)
        return status;
    out->app = app;
    out->name = menu;
    out->itemCmd = Copy(p.ItemCmd);
    out->itemIcon = Copy(p.ItemIcon);
    KoSchedFreeMenuParams(&p);
    return 0;
}

MenuInfo GetMenu(const std::string &app, const std::string &menu)
{
    MenuInfo m;
    unsigned long status = ReadMenu(app, menu, &m);
    if (status == ERROR_FILE_NOT_FOUND) {
        RequireApp(app);
        Fail(MenuLabel(app, menu) + " does not exist (kosched menu list " + app + " shows its menu items)");
    }
    Check("reading " + MenuLabel(app, menu), status);
    return m;
}

int MenuList(const std::string &app, bool asJson)
{
    RequireName("the application name", app);
    RequireApp(app);
    std::vector<MenuInfo> menus;
    Check("listing the menu items of \"" + app + "\"", LoadMenus(app, &menus), NotRegistered(app));
    if (asJson) {
        json j = json::array();
        for (const auto &m : menus)
            j.push_back(MenuJson(m));
        std::cout << Dump(j) << "\n";
        return kExitOk;
    }
    if (menus.empty()) {
        std::cout << "no menu items\n";
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto &m : menus)
        rows.push_back({m.app, m.name, Dash(Text(m.itemCmd)), Dash(Text(m.itemIcon))});
    PrintTable({"APPLICATION", "MENU ITEM", "COMMAND", "ICON"}, rows);
    std::cout << "\n" << Plural(menus.size(), "menu item", "menu items") << "\n";
    return kExitOk;
}

int MenuShow(const std::string &app, const std::string &menu, bool asJson)
{
    RequireName("the application name", app);
    RequireName("the menu item name", menu);
    MenuInfo m = GetMenu(app, menu);
    if (asJson) {
        std::cout << Dump(MenuJson(m)) << "\n";
        return kExitOk;
    }
    PrintFields({{"Application", m.app}, {"Menu", m.name}, {"ItemCmd", Text(m.itemCmd)}, {"ItemIcon", Text(m.itemIcon)}});
    return kExitOk;
}

int MenuCreate(const std::string &app, const std::string &menu, const MenuFields &fields)
{
    RequireName("the application name", app);
    RequireName("the menu item name", menu);
    MenuInfo m;
    fields.Apply(&m);
    RequireApp(app);
    MenuInfo existing;
    unsigned long status = ReadMenu(app, menu, &existing);
    if (status == 0)
        Fail(MenuLabel(app, menu) + " already exists; kosched menu set changes it");
    if (status != ERROR_FILE_NOT_FOUND)
        FailStatus("reading " + MenuLabel(app, menu), status);
    KoSchedMenuParams p = ToParams(m);
    Check("creating " + MenuLabel(app, menu), KoSchedCreateMenu(app.c_str(), menu.c_str(), &p), NotRegistered(app));
    std::cout << "created menu item " << menu << " of " << app << "\n";
    return kExitOk;
}

int MenuSet(const std::string &app, const std::string &menu, const MenuFields &fields)
{
    RequireName("the application name", app);
    RequireName("the menu item name", menu);
    MenuInfo m = GetMenu(app, menu);
    fields.Apply(&m);
    KoSchedMenuParams p = ToParams(m);
    Check("setting " + MenuLabel(app, menu), KoSchedSetMenuParams(app.c_str(), menu.c_str(), &p));
    Refreshed();
    std::cout << "set menu item " << menu << " of " << app << "\n";
    return kExitOk;
}

int MenuDelete(const std::string &app, const std::string &menu)
{
    RequireName("the application name", app);
    RequireName("the menu item name", menu);
    unsigned long status = KoSchedDeleteMenu(app.c_str(), menu.c_str());
    if (status == ERROR_FILE_NOT_FOUND) {
        RequireApp(app);
        Fail("deleting " + MenuLabel(app, menu) + ": " + StatusText(status) + "; the menu item does not exist");
    }
    Check("deleting " + MenuLabel(app, menu), status);
    std::cout << "deleted menu item " << menu << " of " << app << "\n";
    return kExitOk;
}

// --- the command line -------------------------------------------------------------

int Run(int argc, char **argv)
{
    CLI::App app{"kosched: applications, scheduled events and menu items registered with the KoSched host "
                 "agent.\nExit codes: 0 success, 1 an operation failed, 2 a wrong command line.",
                 "kosched"};
    app.fallthrough();
    app.require_subcommand(1);
    std::string registry;
    app.add_option("--registry", registry,
                   "the store file to use (sets KOSCHED_REGISTRY; default: $KOSCHED_REGISTRY, else "
                   "$XDG_STATE_HOME/kosched/registry.db, else ~/.local/state/kosched/registry.db)");
    std::function<int()> action;
    bool asJson = false;
    std::string appName, itemName, file;

    auto listing = [&](CLI::App *cmd) { cmd->add_flag("--json", asJson, "print JSON instead of a table"); };
    auto appArg = [&](CLI::App *cmd) {
        cmd->add_option("application", appName, "the application's key name")->required();
    };

    // Applications.
    CLI::App *apps = app.add_subcommand("app", "list, show, create, set and delete applications");
    apps->require_subcommand(1);
    CLI::App *c = apps->add_subcommand("list", "list the registered applications");
    listing(c);
    c->callback([&] { action = [&] { return AppList(asJson); }; });
    c = apps->add_subcommand("show", "show one application in full");
    appArg(c);
    listing(c);
    c->callback([&] { action = [&] { return AppShow(appName, asJson); }; });
    static AppFields appCreate, appSet;
    c = apps->add_subcommand("create", "register an application with the given fields and refresh the host");
    appArg(c);
    appCreate.Add(c);
    c->callback([&] { action = [&] { return AppCreate(appName, appCreate); }; });
    c = apps->add_subcommand("set",
                             "change the given fields of an application (\"\" clears one) and refresh the host");
    appArg(c);
    appSet.Add(c);
    c->callback([&] { action = [&] { return AppSet(appName, appSet); }; });
    c = apps->add_subcommand("delete", "delete an application with its events and menu items");
    appArg(c);
    c->callback([&] { action = [&] { return AppDelete(appName); }; });

    // Events.
    CLI::App *events = app.add_subcommand("event", "list, show, create, set and delete scheduled events");
    events->require_subcommand(1);
    c = events->add_subcommand("list", "list the events of one or all applications with their next fire times");
    c->add_option("application", appName, "the application (default: all)");
    listing(c);
    c->callback([&] { action = [&] { return EventList(appName, asJson); }; });
    auto eventArgs = [&](CLI::App *cmd) {
        appArg(cmd);
        cmd->add_option("event", itemName, "the event's key name")->required();
    };
    c = events->add_subcommand("show", "show one event in full");
    eventArgs(c);
    listing(c);
    c->callback([&] { action = [&] { return EventShow(appName, itemName, asJson); }; });
    static EventFields eventCreate, eventSet;
    c = events->add_subcommand("create", "schedule a new event of an application and refresh the host");
    eventArgs(c);
    eventCreate.Add(c);
    c->callback([&] { action = [&] { return EventCreate(appName, itemName, eventCreate); }; });
    c = events->add_subcommand("set",
                               "change the given fields of an event (\"\" clears a string; a schedule given "
                               "replaces the schedule but its options) and refresh the host");
    eventArgs(c);
    eventSet.Add(c);
    c->callback([&] { action = [&] { return EventSet(appName, itemName, eventSet); }; });
    c = events->add_subcommand("delete", "delete an event and refresh the host");
    eventArgs(c);
    c->callback([&] { action = [&] { return EventDelete(appName, itemName); }; });

    // Menu items.
    CLI::App *menus = app.add_subcommand("menu", "list, show, create, set and delete menu items");
    menus->require_subcommand(1);
    auto menuArgs = [&](CLI::App *cmd) {
        appArg(cmd);
        cmd->add_option("menu", itemName, "the menu item's key name")->required();
    };
    c = menus->add_subcommand("list", "list the menu items of an application");
    appArg(c);
    listing(c);
    c->callback([&] { action = [&] { return MenuList(appName, asJson); }; });
    c = menus->add_subcommand("show", "show one menu item in full");
    menuArgs(c);
    listing(c);
    c->callback([&] { action = [&] { return MenuShow(appName, itemName, asJson); }; });
    static MenuFields menuCreate, menuSet;
    c = menus->add_subcommand("create", "add a menu item to an application and refresh the host");
    menuArgs(c);
    menuCreate.Add(c);
    c->callback([&] { action = [&] { return MenuCreate(appName, itemName, menuCreate); }; });
    c = menus->add_subcommand("set", "change the given fields of a menu item (\"\" clears one) and refresh the host");
    menuArgs(c);
    menuSet.Add(c);
    c->callback([&] { action = [&] { return MenuSet(appName, itemName, menuSet); }; });
    c = menus->add_subcommand("delete", "delete a menu item and refresh the host");
    menuArgs(c);
    c->callback([&] { action = [&] { return MenuDelete(appName, itemName); }; });

    // The tree as a file, the host.
    c = app.add_subcommand("export", "write the whole settings tree as a REGEDIT4 .reg file");
    c->add_option("file", file, "the file to write (default: standard output)");
    c->callback([&] { action = [&] { return CmdExport(file); }; });
    bool noRefresh = false;
    c = app.add_subcommand("import",
                           "apply a .reg file (REGEDIT4, or Windows Registry Editor 5.00 in UTF-16LE) in one "
                           "transaction: all of it or, on any error, nothing; then refresh the host");
    c->add_option("file", file, "the .reg file to read")->required();
    c->add_flag("--no-refresh", noRefresh, "do not refresh the host afterwards");
    c->callback([&] { action = [&] { return CmdImport(file, !noRefresh); }; });
    c = app.add_subcommand("refresh", "send the refresh message to the host agent and print its reply");
    c->callback([&] { action = [&] { return CmdRefresh(); }; });
    AddHostCommands(app, events, action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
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
    return action();
}

} // namespace
} // namespace ks

int main(int argc, char **argv)
{
    setlocale(LC_CTYPE, "");
    try {
        return ks::Run(argc, argv);
    } catch (const ks::Failure &f) {
        std::cerr << "kosched: " << f.what() << "\n";
        return f.exitCode;
    } catch (const std::exception &e) {
        std::cerr << "kosched: " << e.what() << "\n";
        return ks::kExitFailed;
    }
}
