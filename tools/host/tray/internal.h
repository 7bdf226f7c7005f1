// internal.h - the tray's state, shared by its files: the bus connection, the
// menu shown with the ids the desktop knows its nodes by, and the actions the
// user asked for that wait for the agent.
#pragma once

#include <map>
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
};

void Log(Tray *tray, const std::string &line);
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
int AppendPixmaps(sd_bus_message *m, const std::vector<Pixmap> &pixmaps);

} // namespace ks::tray
