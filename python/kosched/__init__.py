"""kosched: register applications, scheduled events and menu items with the
KoSched host agent, over the installed libkosched.so.2.

    import kosched
    kosched.create_app("MyApp", kosched.App(app_name="My app", menu_text="My app"))
    kosched.schedule_event("MyApp", "Backup", kosched.Event(
        execute_cmd="/opt/myapp/backup.sh",
        default_schedule=kosched.Schedule(kosched.ScheduleType.Interval, kosched.ScheduleUnits.Hours, 2)))
    for name, event in kosched.events("MyApp"):
        print(name, event.next_fire_time)

The module functions work on the store the library picks (KOSCHED_REGISTRY,
else the user's default store); Store(path) has the same functions over
another store file. Failures raise kosched.Error or a subclass (NotFound,
AlreadyExists, AccessDenied, InvalidArgument). docs/python.md has the tour and
the whole API."""

from __future__ import annotations

from ._errors import AccessDenied, AlreadyExists, Error, InvalidArgument, NotFound, status_meaning, status_name
from ._library import codec as _codec
from ._library import lib as _lib
from ._library import library_path
from ._names import AllowFlags, EventType, Options, ScheduleType, ScheduleUnits
from ._records import App, Event, MenuItem, Schedule
from ._store import Store, next_fire_time

__all__ = [
    "App", "Event", "Schedule", "MenuItem",
    "EventType", "ScheduleType", "ScheduleUnits", "AllowFlags", "Options",
    "Error", "NotFound", "AlreadyExists", "AccessDenied", "InvalidArgument",
    "Store", "default_store",
    "create_app", "get_app", "set_app", "delete_app", "apps", "for_each_app",
    "schedule_event", "set_event", "get_event", "delete_event", "events", "for_each_event",
    "create_menu", "get_menu", "set_menu", "delete_menu", "menu_items",
    "refresh", "transaction", "next_fire_time", "registry_path",
    "code_page", "library_path", "status_name", "status_meaning",
]

default_store = Store()
"""The store the library picks itself: the module functions are its methods."""

create_app = default_store.create_app
get_app = default_store.get_app
set_app = default_store.set_app
delete_app = default_store.delete_app
apps = default_store.apps
for_each_app = default_store.for_each_app
schedule_event = default_store.schedule_event
set_event = default_store.set_event
get_event = default_store.get_event
delete_event = default_store.delete_event
events = default_store.events
for_each_event = default_store.for_each_event
create_menu = default_store.create_menu
get_menu = default_store.get_menu
set_menu = default_store.set_menu
delete_menu = default_store.delete_menu
menu_items = default_store.menu_items
refresh = default_store.refresh
transaction = default_store.transaction


def registry_path() -> str | None:
    """The store file the module functions use now (KsRegistryPath)."""
    return default_store.path


def code_page() -> int:
    """The library's ANSI code page (KsAnsiCodePage): 65001 (UTF-8), 932 or
    1252, from the locale of the environment, fixed at the first use. Every
    str is written to the store and read from it in this code page."""
    _codec()
    return int(_lib.KsAnsiCodePage())
