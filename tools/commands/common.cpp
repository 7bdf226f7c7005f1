// common.cpp - what the app, event and menu commands share.
#include "commands/common.h"

#include <cstdlib>

#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <iostream>

#include "text/escape.h"
#include "text/status.h"

namespace ks {

bool Opt::given() const
{
    return opt != nullptr && opt->count() > 0;
}

void Opt::ApplyTo(OptString *field) const
{
    if (given())
        *field = value;
}

Opt &AddOpt(CLI::App *cmd, Opt &o, const std::string &name, const std::string &help)
{
    o.opt = cmd->add_option(name, o.value, help);
    return o;
}

void AddJsonFlag(CLI::App *cmd, Request &request)
{
    cmd->add_flag("--json", request.asJson, "print JSON instead of a table");
}

void AddListFlags(CLI::App *cmd, Request &request)
{
    AddJsonFlag(cmd, request);
    cmd->add_flag("--no-legend", request.noLegend, "print no header line and no total line");
    cmd->add_flag("--full", request.full, "never shorten cells to the terminal's width");
}

namespace {
bool bothScopes = false;
} // namespace

void SetBothScopes(bool both)
{
    bothScopes = both;
}

bool BothScopes()
{
    return bothScopes;
}

void UseScope(const char *scope)
{
    if (*scope == '\0')
        return;
    unsetenv("KOSCHED_REGISTRY");
    setenv("KOSCHED_SCOPE", scope, 1);
}

std::vector<const char *> ListedScopes()
{
    if (!bothScopes)
        return {""};
    std::vector<const char *> scopes;
    for (const char *scope : {"system", "user"}) {
        UseScope(scope);
        const char *path = KsRegistryPath();
        struct stat st;
        if (path != nullptr && stat(path, &st) == 0)
            scopes.push_back(scope);
    }
    return scopes;
}

ListingStyle StyleOf(const Request &request)
{
    ListingStyle style;
    style.legend = !request.noLegend;
    style.full = request.full;
    return style;
}

void AddAppArg(CLI::App *cmd, Request &request)
{
    cmd->add_option("application", request.app, "the application's key name")->required();
}

void AddItemArgs(CLI::App *cmd, Request &request, const char *name, const char *help)
{
    AddAppArg(cmd, request);
    cmd->add_option(name, request.item, help)->required();
}

void RequireName(const std::string &what, const std::string &name)
{
    if (name.empty())
        Usage(what + " must not be empty");
    if (name.find('\\') != std::string::npos)
        Usage(what + " \"" + name +
              "\" holds a backslash, which the store takes as a path (\"A\\B\" is A with a "
              "subkey B); a name cannot hold one");
}

std::string NotRegistered(const std::string &app)
{
    return "application \"" + app + "\" is not registered (kosched app list shows the registered ones)";
}

void RequireApp(const std::string &app)
{
    unsigned long status = AppStatus(app);
    if (status == ERROR_FILE_NOT_FOUND)
        Fail(NotRegistered(app));
    Check("reading application \"" + app + "\"", status);
}

std::string Counted(size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Text(const OptString &s)
{
    return s ? *s : "";
}
std::string Dash(const std::string &s)
{
    return s.empty() ? "-" : s;
}
LPSTR Ptr(const OptString &s)
{
    return s ? const_cast<char *>(s->c_str()) : nullptr;
}

void Refreshed()
{
    LRESULT reply = KoSchedRefreshTessary();
    (void)reply;
}

std::string ItemLabel(const ItemKind &kind, const std::string &app, const std::string &item)
{
    return std::string(kind.noun) + " \"" + item + "\" of \"" + app + "\"";
}

void RequireItemNames(const ItemKind &kind, const std::string &app, const std::string &item)
{
    RequireName("the application name", app);
    RequireName(std::string("the ") + kind.noun + " name", item);
}

void CheckItemRead(const ItemKind &kind, const std::string &app, const std::string &item, unsigned long status)
{
    if (status == ERROR_FILE_NOT_FOUND) {
        RequireApp(app);
        Fail(ItemLabel(kind, app, item) + " does not exist (kosched " + kind.command + " list " + app + " shows its " +
             kind.plural + ")");
    }
    Check("reading " + ItemLabel(kind, app, item), status);
}

void RefuseExistingItem(const ItemKind &kind, const std::string &app, const std::string &item, unsigned long status)
{
    if (status == 0)
        Fail(ItemLabel(kind, app, item) + " already exists; kosched " + kind.command + " set changes it");
    if (status != ERROR_FILE_NOT_FOUND)
        FailStatus("reading " + ItemLabel(kind, app, item), status);
}

int DeleteItem(const ItemKind &kind, const std::string &app, const std::string &item,
               DWORD(WINAPI *remove)(LPCSTR app, LPCSTR item))
{
    RequireItemNames(kind, app, item);
    RequireStore();
    unsigned long status = remove(app.c_str(), item.c_str());
    if (status == ERROR_FILE_NOT_FOUND) {
        RequireApp(app);
        Fail("deleting " + ItemLabel(kind, app, item) + ": " + StatusText(status) + "; the " + kind.noun +
             " does not exist");
    }
    Check("deleting " + ItemLabel(kind, app, item), status);
    std::cout << "deleted " << kind.noun << " " << Printable(item) << " of " << Printable(app) << "\n";
    return kExitOk;
}

} // namespace ks
