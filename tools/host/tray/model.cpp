// model.cpp - the tree turned into the menu that the tray shows: which
// applications, in which order and blocks, with which labels and icons.
#include "model.h"

#include <algorithm>

#include <sys/stat.h>

namespace ks::tray {

namespace {

// Does not check its input: the callers pass code points that DecodeUtf8 accepted or fixed ones.
// U+2409, the picture for a tab, becomes the bytes E2 90 89.
void AppendUtf8(std::string *out, uint32_t c)
{
    if (c < 0x80) {
        out->push_back((char)c);
    } else if (c < 0x800) {
        out->push_back((char)(0xC0 | (c >> 6)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back((char)(0xE0 | (c >> 12)));
        out->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    } else {
        out->push_back((char)(0xF0 | (c >> 18)));
        out->push_back((char)(0x80 | ((c >> 12) & 0x3F)));
        out->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]: the code point and its length, or
// length 0 for an invalid sequence (overlong, surrogate, beyond U+10FFFF, cut).
size_t DecodeUtf8(const std::string &s, size_t i, uint32_t *c)
{
    // Needs i < s.size(). The lead byte gives the length, its own payload bits and the smallest
    // code point that needs that length. On a failure *c may hold a partial value that must not be
    // used.
    unsigned char b = (unsigned char)s[i];
    size_t n;
    uint32_t min;
    if (b < 0x80) {
        *c = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2, *c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3, *c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4, *c = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Tested before the loop so that a sequence cut off by the end of the text is not read past
    // it.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char t = (unsigned char)s[i + k];
        if ((t & 0xC0) != 0x80)
            return 0;
        *c = (*c << 6) | (t & 0x3F);
    }
    // The minimum catches overlong forms: C0 AF would decode to 0x2F, which is below 0x80 and
    // belongs in one byte.
    if (*c < min || *c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF))
        return 0;
    return n;
}

// ASCII letters folded to upper case, as the registry compares names.
std::string Fold(const std::string &s)
{
    std::string f = s;
    for (char &c : f)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return f;
}

// Only the part after the last dot counts, in any case: "logo.Png" is an image, while
// "org.example.App" has the unknown extension "APP" and can still be a theme icon name.
bool HasImageExtension(const std::string &name)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string ext = Fold(name.substr(dot + 1));
    for (const char *known : {"PNG", "SVG", "SVGZ", "XPM", "ICO", "JPG", "JPEG", "GIF", "BMP", "WEBP"})
        if (ext == known)
            return true;
    return false;
}

std::string Slashes(std::string s)
{
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Makes the label safe and doubles its underscores, so callers pass the text without doubling it
// themselves. The key is stored as it is; callers escape names with KeyPart.
Node Item(const std::string &key, const std::string &label, Action action = {}, bool enabled = true)
{
    Node n;
    n.key = key;
    n.label = SafeLabel(label);
    n.action = std::move(action);
    n.enabled = enabled;
    return n;
}

Node Separator(const std::string &key)
{
    Node n;
    n.type = Node::Separator;
    n.key = key;
    return n;
}

// A name as one part of a node's key: '/' and '%' escaped.
std::string KeyPart(const std::string &name)
{
    std::string out;
    // '%' is escaped too, so that different names stay different: "a/b" becomes "a%2Fb", while a
    // name that is already "a%2Fb" becomes "a%252Fb".
    for (char c : name) {
        if (c == '%')
            out += "%25";
        else if (c == '/')
            out += "%2F";
        else
            out.push_back(c);
    }
    return out;
}

// Returns a reference to one of its arguments, so both must outlive the use of the result. A value
// that is set but empty counts as missing.
const std::string &Or(const OptString &a, const std::string &fallback)
{
    return a && !a->empty() ? *a : fallback;
}

// Builds the submenu from the top: the failed result, the next time, the running line, then the
// actions. Each child's key is the prefix with a fixed ending, so a line that appears or goes does
// not change the identity of the others.
Node EventNode(const std::string &prefix, const TreeApp &app, const TreeEvent &e, const std::string &baseDir,
               bool control)
{
    const EventInfo &info = e.info;
    Node n = Item(prefix, Or(info.displayName, info.name));
    if (info.description)
        n.description = SafeText(*info.description);
    Action run{Action::RunEvent, app.info.key, info.name, "", baseDir, app.machine};
    bool canRun = control && info.executeCmd && !info.executeCmd->empty();
    if (!e.failed.empty()) {
        n.failed = true;
        n.icon = {Icon::ThemeName, kFailedIcon};
        // This kind, together with the failed flag, is what IndexNode looks for to link the
        // submenu and its items to the end of the mark.
        n.action = {Action::Looked, app.info.key, info.name, "", baseDir, app.machine};
        n.children.push_back(Item(prefix + "/failed", "Last run failed: " + SafeText(e.failed), {}, false));
    }
    if (!IsZero(e.nextDue))
        n.children.push_back(Item(prefix + "/next", "Next: " + FormatTime(e.nextDue), {}, false));
    if (e.running)
        n.children.push_back(Item(prefix + "/running", "Running", {}, false));
    // "Run now" stays in the menu but is disabled while the event runs, when it has no command, or
    // when the user may not control it.
    n.children.push_back(Item(prefix + "/run", "Run now", run, canRun && !e.running));
    if (e.running && control) {
        Action abort = run;
        abort.kind = Action::AbortEvent;
        n.children.push_back(Item(prefix + "/abort", "Abort", abort));
    }
    if (control && info.propertiesCmd && !info.propertiesCmd->empty()) {
        Action props = run;
        props.kind = Action::EventProperties;
        n.children.push_back(Item(prefix + "/properties", "Properties", props));
    }
    return n;
}

Node AppNode(const TreeApp &app, bool machineControl, const FileExists &exists)
{
    const AppInfo &a = app.info;
    std::string prefix = (app.machine ? "machine/" : "app/") + KeyPart(a.key);
    // Limits only the events; a menu item needs no more than a command of its own.
    bool control = !app.machine || machineControl;
    std::string baseDir = BaseDirectory(a.basePath);
    Node n = Item(prefix, Or(a.menuText, Or(a.appName, a.key)));
    if (a.toolTip)
        n.description = SafeText(*a.toolTip);
    n.icon = ResolveIcon(a.mainIcon && !a.mainIcon->empty() ? a.mainIcon : a.appIcon, baseDir, exists);
    for (const MenuInfo &m : app.menus) {
        Action act{Action::RunMenuItem, a.key, m.name, m.itemCmd.value_or(""), baseDir, app.machine};
        bool canRun = !act.command.empty();
        Node item = Item(prefix + "/menu/" + KeyPart(m.name), m.name, act, canRun);
        item.icon = ResolveIcon(m.itemIcon, baseDir, exists);
        n.children.push_back(std::move(item));
    }
    if (!app.menus.empty() && !app.events.empty())
        n.children.push_back(Separator(prefix + "/events"));
    for (const TreeEvent &e : app.events) {
        Node ev = EventNode(prefix + "/event/" + KeyPart(e.info.name), app, e, baseDir, control);
        // A failed event keeps the failure icon that EventNode gave it.
        if (e.info.eventIcon && !ev.failed)
            ev.icon = ResolveIcon(e.info.eventIcon, baseDir, exists);
        // One failed event is enough to mark the application, and the failure icon then replaces
        // its own.
        if (ev.failed) {
            n.failed = true;
            n.icon = {Icon::ThemeName, kFailedIcon};
        }
        n.children.push_back(std::move(ev));
    }
    // Without a child the application would not be a submenu at all, since PropertiesOf tells that
    // from the children.
    if (n.children.empty())
        n.children.push_back(Item(prefix + "/empty", "(no menu items or events)", {}, false));
    return n;
}

// Makes the tooltip line, for example "Next: Backup, Nightly at ...; 2 runs going on". It uses
// SafeText and not SafeLabel because the text is no menu label and its underscores must stay
// single.
std::string NextDueText(const Tree &tree)
{
    const TreeApp *nextApp = nullptr;
    const TreeEvent *next = nullptr;
    size_t running = 0;
    for (const TreeApp &app : tree.apps) {
        for (const TreeEvent &e : app.events) {
            running += e.running;
            if (IsZero(e.nextDue))
                continue;
            // The comparison is strict, so of two events with the same time the first in the tree
            // is named.
            if (next == nullptr || FormatIsoTime(e.nextDue) < FormatIsoTime(next->nextDue)) {
                next = &e;
                nextApp = &app;
            }
        }
    }
    std::string text;
    if (next)
        text = "Next: " + SafeText(Or(nextApp->info.menuText, Or(nextApp->info.appName, nextApp->info.key))) + ", " +
               SafeText(Or(next->info.displayName, next->info.name)) + " at " + FormatTime(next->nextDue);
    else
        text = "No event due";
    if (running > 0)
        text += "; " + std::to_string(running) + (running == 1 ? " run" : " runs") + " going on";
    return text;
}

} // namespace

std::string SafeText(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t c = 0;
        size_t n = DecodeUtf8(text, i, &c);
        // Only one byte is skipped, so decoding resumes at the next possible start: a stray C3
        // before "A" gives U+FFFD and then "A", and a cut E2 82 gives U+FFFD twice.
        if (n == 0) {
            AppendUtf8(&out, kReplacement);
            ++i;
            continue;
        }
        i += n;
        // A tab (0x09) becomes U+2409, and a zero byte U+2400, so the result has no zero byte that
        // would end a C string early. Text that is already safe comes out unchanged, which
        // PropertiesOf relies on to test a path.
        if (c < 0x20)
            AppendUtf8(&out, 0x2400 + c);
        else if (c == 0x7F)
            AppendUtf8(&out, 0x2421);
        else if (c >= 0x80 && c < 0xA0)
            AppendUtf8(&out, kReplacement);
        else
            AppendUtf8(&out, c);
    }
    return out;
}

std::string SafeLabel(const std::string &text)
{
    std::string safe = SafeText(text), out;
    // Going byte by byte is enough, since '_' never occurs inside a longer UTF-8 sequence:
    // "my_app" becomes "my__app".
    for (char c : safe) {
        out.push_back(c);
        if (c == '_')
            out.push_back('_');
    }
    return out;
}

bool RegularFileExists(const std::string &path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts; a directory does not.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string BaseDirectory(const OptString &basePath)
{
    if (!basePath || basePath->empty())
        return "";
    std::string dir = Slashes(*basePath);
    // Stops at one character so that the root directory stays "/" and does not become empty, which
    // would mean no base.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

Icon ResolveIcon(const OptString &value, const std::string &baseDir, const FileExists &exists)
{
    Icon icon;
    if (!value || value->empty())
        return icon;
    std::string v = Slashes(*value);
    // With a relative base or none, a relative value is never looked up as a file.
    bool absoluteBase = !baseDir.empty() && baseDir[0] == '/';
    std::string file;
    if (v[0] == '/')
        file = v;
    else if (absoluteBase)
        file = (baseDir == "/" ? "" : baseDir) + "/" + v;
    // The file test comes before the theme name, so a bare name such as "clock" is the file in the
    // base directory when there is one, and a theme icon otherwise. The path is kept unaltered,
    // since IndexNode opens it.
    if (!file.empty() && exists(file)) {
        icon.kind = Icon::File;
        icon.value = file;
        return icon;
    }
    icon.kind = Icon::ThemeName;
    if (v.find('/') != std::string::npos || HasImageExtension(v))
        icon.value = kGenericIcon; // a file that is not there
    else
        icon.value = SafeText(v);
    return icon;
}

Menu BuildMenu(const Tree &tree, const FileExists &exists)
{
    std::vector<const TreeApp *> shown;
    for (const TreeApp &app : tree.apps)
        if (app.info.display != 0)
            shown.push_back(&app);
    // Applications equal in all three, such as one key in both stores, keep their order in the
    // tree, so rebuilding from the same tree does not make them swap places.
    std::stable_sort(shown.begin(), shown.end(), [](const TreeApp *a, const TreeApp *b) {
        if (a->info.grouping != b->info.grouping)
            return a->info.grouping < b->info.grouping;
        if (a->info.display != b->info.display)
            return a->info.display < b->info.display;
        return Fold(a->info.key) < Fold(b->info.key);
    });
    Menu menu;
    menu.root.key = "root";
    menu.title = "KoSched";
    for (size_t i = 0; i < shown.size(); ++i) {
        // After sorting, each grouping starts only once, so its number makes a unique key:
        // groupings 1, 1, 5 give one separator, "group/5".
        if (i > 0 && shown[i]->info.grouping != shown[i - 1]->info.grouping)
            menu.root.children.push_back(Separator("group/" + std::to_string(shown[i]->info.grouping)));
        menu.root.children.push_back(AppNode(*shown[i], tree.machineControl, exists));
    }
    if (shown.empty())
        menu.root.children.push_back(Item("none", "No applications to show", {}, false));
    menu.toolTip = NextDueText(tree);
    return menu;
}

} // namespace ks::tray
