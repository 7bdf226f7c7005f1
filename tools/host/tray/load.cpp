// load.cpp - the tree that the menu shows, read through the public interface.
#include "model.h"

namespace ks::tray {

unsigned long LoadTree(Tree *tree)
{
    tree->apps.clear();
    std::vector<AppInfo> apps;
    if (unsigned long status = LoadApps(&apps); status != 0)
        return status;
    for (AppInfo &a : apps) {
        TreeApp app;
        app.info = std::move(a);
        std::vector<EventInfo> events;
        unsigned long status = LoadEvents(app.info.key, &events);
        if (status == 0)
            status = LoadMenus(app.info.key, &app.menus);
        if (status == ERROR_FILE_NOT_FOUND)
            continue; // deleted since the listing
        if (status != 0)
            return status;
        for (EventInfo &e : events) {
            TreeEvent te;
            te.nextDue = e.nextFireTime;
            te.info = std::move(e);
            app.events.push_back(std::move(te));
        }
        tree->apps.push_back(std::move(app));
    }
    return 0;
}

} // namespace ks::tray
