// item.cpp - the org.kde.StatusNotifierItem interface of the tray's item: what
// the desktop shows in its tray (the agent's icon, title and a tooltip that
// says what is due next) and the menu object it opens on a click.
#include "internal.h"

#include <algorithm>
#include <cmath>

namespace ks::tray {

namespace {

Tray *Of(void *userdata)
{
    return static_cast<Tray *>(userdata);
}

#define KS_STRING_PROPERTY(fn, value)                                                                                  \
    int fn(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *)          \
    {                                                                                                                  \
        return sd_bus_message_append(reply, "s", value);                                                               \
    }

KS_STRING_PROPERTY(GetCategory, "ApplicationStatus")
KS_STRING_PROPERTY(GetId, "kosched")
KS_STRING_PROPERTY(GetEmpty, "")

int GetStatus(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    return sd_bus_message_append(reply, "s", Of(userdata)->attention ? "NeedsAttention" : "Active");
}

int GetTitle(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    return sd_bus_message_append(reply, "s", Of(userdata)->menu.title.c_str());
}

int GetWindowId(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *)
{
    return sd_bus_message_append(reply, "i", 0);
}

int GetItemIsMenu(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *)
{
    return sd_bus_message_append(reply, "b", 1);
}

int GetMenu(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *)
{
    return sd_bus_message_append(reply, "o", kMenuPath);
}

// The icon itself turns red with the status, for the desktops that show
// only IconPixmap whatever the status says.
int GetIconPixmap(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *userdata,
                  sd_bus_error *)
{
    return AppendPixmaps(reply, Of(userdata)->attention ? AttentionPixmaps() : ItemPixmaps());
}

int GetAttentionPixmap(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *,
                       sd_bus_error *)
{
    return AppendPixmaps(reply, AttentionPixmaps());
}

int GetNoPixmap(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *)
{
    return AppendPixmaps(reply, {});
}

int GetToolTip(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *userdata,
               sd_bus_error *)
{
    Tray *t = Of(userdata);
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0)
        r = sd_bus_message_append(reply, "s", "");
    if (r >= 0)
        r = AppendPixmaps(reply, {});
    if (r >= 0)
        r = sd_bus_message_append(reply, "ss", t->menu.title.c_str(), t->menu.toolTip.c_str());
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    return r;
}

// The item is a menu: scrolling does nothing of its own.
int Ignore(sd_bus_message *m, void *, sd_bus_error *)
{
    return sd_bus_reply_method_return(m, "");
}

// A desktop that shows the menu on its own on activation: the user looks at
// the menu, as when it opens.
int Activated(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    ClearAttention(Of(userdata));
    return sd_bus_reply_method_return(m, "");
}

// A round orange face (red: `attention`) with a white rim and two dark hands
// at ten past two.
Pixmap Draw(int size, bool attention)
{
    Pixmap p{size, size, std::vector<unsigned char>((size_t)size * size * 4, 0)};
    double c = size / 2.0, radius = size / 2.0 - 0.5, rim = std::max(1.0, size / 12.0);
    double hand = std::max(1.0, size / 14.0);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double dx = x + 0.5 - c, dy = y + 0.5 - c, d = std::sqrt(dx * dx + dy * dy);
            double alpha = std::clamp(radius - d + 0.5, 0.0, 1.0);
            unsigned char r = attention ? 0xD0 : 0xE6, g = attention ? 0x10 : 0x5C, b = attention ? 0x10 : 0x00;
            if (d > radius - rim)
                r = g = b = 0xFF; // the rim
            // Hands: one up to 0.65 of the radius, one right to 0.5 of it.
            bool up = std::fabs(dx) <= hand / 2 && dy <= 0 && -dy <= radius * 0.65;
            bool right = std::fabs(dy) <= hand / 2 && dx >= 0 && dx <= radius * 0.5;
            if (up || right)
                r = g = b = 0x20;
            unsigned char *px = &p.argb[((size_t)y * size + x) * 4];
            px[0] = (unsigned char)std::lround(alpha * 255);
            px[1] = r;
            px[2] = g;
            px[3] = b;
        }
    }
    return p;
}

} // namespace

const std::vector<Pixmap> &ItemPixmaps()
{
    static const std::vector<Pixmap> pixmaps = [] {
        std::vector<Pixmap> all;
        for (int size : {16, 22, 24, 32, 48, 64})
            all.push_back(Draw(size, false));
        return all;
    }();
    return pixmaps;
}

const std::vector<Pixmap> &AttentionPixmaps()
{
    static const std::vector<Pixmap> pixmaps = [] {
        std::vector<Pixmap> all;
        for (int size : {16, 22, 24, 32, 48, 64})
            all.push_back(Draw(size, true));
        return all;
    }();
    return pixmaps;
}

int AppendPixmaps(sd_bus_message *m, const std::vector<Pixmap> &pixmaps)
{
    int r = sd_bus_message_open_container(m, 'a', "(iiay)");
    for (const Pixmap &p : pixmaps) {
        if (r >= 0)
            r = sd_bus_message_open_container(m, 'r', "iiay");
        if (r >= 0)
            r = sd_bus_message_append(m, "ii", p.width, p.height);
        if (r >= 0)
            r = sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
        if (r >= 0)
            r = sd_bus_message_close_container(m);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", GetCategory, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", GetId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", GetTitle, 0, 0),
    SD_BUS_PROPERTY("Status", "s", GetStatus, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", GetWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    // The icon is pixel data drawn by the item, so that it needs no file or
    // icon theme: IconName stays empty.
    SD_BUS_PROPERTY("IconName", "s", GetEmpty, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "s", GetEmpty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", GetIconPixmap, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", GetEmpty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", GetNoPixmap, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", GetEmpty, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", GetAttentionPixmap, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", GetEmpty, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", GetToolTip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", GetItemIsMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", GetMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", Activated, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "ii", "", Activated, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", Activated, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", Ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

} // namespace ks::tray
