// menu.cpp - `kosched menu`: list, show, create, set and delete menu items.
#include "commands/commands.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <iterator>

#include "commands/common.h"
#include "output/json.h"
#include "output/table.h"
#include "text/escape.h"
#include "text/names.h"
#include "text/numbers.h"
#include "text/status.h"

namespace ks {

namespace {

// Implements the menu subcommands, which read and write an application's menu items through the
// KoSched library. Command options are collected in MenuFields, applied to a MenuInfo and turned
// by ToParams into the parameters the library takes. Create refuses a name that is taken, while
// set reads the item first so that fields not given survive. Both write inside a RegistryGroup
// that must be committed before success is printed, and set also refreshes the host itself.
const ItemKind kMenu = {"menu item", "menu items", "menu"};

// Used for show and for each element of list, so the two print an item alike.
json MenuJson(const MenuInfo &m)
{
    json j;
    j["Application"] = m.app;
    j["Menu"] = m.name;
    j["ItemCmd"] = Str(m.itemCmd);
    j["ItemIcon"] = Str(m.itemIcon);
    return j;
}

// The options shared by create and set, kept as typed until Apply copies them into an item.
struct MenuFields {
    Opt cmd, icon;
    void Add(CLI::App *c)
    {
        AddOpt(c, cmd, "--cmd", "\"ItemCmd\": the item's command");
        AddOpt(c, icon, "--icon", "\"ItemIcon\": the item's icon");
    }
    void Apply(MenuInfo *m) const
    {
        cmd.ApplyTo(&m->itemCmd);
        icon.ApplyTo(&m->itemIcon);
    }
};

// Leaves out the application and the item's name, which go to the library as separate arguments.
// The callers keep m alive until the call has returned, as the parameters are pointers.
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
    return ItemLabel(kMenu, app, menu);
}

unsigned long ReadMenu(const std::string &app, const std::string &menu, MenuInfo *out)
{
    KoSchedMenuParams p = {};
    p.cbSize = sizeof p;
    // If this fails, *out stays unchanged and there is nothing to free.
    unsigned long status = KoSchedGetMenuParams(app.c_str(), menu.c_str(), &p);
    if (status != 0)
        return status;
    out->app = app;
    out->name = menu;
    // The texts are copied out before KoSchedFreeMenuParams releases the library's own.
    out->itemCmd = Copy(p.ItemCmd);
    out->itemIcon = Copy(p.ItemIcon);
    KoSchedFreeMenuParams(&p);
    return 0;
}

MenuInfo GetMenu(const std::string &app, const std::string &menu)
{
    MenuInfo m;
    CheckItemRead(kMenu, app, menu, ReadMenu(app, menu, &m));
    return m;
}

int MenuList(const Request &r)
{
    const std::string &app = r.app;
    // The application is required here, whereas the event listing takes an empty name to mean all
    // of them.
    RequireName("the application name", app);
    RequireStore();
    RequireApp(app);
    std::vector<MenuInfo> menus;
    Check("listing the menu items of \"" + app + "\"", LoadMenus(app, &menus), NotRegistered(app));
    if (r.asJson) {
        PrintJson(JsonArray(menus, MenuJson));
        return kExitOk;
    }
    TableWriter table({"APPLICATION", "MENU ITEM", "COMMAND", "ICON"}, StyleOf(r));
    // Rows appear in the order LoadMenus delivers them, with no sort key passed.
    for (const auto &m : menus)
        table.Row({m.app, m.name, Dash(Text(m.itemCmd)), Dash(Text(m.itemIcon))});
    table.Finish("menu item", "menu items");
    return kExitOk;
}

int MenuShow(const Request &r)
{
    RequireItemNames(kMenu, r.app, r.item);
    RequireStore();
    MenuInfo m = GetMenu(r.app, r.item);
    if (r.asJson) {
        PrintJson(MenuJson(m));
        return kExitOk;
    }
    PrintFields(
        {{"Application", m.app}, {"Menu", m.name}, {"ItemCmd", Text(m.itemCmd)}, {"ItemIcon", Text(m.itemIcon)}});
    return kExitOk;
}

int MenuCreate(const Request &r)
{
    const std::string &app = r.app, &menu = r.item;
    RequireItemNames(kMenu, app, menu);
    // Its app and name stay empty, since ToParams reads just the command and the icon.
    MenuInfo m;
    r.Fields<MenuFields>().Apply(&m);
    RequireStore();
    RegistryGroup group("creating " + MenuLabel(app, menu));
    RequireApp(app);
    MenuInfo existing;
    // Runs inside the group and before the write, so an existing item is refused and not
    // overwritten. What was read into existing is not used.
    RefuseExistingItem(kMenu, app, menu, ReadMenu(app, menu, &existing));
    KoSchedMenuParams p = ToParams(m);
    Check("creating " + MenuLabel(app, menu), KoSchedCreateMenu(app.c_str(), menu.c_str(), &p), NotRegistered(app));
    group.Commit("creating " + MenuLabel(app, menu));
    std::cout << "created menu item " << Printable(menu) << " of " << Printable(app) << "\n";
    return kExitOk;
}

int MenuSet(const Request &r)
{
    const std::string &app = r.app, &menu = r.item;
    RequireItemNames(kMenu, app, menu);
    RequireStore();
    {
        // The inner block ends the group's lifetime before the refresh below, so the host is told
        // once the change is committed and the group is gone.
        RegistryGroup group("setting " + MenuLabel(app, menu));
        // Read first because both parameters are passed on together: with --icon alone, the
        // command written is the one just read.
        MenuInfo m = GetMenu(app, menu);
        r.Fields<MenuFields>().Apply(&m);
        KoSchedMenuParams p = ToParams(m);
        Check("setting " + MenuLabel(app, menu), KoSchedSetMenuParams(app.c_str(), menu.c_str(), &p));
        group.Commit("setting " + MenuLabel(app, menu));
    }
    // KoSchedSetMenuParams does not refresh the host.
    Refreshed();
    std::cout << "set menu item " << Printable(menu) << " of " << Printable(app) << "\n";
    return kExitOk;
}

int MenuDelete(const Request &r)
{
    // Deletion follows the path shared with events; the item kind supplies the wording and the
    // function passed does the removal.
    return DeleteItem(kMenu, r.app, r.item, KoSchedDeleteMenu);
}

void AddMenuArgs(CLI::App *c, Request &r)
{
    AddItemArgs(c, r, "menu", "the menu item's key name");
}

// The same name is used for the event table; the unnamed namespace keeps each one private to its
// own source file, so they do not clash.
const Command kCommands[] = {
    {"list", "list the menu items of an application",
     [](CLI::App *c, Request &r) {
         AddAppArg(c, r);
         AddListFlags(c, r);
     },
     MenuList},
    {"show", "show one menu item in full",
     [](CLI::App *c, Request &r) {
         AddMenuArgs(c, r);
         AddJsonFlag(c, r);
     },
     MenuShow},
    {"create", "add a menu item to an application and refresh the host",
     [](CLI::App *c, Request &r) {
         AddMenuArgs(c, r);
         // Creates the fields in the request, where MenuCreate later finds them by the same type.
         r.MakeFields<MenuFields>().Add(c);
     },
     MenuCreate},
    {"set", "change the given fields of a menu item (\"\" clears one) and refresh the host",
     [](CLI::App *c, Request &r) {
         AddMenuArgs(c, r);
         r.MakeFields<MenuFields>().Add(c);
     },
     MenuSet},
    {"delete", "delete a menu item and refresh the host", AddMenuArgs, MenuDelete},
};

} // namespace

// Its name is visible outside this source file, unlike the table it points to, which lives as long
// as the program does.
const CommandGroup kMenuCommands = {"menu", "list, show, create, set and delete menu items", kCommands,
                                    std::size(kCommands)};

} // namespace ks
