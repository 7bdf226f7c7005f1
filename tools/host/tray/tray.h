// tray.h - the host agent's menu on the desktop: a StatusNotifierItem with a
// com.canonical.dbusmenu menu on the session bus (sd-bus), registered with the
// StatusNotifierWatcher and registered again whenever a watcher appears.
//
// The tray owns no thread and never blocks on a peer: the agent polls the
// descriptor that TrayPoll gives (with its events and time-out) in its own
// loop and calls TrayProcess when it is ready or the time-out passed. What the
// user activates in the menu reaches the agent through the callbacks, called
// from TrayProcess, never from inside TraySetMenu.
#pragma once

#include <functional>
#include <string>

#include "model.h"

namespace ks::tray {

struct Callbacks {
    // Every callback gets the node's action (application, name, command, base
    // directory); a callback that is not set ignores its actions.
    std::function<void(const Action &)> runMenuItem;     // run "ItemCmd"
    std::function<void(const Action &)> runEvent;        // "Run now"
    std::function<void(const Action &)> abortEvent;      // "Abort"
    std::function<void(const Action &)> eventProperties; // run "PropertiesCmd"
    std::function<void(const Action &)> looked;          // an event's failed mark was seen
    // One line for the agent's log ("tray: ..."); unset: standard output.
    std::function<void(const std::string &)> log;
};

struct Tray;

// Connects to the session bus and puts the item on it. Returns NULL, with the
// reason in *error, when there is no session bus or the item cannot be made:
// the agent then runs headless. The menu starts as `menu`.
Tray *TrayOpen(const Menu &menu, const Callbacks &callbacks, std::string *error);
// Shows a new menu: when it differs from the one shown, the layout gets a new
// revision (LayoutUpdated), and a changed tooltip is signalled (NewToolTip).
// An event marked as failed that was not marked before sets the item's Status
// to "NeedsAttention" (NewStatus), shown with the attention icon (the clock in
// red; IconPixmap too, NewIcon) until the user opens the menu (AboutToShow or the "opened" event of the
// root) or no mark is left; a mark itself stays until the user opens the
// event's submenu or activates an item in it (the Looked callback).
void TraySetMenu(Tray *tray, const Menu &menu);
// What to wait for before the next TrayProcess: the descriptor, the poll events
// (POLLIN, POLLOUT) and a time-out in milliseconds (-1: none). Ask again before
// every wait: the events change with what is queued.
struct PollSpec {
    int fd = -1;
    short events = 0;
    int timeoutMs = -1;
};
PollSpec TrayPoll(const Tray *tray);
// Handles everything that arrived and sends what is queued; runs the
// callbacks of activated menu items. Returns false when the session bus went
// away: the tray is then off (the agent goes on headless and closes it).
bool TrayProcess(Tray *tray);
// Takes the item off the bus and frees the tray. NULL is allowed.
void TrayClose(Tray *tray);

} // namespace ks::tray
