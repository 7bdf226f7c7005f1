// bus.cpp - the tray on the session bus: the connection, the item's name and
// objects, its registration with the StatusNotifierWatcher (again whenever a
// watcher takes the watcher's name), and the agent's side: poll, process, a
// new menu (with the item's Status when an event's run failed), close.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <unistd.h>

namespace ks::tray {

namespace {

// sd-bus calls report failure as a negative errno, so the sign is dropped before strerror; -2 and
// 2 give the same text.
std::string ErrorText(int r)
{
    return strerror(r < 0 ? -r : r);
}

// Refusals in a row that are answered with another try. The waits are 0.25, 0.5, 1, 2 and 4 s,
// then seven of 5 s, so a watcher gets about 43 s before the item gives up on it.
constexpr int kMaxRetries = 12;

// CLOCK_MONOTONIC in microseconds is the scale of sd_bus_get_timeout, so TrayPoll can take the
// earlier of the bus's deadline and retryAtUs.
uint64_t NowUs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000 + (uint64_t)now.tv_nsec / 1000;
}

void RegisterWithWatcher(Tray *t);

int OnRegistered(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    Tray *t = static_cast<Tray *>(userdata);
    t->registerCall = sd_bus_slot_unref(t->registerCall);
    const sd_bus_error *e = sd_bus_message_get_error(m);
    if (e == nullptr) {
        ++t->registrations;
        t->saidNoWatcher = false;
        t->retries = 0;
        Log(t, t->registrations == 1 ? "registered with the StatusNotifierWatcher"
                                     : "registered again with a new StatusNotifierWatcher");
        return 0;
    }
    // No retry is timed here: the watcher's arrival comes as a NameOwnerChanged signal, and
    // OnWatcherOwner registers then. The message is logged once until a registration succeeds.
    if (sd_bus_error_has_name(e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(e, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
        if (!t->saidNoWatcher)
            Log(t, "no StatusNotifierWatcher on the session bus yet (no tray is running); the item waits for one");
        t->saidNoWatcher = true;
        return 0;
    }
    // A watcher that has just taken its name may not have put its object on
    // the bus yet: it is asked again a little later (0.25 s, doubling, at most 5 s).
    if (t->retries < kMaxRetries) {
        // The shift stops at 5, where 250000 << 5 is 8 s and the cap makes it 5 s.
        uint64_t delayUs = std::min<uint64_t>(250000ull << std::min(t->retries, 5), 5000000);
        ++t->retries;
        // Only the time is noted: TrayPoll shortens the agent's wait to it and TrayProcess sends
        // the request.
        t->retryAtUs = NowUs() + delayUs;
        return 0;
    }
    Log(t,
        std::string("the StatusNotifierWatcher refused the item: ") + e->name + ": " + (e->message ? e->message : ""));
    return 0;
}

void RegisterWithWatcher(Tray *t)
{
    // Dropping the slot cancels a call still in flight, so at most one registration is outstanding
    // and OnRegistered never hears a reply to an older one.
    t->registerCall = sd_bus_slot_unref(t->registerCall);
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_method_call(t->bus, &m, kWatcherName, kWatcherPath, kWatcherName,
                                           "RegisterStatusNotifierItem");
    if (r >= 0)
        r = sd_bus_message_set_auto_start(m, 0); // a watcher is the desktop's, never started for us
    if (r >= 0)
        r = sd_bus_message_append(m, "s", t->serviceName.c_str());
    if (r >= 0)
        r = sd_bus_call_async(t->bus, &t->registerCall, m, OnRegistered, t, 0);
    sd_bus_message_unref(m);
    if (r < 0)
        Log(t, "cannot ask the StatusNotifierWatcher to show the item: " + ErrorText(r));
}

// The watcher's name changed hands: a new watcher learns of the item.
int OnWatcherOwner(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    Tray *t = static_cast<Tray *>(userdata);
    const char *name, *oldOwner, *newOwner;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0)
        return 0;
    if (strcmp(name, kWatcherName) != 0)
        return 0;
    // A change of owner gives the full number of tries back and drops a retry meant for the
    // previous owner.
    t->retries = 0;
    t->retryAtUs = 0;
    // An empty new owner means that the name was released, not taken over.
    if (*newOwner)
        RegisterWithWatcher(t);
    else
        Log(t, "the StatusNotifierWatcher left the session bus; the item waits for the next one");
    return 0;
}

} // namespace

void Log(Tray *t, const std::string &line)
{
    if (t->callbacks.log) {
        t->callbacks.log("tray: " + line);
        return;
    }
    printf("tray: %s\n", line.c_str());
    fflush(stdout);
}

Tray *TrayOpen(const Menu &menu, const Callbacks &callbacks, std::string *error)
{
    Tray *t = new Tray;
    t->callbacks = callbacks;
    t->menu = menu;
    IndexMenu(t);
    t->attention = !t->failedKeys.empty();
    t->shownLayout = LayoutText(t->menu.root);
    t->serviceName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    int r = sd_bus_open_user(&t->bus);
    std::string step = "connecting to the session bus";
    if (r >= 0) {
        step = "adding the tray's objects";
        r = sd_bus_add_object_vtable(t->bus, &t->itemSlot, kItemPath, kItemInterface, kItemVtable, t);
    }
    if (r >= 0)
        r = sd_bus_add_object_vtable(t->bus, &t->menuSlot, kMenuPath, kMenuInterface, kMenuVtable, t);
    if (r >= 0) {
        step = "following the StatusNotifierWatcher";
        r = sd_bus_add_match_async(t->bus, &t->watcherMatch,
                                   "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                   "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                   "arg0='org.kde.StatusNotifierWatcher'",
                                   OnWatcherOwner, nullptr, t);
    }
    if (r >= 0) {
        step = "taking the name org.kde.StatusNotifierItem-PID-1";
        r = sd_bus_request_name(t->bus, t->serviceName.c_str(), 0);
    }
    if (r < 0) {
        *error = step + ": " + ErrorText(r);
        TrayClose(t);
        return nullptr;
    }
    RegisterWithWatcher(t);
    return t;
}

void TraySetMenu(Tray *t, const Menu &menu)
{
    std::string oldToolTip = t->menu.toolTip, oldTitle = t->menu.title;
    std::map<int32_t, std::vector<Prop>> before = PropertiesById(t);
    std::set<std::string> failedBefore = t->failedKeys;
    t->menu = menu;
    IndexMenu(t);
    std::string layout = LayoutText(t->menu.root);
    // Desktops that keep their nodes by id take changes of a node that stays
    // from ItemsPropertiesUpdated, the layout's new and gone nodes from
    // LayoutUpdated: both are sent.
    EmitChangedProperties(t, before);
    if (layout != t->shownLayout) {
        t->shownLayout = layout;
        ++t->revision;
        sd_bus_emit_signal(t->bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", t->revision, 0);
    }
    if (t->menu.toolTip != oldToolTip)
        sd_bus_emit_signal(t->bus, kItemPath, kItemInterface, "NewToolTip", "");
    if (t->menu.title != oldTitle)
        sd_bus_emit_signal(t->bus, kItemPath, kItemInterface, "NewTitle", "");
    bool newMark = false;
    for (const std::string &key : t->failedKeys)
        newMark = newMark || failedBefore.count(key) == 0;
    if (newMark && !t->attention) {
        t->attention = true;
        sd_bus_emit_signal(t->bus, kItemPath, kItemInterface, "NewStatus", "s", "NeedsAttention");
        sd_bus_emit_signal(t->bus, kItemPath, kItemInterface, "NewIcon", "");
    } else if (t->failedKeys.empty()) {
        ClearAttention(t);
    }
}

void ClearAttention(Tray *t)
{
    if (!t->attention)
        return;
    t->attention = false;
    sd_bus_emit_signal(t->bus, kItemPath, kItemInterface, "NewStatus", "s", "Active");
    sd_bus_emit_signal(t->bus, kItemPath, kItemInterface, "NewIcon", "");
}

PollSpec TrayPoll(const Tray *t)
{
    PollSpec wanted;
    wanted.fd = sd_bus_get_fd(t->bus);
    int events = sd_bus_get_events(t->bus);
    wanted.events = (short)(events < 0 ? POLLIN : events);
    uint64_t until = UINT64_MAX;
    if (sd_bus_get_timeout(t->bus, &until) < 0)
        until = UINT64_MAX;
    if (t->retryAtUs != 0)
        until = std::min(until, t->retryAtUs);
    if (until != UINT64_MAX) {
        uint64_t nowUs = NowUs();
        // Rounded up, so 1500 us left gives 2 ms; rounding down would wake the agent before the
        // deadline and make it spin.
        wanted.timeoutMs = until <= nowUs ? 0 : (int)std::min<uint64_t>((until - nowUs + 999) / 1000, 1u << 30);
    }
    return wanted;
}

bool TrayProcess(Tray *t)
{
    int r;
    while ((r = sd_bus_process(t->bus, nullptr)) > 0) {
    }
    if (r < 0) {
        Log(t, "the session bus went away (" + ErrorText(r) + "); running without the tray");
        return false;
    }
    if (t->retryAtUs != 0 && NowUs() >= t->retryAtUs) {
        t->retryAtUs = 0;
        RegisterWithWatcher(t);
    }
    std::vector<Action> pending;
    pending.swap(t->pending);
    for (const Action &a : pending) {
        const std::function<void(const Action &)> *call = nullptr;
        switch (a.kind) {
        case Action::RunMenuItem:
            call = &t->callbacks.runMenuItem;
            break;
        case Action::RunEvent:
            call = &t->callbacks.runEvent;
            break;
        case Action::AbortEvent:
            call = &t->callbacks.abortEvent;
            break;
        case Action::EventProperties:
            call = &t->callbacks.eventProperties;
            break;
        case Action::Looked:
            call = &t->callbacks.looked;
            break;
        case Action::None:
            break;
        }
        if (call && *call)
            (*call)(a);
    }
    return true;
}

void TrayClose(Tray *t)
{
    if (t == nullptr)
        return;
    if (t->bus) {
        sd_bus_flush(t->bus);
    }
    // The slots go before the bus and before t, because their handlers carry t as userdata.
    sd_bus_slot_unref(t->registerCall);
    sd_bus_slot_unref(t->watcherMatch);
    sd_bus_slot_unref(t->menuSlot);
    sd_bus_slot_unref(t->itemSlot);
    sd_bus_flush_close_unref(t->bus);
    delete t;
}

} // namespace ks::tray
