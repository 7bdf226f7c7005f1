// hostmenu.h - the reference host's menu on the desktop (the tray module of
// host/tray/) and the commands that its menu starts.
#pragma once

#include <poll.h>

#include "cli.h"

namespace ks {

struct HostMenu;
// Shows the tree's menu on the session bus, or says once why the host runs
// headless (no session bus, or noTray).
HostMenu *HostMenuOpen(bool noTray);
// Reads the tree again and shows its menu.
void HostMenuReload(HostMenu *menu);
// Fills the descriptor to wait for (fd -1 when headless) and returns the
// time-out in milliseconds (-1: none).
int HostMenuPoll(HostMenu *menu, struct pollfd *fd);
// Handles what the bus brought and reaps the commands that ended.
void HostMenuProcess(HostMenu *menu);
void HostMenuClose(HostMenu *menu);

} // namespace ks
