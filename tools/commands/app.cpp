// app.cpp - `kosched app`: list, show, create, set and delete applications.
#include "commands/commands.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <iterator>

#include "commands/agent_settings.h"
#include "commands/common.h"
#include "output/json.h"
#include "output/table.h"
#include "text/escape.h"
#include "text/names.h"
#include "text/numbers.h"
#include "text/status.h"

namespace ks {

namespace {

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
        AddOpt(cmd, display, "--display", "\"Display\": a number for the host, 0 to 4294967295 (0: none)")
            .opt->type_name("NUMBER");
        AddOpt(cmd, grouping, "--grouping", "\"Grouping\": a number for the host, 0 to 4294967295 (0: none)")
            .opt->type_name("NUMBER");
    }
    void Apply(AppInfo *a) const
    {
        appName.ApplyTo(&a->appName);
        appIcon.ApplyTo(&a->appIcon);
        basePath.ApplyTo(&a->basePath);
        // The store keeps a base path with one trailing backslash in at most 259
        // characters; a longer path would be cut, so it is refused.
        if (basePath.given()) {
            const std::string &p = basePath.value;
            if (p.size() > 259 || (p.size() == 259 && p.back() != '\\'))
                Usage("--base-path: out of range: " + std::to_string(p.size()) +
                      " characters; a base path is at most 258 characters and its trailing backslash");
        }
        mainIcon.ApplyTo(&a->mainIcon);
        menuInfo.ApplyTo(&a->menuInfo);
        menuText.ApplyTo(&a->menuText);
        toolTip.ApplyTo(&a->toolTip);
        if (display.given())
            a->display = ParseDword("--display", display.value);
        if (grouping.given())
            a->grouping = ParseDword("--grouping", grouping.value);
    }
};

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

// The listing shows the numbers of events and menu items of each application,
// as text and as JSON ("Events", "MenuItems").
int AppList(const Request &r)
{
    if (!BothScopes())
        RequireStore();
    json array = json::array();
    std::vector<std::string> header = {"APPLICATION", "APP NAME", "EVENTS", "MENU ITEMS", "BASE PATH"};
    // Both scopes: each row says which store it comes from.
    if (BothScopes())
        header.insert(header.begin(), "SCOPE");
    TableWriter table(header, StyleOf(r));
    for (const char *scope : ListedScopes()) {
        UseScope(scope);
        std::vector<AppInfo> apps;
        Check("listing applications", LoadApps(&apps));
        for (const auto &a : apps) {
            size_t events = 0;
            std::vector<MenuInfo> menus;
            EventVisitor count = [](void *n, LPCSTR, LPCSTR, const KoSchedEvent &) { ++*static_cast<size_t *>(n); };
            Check("listing the events of \"" + a.key + "\"", ForEachEvent(a.key, count, &events));
            Check("listing the menu items of \"" + a.key + "\"", LoadMenus(a.key, &menus));
            if (r.asJson) {
                json j = AppJson(a);
                j["Events"] = events;
                j["MenuItems"] = menus.size();
                if (*scope != '\0')
                    j["Scope"] = scope;
                array.push_back(std::move(j));
                continue;
            }
            std::vector<std::string> row = {a.key, Dash(Text(a.appName)), std::to_string(events),
                                            std::to_string(menus.size()), Dash(Text(a.basePath))};
            if (*scope != '\0')
                row.insert(row.begin(), scope);
            table.Row(row);
        }
    }
    if (r.asJson)
        PrintJson(array);
    else
        table.Finish("application", "applications");
    return kExitOk;
}

int AppShow(const std::string &app, bool asJson)
{
    RequireName("the application name", app);
    RequireStore();
    AppInfo a = GetApp(app);
    if (asJson) {
        PrintJson(AppJson(a));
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
    RegistryGroup group("creating application \"" + app + "\"");
    unsigned long status = AppStatus(app);
    if (status == 0)
        Fail("application \"" + app + "\" already exists; kosched app set changes it");
    if (status != ERROR_FILE_NOT_FOUND)
        FailStatus("reading application \"" + app + "\"", status);
    KoSchedAppParams p = ToParams(a);
    Check("creating application \"" + app + "\"", KoSchedCreateApp(app.c_str(), &p));
    group.Commit("creating application \"" + app + "\"");
    std::cout << "created application " << Printable(app) << "\n";
    return kExitOk;
}

int AppSet(const std::string &app, const AppFields &fields)
{
    RequireName("the application name", app);
    RequireStore();
    {
        RegistryGroup group("setting application \"" + app + "\"");
        AppInfo a = GetApp(app);
        fields.Apply(&a);
        KoSchedAppParams p = ToParams(a);
        Check("setting application \"" + app + "\"", KoSchedSetAppParams(app.c_str(), &p), NotRegistered(app));
        group.Commit("setting application \"" + app + "\"");
    }
    // KoSchedSetAppParams does not refresh the host.
    Refreshed();
    std::cout << "set application " << Printable(app) << "\n";
    return kExitOk;
}

int AppDelete(const std::string &app)
{
    RequireName("the application name", app);
    RequireStore();
    Check("deleting application \"" + app + "\"", KoSchedDeleteApp(app.c_str()), NotRegistered(app));
    ForgetSettings(app, "");
    std::cout << "deleted application " << Printable(app) << "\n";
    return kExitOk;
}

void AddAppFields(CLI::App *c, Request &r)
{
    AddAppArg(c, r);
    r.MakeFields<AppFields>().Add(c);
}

void AddShowArgs(CLI::App *c, Request &r)
{
    AddAppArg(c, r);
    AddJsonFlag(c, r);
}

const Command kCommands[] = {
    {"list", "list the registered applications", AddListFlags, AppList},
    {"show", "show one application in full", AddShowArgs, [](const Request &r) { return AppShow(r.app, r.asJson); }},
    {"create", "register an application with the given fields and refresh the host", AddAppFields,
     [](const Request &r) { return AppCreate(r.app, r.Fields<AppFields>()); }},
    {"set", "change the given fields of an application (\"\" clears one) and refresh the host", AddAppFields,
     [](const Request &r) { return AppSet(r.app, r.Fields<AppFields>()); }},
    {"delete", "delete an application with its events and menu items", AddAppArg,
     [](const Request &r) { return AppDelete(r.app); }},
};

} // namespace

const CommandGroup kAppCommands = {"app", "list, show, create, set and delete applications", kCommands,
                                   std::size(kCommands)};

} // namespace ks
