// model.h - the host agent's menu as plain data: what the registry tree shows
// on the desktop, built by a pure function (tree in, menu out) that knows
// nothing of D-Bus, so that it can be tested on its own.
//
// The menu, top to bottom:
//  - one submenu per shown application (see BuildMenu for "Display" and
//    "Grouping"), labelled "MenuText", else "AppName", else the key name, with
//    its icon and its "ToolTip" as description;
//  - in it, the application's menu items (label: the item's key name, icon
//    "ItemIcon"; activating one runs "ItemCmd"), a separator, then one submenu
//    per event (label: "DisplayName", else the event's key name) with "Run
//    now", "Abort" while a run goes on, and "Properties" when the event has a
//    "PropertiesCmd".
// An event whose last run failed, until the user looks at it (TreeEvent::
// failed), has the icon "dialog-error" and, first in its submenu, the line
// "Last run failed: RESULT"; its application's submenu has the same icon.
// An application of the machine store (TreeApp::machine) shows the same, its
// node keys under "machine/" instead of "app/"; its events offer "Run now",
// "Abort" and "Properties" only where the system agent lets the user act
// (Tree::machineControl), and never as the user's own agent's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../../cli.h"

namespace ks::tray {

// --- the input: the tree as the agent read it ---------------------------------------
struct TreeEvent {
    EventInfo info;
    bool running = false;    // a run of the event goes on now
    SYSTEMTIME nextDue = {}; // when it fires next (all zero: not by schedule)
    // The result of its last run when that run failed and the user has not
    // looked at the event's submenu since ("": no such mark).
    std::string failed;
};
struct TreeApp {
    AppInfo info;
    std::vector<MenuInfo> menus;
    std::vector<TreeEvent> events;
    bool machine = false; // an application of the machine store, shown read-only
};
struct Tree {
    std::vector<TreeApp> apps;
    // The system agent lets this user run and abort the machine store's events
    // (its status answer says so: root only): "Run now", "Abort" and
    // "Properties" of machine events are offered.
    bool machineControl = false;
};

// Reads the whole tree through the public interface; nextDue is the library's
// next fire time of each event. Returns a status (0 on success).
unsigned long LoadTree(Tree *tree);

// --- the output: the menu ------------------------------------------------------------
// What activating a node asks the agent to do.
struct Action {
    // Looked: the user opened the submenu of an event marked as failed (or
    // activated an item in it): the mark is to go.
    enum Kind { None, RunMenuItem, RunEvent, AbortEvent, EventProperties, Looked } kind = None;
    std::string app;      // the application's key name
    std::string name;     // the menu item's or the event's key name
    std::string command;  // RunMenuItem: "ItemCmd"
    std::string basePath; // the application's base path as a directory ("" when none)
    bool machine = false; // of an application of the machine store (its events: the system agent's)
};
// An icon as the desktop shows it.
struct Icon {
    enum Kind { NoIcon, File, ThemeName } kind = NoIcon;
    std::string value; // the absolute file path, or the theme's icon name
};
struct Node {
    enum Type { Standard, Separator } type = Standard;
    std::string key;         // stable identity across rebuilds: "app/<app>/menu/<item>", ...
    std::string label;       // safe UTF-8, underscores doubled (the menu's mnemonic mark)
    std::string description; // the tooltip text, safe UTF-8 ("" when none)
    Icon icon;
    bool enabled = true;
    // The submenu of an event whose last run failed (and its application's):
    // the item shows NeedsAttention until the menu is opened.
    bool failed = false;
    // What activating it does; an event's submenu marked as failed: Looked.
    Action action;
    std::vector<Node> children; // a submenu when not empty
};
struct Menu {
    Node root;           // label "", children: the top level
    std::string title;   // the tray item's title
    std::string toolTip; // what is due next, in one line
};

// Icon lookup seam: tells whether a regular file exists at an absolute path.
using FileExists = std::function<bool(const std::string &path)>;
bool RegularFileExists(const std::string &path);

// Builds the menu of a tree. Applications with "Display" 0 are not shown; the
// shown ones are ordered by "Grouping", then "Display", then key name (ASCII
// case folded), and a separator stands between two applications of different
// "Grouping", so that the applications of one "Grouping" form one block.
Menu BuildMenu(const Tree &tree, const FileExists &exists = RegularFileExists);

// --- the pieces, for the tests and the agent ------------------------------------------
// Text made safe to show: invalid UTF-8 bytes become U+FFFD, control characters
// (C0, DEL, C1) their visible pictures (U+2400 + c, U+2421 for DEL) or U+FFFD.
std::string SafeText(const std::string &text);
// A safe label with every underscore doubled.
std::string SafeLabel(const std::string &text);
// The directory that a base path names: the stored value's trailing backslash
// dropped, backslashes taken as path separators; "" for none.
std::string BaseDirectory(const OptString &basePath);
// Resolves an icon value against a base directory: an absolute path is a file
// as it is; a value with a separator, or one that names an existing file in the
// base directory, is a file there; a bare name without an image extension is an
// icon name of the desktop theme. A file that does not exist gives the generic
// icon name (kGenericIcon). An empty value gives no icon.
Icon ResolveIcon(const OptString &value, const std::string &baseDir, const FileExists &exists);
constexpr const char *kGenericIcon = "application-x-executable";
constexpr const char *kFailedIcon = "dialog-error";

} // namespace ks::tray
