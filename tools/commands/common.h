// common.h - what the app, event and menu commands share: options that
// remember whether they were given, the names of keys, the checks that an
// application or item exists, and the steps that events and menu items (the
// items of an application) take alike.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "KoSched.h"
#include "commands/commands.h"
#include "commands/records.h"
#include "output/table.h"

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace ks {

// A string option and whether it was given.
struct Opt {
    std::string value;
    CLI::Option *opt = nullptr;
    bool given() const;
    // Sets *field to the value when the option was given.
    void ApplyTo(OptString *field) const;
};
Opt &AddOpt(CLI::App *cmd, Opt &o, const std::string &name, const std::string &help);

// Arguments and flags that many commands take: "--json", the application's
// key name, the application and an item's key name.
void AddJsonFlag(CLI::App *cmd, Request &request);
// A listing's flags: --json, --no-legend and --full; and its style from them.
void AddListFlags(CLI::App *cmd, Request &request);
ListingStyle StyleOf(const Request &request);
void AddAppArg(CLI::App *cmd, Request &request);
void AddItemArgs(CLI::App *cmd, Request &request, const char *name, const char *help);

// The listings of both scopes (kosched --system --user app list, event list):
// set once by the command line. ListedScopes gives the scopes a listing reads,
// each made the store in use in turn by UseScope: {""} (the store in use) by
// default, {"system", "user"} with both, a scope whose store does not exist
// left out.
void SetBothScopes(bool both);
bool BothScopes();
std::vector<const char *> ListedScopes();
void UseScope(const char *scope);

// A name is one key of the store: never empty, and without a backslash, which
// the store would take as a path ("A\\B" is A with a subkey B).
void RequireName(const std::string &what, const std::string &name);
std::string NotRegistered(const std::string &app);
// Fails unless the application is registered.
void RequireApp(const std::string &app);

// "1 event", "2 events".
std::string Counted(size_t n, const char *one, const char *many);
std::string Text(const OptString &s);   // "" for none
std::string Dash(const std::string &s); // "-" for ""
LPSTR Ptr(const OptString &s);          // NULL for none
// Sends the refresh message; the host's reply is not asked for.
void Refreshed();

// The items of an application (its events and its menu items) as the commands
// name them.
struct ItemKind {
    const char *noun;    // "event", "menu item"
    const char *plural;  // "events", "menu items"
    const char *command; // the command group: "event", "menu"
};
// `event "<item>" of "<app>"`.
std::string ItemLabel(const ItemKind &kind, const std::string &app, const std::string &item);
// Both names are key names (see RequireName).
void RequireItemNames(const ItemKind &kind, const std::string &app, const std::string &item);
// After reading an item: fails for a status other than 0, naming what is
// missing when the item (or its application) does not exist.
void CheckItemRead(const ItemKind &kind, const std::string &app, const std::string &item, unsigned long status);
// Before creating an item: fails when it exists or reading it failed otherwise.
void RefuseExistingItem(const ItemKind &kind, const std::string &app, const std::string &item, unsigned long status);
// `kosched event delete`, `kosched menu delete`: removes the item with the
// library's delete call and reports it.
int DeleteItem(const ItemKind &kind, const std::string &app, const std::string &item,
               DWORD(WINAPI *remove)(LPCSTR app, LPCSTR item));

} // namespace ks
