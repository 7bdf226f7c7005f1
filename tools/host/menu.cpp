// menu.cpp - the applications' menu on the desktop. The agent runs headless:
// it shows no menu, and a reload hands the tree here only. The desktop menu (a
// StatusNotifierItem with a D-Bus menu, when a session bus is there: per
// application its "MenuText" or "AppName", "ToolTip" and icon, its menu items
// and its events) is its own part of the agent and takes its place here.
#include "host.h"

namespace ks::host {

void ShowMenu(const ReloadResult &tree) { (void)tree; }

} // namespace ks::host
