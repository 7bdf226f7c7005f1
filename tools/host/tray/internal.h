// internal.h - the tray's state, shared by its files: the bus connection, the
// menu shown with the ids the desktop knows its nodes by, and the actions the
// user asked for that wait for the agent.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "tray.h"

namespace ks::tray {

constexpr const char *kItemPath = "/StatusNotifierItem";
constexpr const char *kMenuPath = "/MenuBar";
constexpr const char *kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char *kMenuInterface = "com.canonical.dbusmenu";
constexpr const char *kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char *kWatcherPath = "/StatusNotifierWatcher";

struct Tray {
    sd_bus *bus = nullptr;
    sd_bus_slot *itemSlot = nullptr, *menuSlot = nullptr, *watcherMatch = nullptr, *registerCall = nullptr;
    std::string serviceName; // org.kde.StatusNotifierItem-PID-1
    Callbacks callbacks;

    Menu menu;
    std::string shownLayout; // what the desktop sees of the menu, to tell a change
    uint32_t revision = 1;
    std::map<std::string, int32_t> idOf;      // node key -> id, of the nodes in `menu`
    int32_t nextId = 1;                       // 0 is the root
    std::map<int32_t, const Node *> nodeOf;   // the nodes of `menu` by id
    std::map<std::string, std::string> pngOf; // icon file -> its PNG bytes, when it is a PNG

    bool saidNoWatcher = false;
    uint64_t retryAtUs = 0; // CLOCK_MONOTONIC: ask the watcher again then (0: not planned)
    int retries = 0;        // since the watcher last appeared
    int registrations = 0;
    std::vector<Action> pending; // activated, for the callbacks

    // The events marked as failed (their nodes' keys) in `menu`, and the
    // Looked action of every node in the submenu of one, the event's node
    // itself included, by id.
    std::set<std::string> failedKeys;
    std::map<int32_t, Action> lookedBy;
    // A failed mark came that the user has not seen: the item's Status is
    // "NeedsAttention" until the menu is opened.
    bool attention = false;
};

void Log(Tray *tray, const std::string &line);
// The user opened the menu: the item's Status goes back to "Active".
void ClearAttention(Tray *tray);
// The user opened, or activated something in, the node `id`: an event marked
// as failed whose submenu that is gets its Looked action queued (once).
void LookedAt(Tray *tray, int32_t id);

// One property of a menu node as the menu protocol carries it: a string, a
// boolean or bytes (icon-data).
struct Prop {
    const char *name;  // a literal: "label", "enabled", ...
    char type;         // 's', 'b', 'y' (an array of bytes)
    std::string text;  // 's' and 'y'
    bool flag = false; // 'b'
};
// The properties of one node of the tray's menu: only those that differ from
// dbusmenu's defaults (type "standard", enabled, visible, no icon, no submenu).
std::vector<Prop> PropertiesOf(const Tray *tray, const Node &node);
// The properties of every node now in the menu, by the node's id.
std::map<int32_t, std::vector<Prop>> PropertiesById(const Tray *tray);
// Tells the desktop, in one ItemsPropertiesUpdated signal, the properties
// that changed on the nodes that kept their id since `before` was taken: the
// new values of those set or changed, the names of those back at their
// default. Nodes that came or went are the layout's business. Sends nothing
// when nothing changed; returns whether it sent.
bool EmitChangedProperties(Tray *tray, const std::map<int32_t, std::vector<Prop>> &before);
// Puts the menu in place: ids for new nodes, the node index, the icon files read.
void IndexMenu(Tray *tray);
// The text that changes when anything the desktop shows of the menu changes.
std::string LayoutText(const Node &node);

extern const sd_bus_vtable kItemVtable[];
extern const sd_bus_vtable kMenuVtable[];

// The item's own icon, drawn at the usual tray sizes: (width, height, ARGB32
// bytes in network order) for the "IconPixmap" property.
struct Pixmap {
    int width, height;
    std::vector<unsigned char> argb;
};
const std::vector<Pixmap> &ItemPixmaps();
// The same icon in red, for "AttentionIconPixmap".
const std::vector<Pixmap> &AttentionPixmaps();
int AppendPixmaps(sd_bus_message *m, const std::vector<Pixmap> &pixmaps);

} // namespace ks::tray
