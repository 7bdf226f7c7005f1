// menu.cpp - the com.canonical.dbusmenu interface of the tray's menu object:
// the layout with its revision, node properties, the events that activate a
// node, and the user's look at an event marked as failed. Node ids stay the
// same for the same node across menus, so that a click on a menu that the
// desktop shows from the last revision reaches the same node or, for a node
// that is gone, none.
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace ks::tray {

namespace {

constexpr uint32_t kDbusmenuVersion = 3;
constexpr size_t kMaxIconBytes = 1 << 20;

Tray *Of(void *userdata)
{
    return static_cast<Tray *>(userdata);
}

// The property names a caller asked for; empty means all.
struct Names {
    std::set<std::string> names;
    bool Want(const char *name) const { return names.empty() || names.count(name) > 0; }
};

int ReadNames(sd_bus_message *m, Names *out)
{
    int r = sd_bus_message_enter_container(m, 'a', "s");
    if (r < 0)
        return r;
    const char *s;
    while ((r = sd_bus_message_read(m, "s", &s)) > 0)
        out->names.insert(s);
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

} // namespace

std::vector<Prop> PropertiesOf(const Tray *t, const Node &n)
{
    std::vector<Prop> props;
    if (n.type == Node::Separator) {
        props.push_back({"type", 's', "separator"});
        return props;
    }
    if (&n != &t->menu.root)
        props.push_back({"label", 's', n.label});
    if (!n.enabled)
        props.push_back({"enabled", 'b', "", false});
    if (!n.description.empty())
        props.push_back({"accessible-desc", 's', n.description});
    if (n.icon.kind == Icon::ThemeName) {
        props.push_back({"icon-name", 's', n.icon.value});
    } else if (n.icon.kind == Icon::File) {
        auto png = t->pngOf.find(n.icon.value);
        if (png != t->pngOf.end())
            props.push_back({"icon-data", 'y', png->second});
        else if (SafeText(n.icon.value) == n.icon.value)
            props.push_back({"icon-name", 's', n.icon.value}); // desktops load a file path given as a name
        else
            props.push_back({"icon-name", 's', kGenericIcon});
    }
    if (!n.children.empty())
        props.push_back({"children-display", 's', "submenu"});
    return props;
}

namespace {

// The value of a property as a variant.
int AppendVariant(sd_bus_message *m, const Prop &p)
{
    switch (p.type) {
    case 's':
        return sd_bus_message_append(m, "v", "s", p.text.c_str());
    case 'b':
        return sd_bus_message_append(m, "v", "b", (int)p.flag);
    default: {
        int r = sd_bus_message_open_container(m, 'v', "ay");
        if (r >= 0)
            r = sd_bus_message_append_array(m, 'y', p.text.data(), p.text.size());
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        return r;
    }
    }
}

// One property as a dictionary entry: its name and its value as a variant.
int AppendEntry(sd_bus_message *m, const Prop &p)
{
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0)
        r = sd_bus_message_append(m, "s", p.name);
    if (r >= 0)
        r = AppendVariant(m, p);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

int AppendProperties(const Tray *t, sd_bus_message *m, const Node &n, const Names &names)
{
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const Prop &p : PropertiesOf(t, n)) {
        if (r < 0 || !names.Want(p.name))
            continue;
        r = AppendEntry(m, p);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

int AppendLayout(Tray *t, sd_bus_message *m, const Node &n, int depth, const Names &names)
{
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0)
        r = sd_bus_message_append(m, "i", t->idOf[n.key]);
    if (r >= 0)
        r = AppendProperties(t, m, n, names);
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "v");
    if (depth != 0) {
        for (const Node &child : n.children) {
            if (r >= 0)
                r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
            if (r >= 0)
                r = AppendLayout(t, m, child, depth < 0 ? -1 : depth - 1, names);
            if (r >= 0)
                r = sd_bus_message_close_container(m);
        }
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

const Node *Find(Tray *t, int32_t id)
{
    auto it = t->nodeOf.find(id);
    return it == t->nodeOf.end() ? nullptr : it->second;
}

int UnknownId(sd_bus_error *error, int32_t id)
{
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item with id %d", (int)id);
}

int GetLayout(sd_bus_message *m, void *userdata, sd_bus_error *error)
{
    Tray *t = Of(userdata);
    int32_t parent, depth;
    Names names;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r >= 0)
        r = ReadNames(m, &names);
    if (r < 0)
        return r;
    const Node *n = Find(t, parent);
    if (n == nullptr)
        return UnknownId(error, parent);
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_append(reply, "u", t->revision);
    if (r >= 0)
        r = AppendLayout(t, reply, *n, depth, names);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int GetGroupProperties(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    Tray *t = Of(userdata);
    std::vector<int32_t> ids;
    const void *data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', &data, &size);
    if (r < 0)
        return r;
    ids.assign(static_cast<const int32_t *>(data), static_cast<const int32_t *>(data) + size / sizeof(int32_t));
    Names names;
    if ((r = ReadNames(m, &names)) < 0)
        return r;
    if (ids.empty())
        for (const auto &[id, node] : t->nodeOf)
            ids.push_back(id);
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int32_t id : ids) {
        const Node *n = Find(t, id);
        if (n == nullptr)
            continue; // a node that is gone has no properties
        if (r >= 0)
            r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (r >= 0)
            r = sd_bus_message_append(reply, "i", id);
        if (r >= 0)
            r = AppendProperties(t, reply, *n, names);
        if (r >= 0)
            r = sd_bus_message_close_container(reply);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int GetProperty(sd_bus_message *m, void *userdata, sd_bus_error *error)
{
    Tray *t = Of(userdata);
    int32_t id;
    const char *name;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0)
        return r;
    const Node *n = Find(t, id);
    if (n == nullptr)
        return UnknownId(error, id);
    for (const Prop &p : PropertiesOf(t, *n)) {
        if (std::string(p.name) != name)
            continue;
        sd_bus_message *reply = nullptr;
        r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0)
            r = AppendVariant(reply, p);
        if (r >= 0)
            r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property \"%s\"", (int)id, name);
}

// The user opened the node `id` (its submenu is about to show).
void Opened(Tray *t, int32_t id)
{
    if (id == 0)
        ClearAttention(t);
    LookedAt(t, id);
}

// One event on a node: "clicked" queues the node's action for the agent;
// "opened" (and "clicked") in the submenu of an event marked as failed
// queues the mark's end.
bool HandleEvent(Tray *t, int32_t id, const char *eventId)
{
    const Node *n = Find(t, id);
    if (n == nullptr)
        return false;
    std::string event = eventId;
    if (event == "opened")
        Opened(t, id);
    if (event == "clicked") {
        LookedAt(t, id);
        if (n->enabled && n->action.kind != Action::None && n->action.kind != Action::Looked)
            t->pending.push_back(n->action);
    }
    return true;
}

int Event(sd_bus_message *m, void *userdata, sd_bus_error *error)
{
    Tray *t = Of(userdata);
    int32_t id;
    const char *eventId;
    int r = sd_bus_message_read(m, "is", &id, &eventId);
    if (r >= 0)
        r = sd_bus_message_skip(m, "vu");
    if (r < 0)
        return r;
    if (!HandleEvent(t, id, eventId))
        return UnknownId(error, id);
    return sd_bus_reply_method_return(m, "");
}

int EventGroup(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    Tray *t = Of(userdata);
    std::vector<int32_t> errors;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
        int32_t id;
        const char *eventId;
        if ((r = sd_bus_message_read(m, "is", &id, &eventId)) < 0 || (r = sd_bus_message_skip(m, "vu")) < 0 ||
            (r = sd_bus_message_exit_container(m)) < 0)
            return r;
        if (!HandleEvent(t, id, eventId))
            errors.push_back(id);
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
        return r;
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_append_array(reply, 'i', errors.data(), errors.size() * sizeof(int32_t));
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// The menu is always up to date when shown: nothing to update before showing.
int AboutToShow(sd_bus_message *m, void *userdata, sd_bus_error *error)
{
    int32_t id;
    int r = sd_bus_message_read(m, "i", &id);
    if (r < 0)
        return r;
    if (Find(Of(userdata), id) == nullptr)
        return UnknownId(error, id);
    Opened(Of(userdata), id);
    return sd_bus_reply_method_return(m, "b", 0);
}

int AboutToShowGroup(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    Tray *t = Of(userdata);
    const void *data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', &data, &size);
    if (r < 0)
        return r;
    std::vector<int32_t> errors;
    for (size_t i = 0; i < size / sizeof(int32_t); ++i) {
        int32_t id = static_cast<const int32_t *>(data)[i];
        if (Find(t, id) == nullptr)
            errors.push_back(id);
        else
            Opened(t, id);
    }
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_append_array(reply, 'i', nullptr, 0);
    if (r >= 0)
        r = sd_bus_message_append_array(reply, 'i', errors.data(), errors.size() * sizeof(int32_t));
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int GetVersion(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *)
{
    return sd_bus_message_append(reply, "u", kDbusmenuVersion);
}

int GetTextDirection(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *)
{
    return sd_bus_message_append(reply, "s", "ltr");
}

int GetStatus(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *)
{
    return sd_bus_message_append(reply, "s", "normal");
}

int GetIconThemePath(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *)
{
    return sd_bus_message_append(reply, "as", 0);
}

// `looked`: the Looked action of the failed event whose submenu holds the node
// (NULL: none).
void IndexNode(Tray *t, const Node &n, std::map<std::string, int32_t> *ids, const Action *looked)
{
    auto known = t->idOf.find(n.key);
    int32_t id = known != t->idOf.end() ? known->second : t->nextId++;
    (*ids)[n.key] = id;
    t->nodeOf[id] = &n;
    if (n.failed && n.action.kind == Action::Looked) {
        t->failedKeys.insert(n.key);
        looked = &n.action;
    }
    if (looked != nullptr)
        t->lookedBy[id] = *looked;
    if (n.icon.kind == Icon::File && !t->pngOf.count(n.icon.value)) {
        std::ifstream in(n.icon.value, std::ios::binary);
        std::string bytes(kMaxIconBytes + 1, '\0');
        in.read(bytes.data(), (std::streamsize)bytes.size());
        bytes.resize((size_t)in.gcount());
        if (bytes.size() <= kMaxIconBytes && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0)
            t->pngOf[n.icon.value] = bytes;
    }
    for (const Node &child : n.children)
        IndexNode(t, child, ids, looked);
}

} // namespace

void IndexMenu(Tray *t)
{
    // A node keeps its id while it is in the menu; ids are never used twice,
    // so a click on a node that has gone reaches no other.
    t->nodeOf.clear();
    t->pngOf.clear();
    t->failedKeys.clear();
    t->lookedBy.clear();
    t->idOf[t->menu.root.key] = 0;
    std::map<std::string, int32_t> ids;
    IndexNode(t, t->menu.root, &ids, nullptr);
    t->idOf = std::move(ids);
}

void LookedAt(Tray *t, int32_t id)
{
    auto it = t->lookedBy.find(id);
    if (it == t->lookedBy.end())
        return;
    for (const Action &a : t->pending)
        if (a.kind == Action::Looked && a.app == it->second.app && a.name == it->second.name &&
            a.machine == it->second.machine)
            return;
    t->pending.push_back(it->second);
}

std::string LayoutText(const Node &n)
{
    std::ostringstream out;
    out << n.type << '\x1f' << n.key << '\x1f' << n.label << '\x1f' << n.description << '\x1f' << n.icon.kind << '\x1f'
        << n.icon.value << '\x1f' << n.enabled << '\x1f' << n.children.size() << '\x1e';
    for (const Node &child : n.children)
        out << LayoutText(child);
    return out.str();
}

std::map<int32_t, std::vector<Prop>> PropertiesById(const Tray *t)
{
    std::map<int32_t, std::vector<Prop>> props;
    for (const auto &[id, node] : t->nodeOf)
        props[id] = PropertiesOf(t, *node);
    return props;
}

bool EmitChangedProperties(Tray *t, const std::map<int32_t, std::vector<Prop>> &before)
{
    auto same = [](const Prop &a, const Prop &b) {
        return strcmp(a.name, b.name) == 0 && a.type == b.type && a.text == b.text && a.flag == b.flag;
    };
    // (id, properties set or changed) and (id, names of properties gone back to their default)
    std::vector<std::pair<int32_t, std::vector<Prop>>> updated;
    std::vector<std::pair<int32_t, std::vector<const char *>>> removed;
    for (const auto &[id, node] : t->nodeOf) {
        auto old = before.find(id);
        if (old == before.end())
            continue;
        std::vector<Prop> now = PropertiesOf(t, *node), changed;
        std::vector<const char *> gone;
        for (const Prop &p : now) {
            bool kept = false;
            for (const Prop &o : old->second)
                kept = kept || same(p, o);
            if (!kept)
                changed.push_back(p);
        }
        for (const Prop &o : old->second) {
            bool still = false;
            for (const Prop &p : now)
                still = still || strcmp(p.name, o.name) == 0;
            if (!still)
                gone.push_back(o.name);
        }
        if (!changed.empty())
            updated.emplace_back(id, std::move(changed));
        if (!gone.empty())
            removed.emplace_back(id, std::move(gone));
    }
    if (updated.empty() && removed.empty())
        return false;
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_signal(t->bus, &m, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated");
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "(ia{sv})");
    for (const auto &[id, props] : updated) {
        if (r >= 0)
            r = sd_bus_message_open_container(m, 'r', "ia{sv}");
        if (r >= 0)
            r = sd_bus_message_append(m, "i", id);
        if (r >= 0)
            r = sd_bus_message_open_container(m, 'a', "{sv}");
        for (const Prop &p : props)
            if (r >= 0)
                r = AppendEntry(m, p);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "(ias)");
    for (const auto &[id, names] : removed) {
        if (r >= 0)
            r = sd_bus_message_open_container(m, 'r', "ias");
        if (r >= 0)
            r = sd_bus_message_append(m, "i", id);
        if (r >= 0)
            r = sd_bus_message_open_container(m, 'a', "s");
        for (const char *name : names)
            if (r >= 0)
                r = sd_bus_message_append(m, "s", name);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_send(t->bus, m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0)
        Log(t, "cannot tell the desktop of the menu's changed properties: " + std::string(strerror(-r)));
    return r >= 0;
}

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", GetVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", GetTextDirection, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", GetStatus, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", GetIconThemePath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", GetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", GetGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", GetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", Event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", EventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", AboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", AboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

} // namespace ks::tray
