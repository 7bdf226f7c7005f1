"""Store: the functions of kosched over one registry store, each a call (or a
few) of libkosched.so.2 with its record converted, its status raised as an
Error and every record the library filled freed again.

Which store a call uses is the library's choice at the start of its
transaction: the file named by KOSCHED_REGISTRY, else the user's default
store. A Store with a path names its file in KOSCHED_REGISTRY for the length
of each of its calls; calls from the threads of one process therefore take
turns (a lock), so that no call sees another Store's file."""

from __future__ import annotations

import contextlib
import ctypes
import datetime
import os
import threading
from typing import Callable, Iterator, TypeVar

from ._errors import ERROR_ALREADY_EXISTS, ERROR_FILE_NOT_FOUND, Error, error_for
from ._library import HKEY, HKEY_LOCAL_MACHINE, SETTINGS_ROOT, CAppParams, CEvent, CMenuParams, EnumAppsProc, \
    EnumEventsProc, SystemTime, codec, lib
from ._records import App, Event, MenuItem, Schedule, decode, encode, from_systemtime, to_systemtime

__all__ = ["Store", "next_fire_time"]

_T = TypeVar("_T")

# Calls take turns: a Store's KOSCHED_REGISTRY must be the one every call sees.
_lock = threading.RLock()
# The variable the library finds its store by; how deep calls are nested in
# _using (a callback's calls inside an enumeration's), and the environment's
# own value of the variable at the outermost one.
_VARIABLE = "KOSCHED_REGISTRY"
_depth = 0
_UNTOUCHED = object()
_own: str | None | object = _UNTOUCHED
# A fork waits for the calls of other threads to end, so that the child gets
# the lock free (or held only by its own thread's calls, when a callback
# forks) and its first call does not wait forever for a thread it lacks.
os.register_at_fork(before=_lock.acquire, after_in_parent=_lock.release, after_in_child=_lock.release)
# Per thread: whether a transaction() is open on it.
_thread = threading.local()
# What a callback returns to end an enumeration after an exception: a status
# with the customer bit (1 << 29) set, which no call of the library gives.
_STOP = 0x20004B53
_ERROR_NO_MORE_ITEMS = 259
_EVENT_SIZE = ctypes.sizeof(CEvent)
# KoSchedGetEvent without the argument conversions of its prototype, which
# cost a quarter of a microsecond a call: get_event passes it two bytes
# objects and a reference to a CEvent, as the prototype says.
_get_event = lib["KoSchedGetEvent"]
_get_event.restype = ctypes.c_uint32


def _set_variable(value: str | None) -> None:
    if value is None:
        os.environ.pop(_VARIABLE, None)
    else:
        os.environ[_VARIABLE] = value


def _in_transaction() -> bool:
    return bool(getattr(_thread, "open", False))


def _check(status: int, operation: str) -> None:
    if status != 0:
        raise error_for(status, operation)


def _call_text(function: str, *names: str) -> str:
    return f"{function}({', '.join(repr(n) for n in names)})"


class _Using:
    """The context of one or more calls of a Store: the calls' lock held, and
    KOSCHED_REGISTRY naming the Store's path, or for Store() the environment's
    own value, also inside a call of another Store (a callback of its
    enumeration); the variable is as before afterwards. The usual case, Store()
    outside any other call, touches no variable."""

    __slots__ = ("path", "before")

    def __init__(self, path: str | None) -> None:
        self.path = path
        self.before: str | None | object = _UNTOUCHED

    def __enter__(self) -> None:
        global _depth, _own
        _lock.acquire()
        try:
            if self.path is None and _depth == 0:
                _own = _UNTOUCHED  # the variable is the environment's own until a Store changes it
                _depth += 1
                return
            if _depth == 0 or _own is _UNTOUCHED:
                _own = os.environ.get(_VARIABLE)
            wanted = self.path if self.path is not None else (_own if isinstance(_own, str) else None)
            current = os.environ.get(_VARIABLE)
            if wanted != current:
                self.before = current
                _set_variable(wanted)
            _depth += 1
        except BaseException:
            _lock.release()
            raise

    def __exit__(self, *exc: object) -> None:
        global _depth
        try:
            _depth -= 1
            if self.before is not _UNTOUCHED:
                _set_variable(self.before)  # type: ignore[arg-type]
        finally:
            _lock.release()


class Store:
    """One registry store, and every function of kosched over it.

    Store() is the store the library picks itself (KOSCHED_REGISTRY when it
    is set, else the machine store /var/lib/kosched/registry.db for root and
    $XDG_STATE_HOME/kosched/registry.db or ~/.local/state/kosched/registry.db
    for everyone else); kosched's module functions are the
    methods of that one. Store(path) is the store file at path, made (with
    its directories) by its first call.

    Inside a transaction() every call of the thread uses the transaction's
    store, whichever Store it is made through."""

    def __init__(self, path: str | os.PathLike[str] | None = None) -> None:
        self._path = None if path is None else os.fspath(path)

    def __repr__(self) -> str:
        return f"Store({self._path!r})" if self._path is not None else "Store()"

    def _using(self) -> _Using:
        """Holds the calls' lock, with KOSCHED_REGISTRY naming this store."""
        return _Using(self._path)

    @property
    def path(self) -> str | None:
        """The store file this Store's calls use now (KsRegistryPath), or None
        when no location can be formed (no home directory)."""
        with self._using():
            path = lib.KsRegistryPath()
        return None if path is None else os.fsdecode(path)

    # --- transactions -----------------------------------------------------------

    @contextlib.contextmanager
    def transaction(self) -> Iterator[None]:
        """A with block whose calls on this thread are one transaction
        (KsRegistryBegin and KsRegistryEnd): committed together when the block
        ends normally, all undone when it raises. Other writers, in any
        process, wait for it; the host is refreshed once, after the commit,
        when a call in it asked for a refresh. A transaction inside a
        transaction raises Error (status 1)."""
        with self._using():
            _check(lib.KsRegistryBegin(), "transaction(): KsRegistryBegin")
        _thread.open = True
        try:
            yield
        except BaseException:
            _thread.open = False
            lib.KsRegistryEnd(0)
            raise
        _thread.open = False
        _check(lib.KsRegistryEnd(1), "transaction(): KsRegistryEnd")

    def _group(self, work: Callable[[], _T], operation: str) -> _T:
        """work() as one transaction: inside the caller's own, or in one of its
        own (undone when work raises)."""
        if _in_transaction():
            return work()
        with self._using():
            _check(lib.KsRegistryBegin(), f"{operation}: KsRegistryBegin")
            try:
                result = work()
            except BaseException:
                lib.KsRegistryEnd(0)
                raise
            _check(lib.KsRegistryEnd(1), operation)
            return result

    # --- applications -----------------------------------------------------------

    def create_app(self, name: str, app: App, *, exist_ok: bool = False) -> None:
        """Registers the application name with the values of app and refreshes
        the host. An application that exists already raises AlreadyExists,
        unless exist_ok, with which its values are rewritten (as set_app)."""
        operation = _call_text("create_app", name)
        key = encode(name, operation)
        record = app._to_c()

        def work() -> None:
            if not exist_ok and self._exists(key, None, operation):
                raise error_for(ERROR_ALREADY_EXISTS, operation, "set_app changes it")
            with self._using():
                _check(lib.KoSchedCreateApp(key, ctypes.byref(record)), operation)
        self._group(work, operation)

    def set_app(self, name: str, app: App) -> None:
        """Rewrites every value of an existing application (an empty string or
        a zero number deletes its value); does not refresh the host."""
        operation = _call_text("set_app", name)
        key, record = encode(name, operation), app._to_c()
        with self._using():
            _check(lib.KoSchedSetAppParams(key, ctypes.byref(record)), operation)

    def get_app(self, name: str) -> App:
        """The values of an application; NotFound when it is not registered."""
        operation = _call_text("get_app", name)
        key = encode(name, operation)
        record = CAppParams(cbSize=ctypes.sizeof(CAppParams))
        with self._using():
            _check(lib.KoSchedGetAppParams(key, ctypes.byref(record)), operation)
            try:
                return App._from_c(record)
            finally:
                lib.KoSchedFreeAppParams(ctypes.byref(record))

    def delete_app(self, name: str) -> None:
        """Deletes an application with its events and menu items, and
        refreshes the host; NotFound when it is not registered."""
        operation = _call_text("delete_app", name)
        key = encode(name, operation)
        with self._using():
            _check(lib.KoSchedDeleteApp(key), operation)

    def for_each_app(self, callback: Callable[[str, App], object]) -> None:
        """Calls callback(name, app) for every application, in the registry's
        order (KoSchedEnumApps); none in a store without applications. An exception of the callback ends the
        enumeration and is raised here. The callback may call kosched."""
        caught: list[BaseException] = []

        def each(name: bytes | None, params: ctypes._Pointer[CAppParams], context: int) -> int:
            try:
                callback(decode(name), App._from_c(params.contents))
                return 0
            except BaseException as error:
                caught.append(error)
                return _STOP

        proc = EnumAppsProc(each)
        with self._using():
            status = lib.KoSchedEnumApps(proc, 0)
        if caught:
            raise caught[0]
        if status == ERROR_FILE_NOT_FOUND:
            return  # no settings root: no application was ever registered
        _check(status, "apps()")

    def apps(self) -> list[tuple[str, App]]:
        """Every application as (name, App), in the registry's order, read in
        one enumeration."""
        found: list[tuple[str, App]] = []
        self.for_each_app(lambda name, app: found.append((name, app)))
        return found

    # --- events -------------------------------------------------------------------

    def schedule_event(self, app: str, name: str, event: Event) -> None:
        """Creates the event name of a registered application, or rewrites it
        when it exists, as set_event; NotFound when the application is not
        registered."""
        operation = _call_text("schedule_event", app, name)
        keys, record = (encode(app, operation), encode(name, operation)), event._to_c()
        with self._using():
            _check(lib.KoSchedScheduleEvent(*keys, ctypes.byref(record)), operation)

    def set_event(self, app: str, name: str, event: Event) -> None:
        """Rewrites an existing event: its strings, allowed types, event type
        and default schedule, and its current schedule once the host has made
        one; last_fire_time and next_fire_time are never written. Refreshes
        the host. An event_type, schedule_type or schedule_units out of range
        raises InvalidArgument with nothing written."""
        operation = _call_text("set_event", app, name)
        keys, record = (encode(app, operation), encode(name, operation)), event._to_c()
        with self._using():
            _check(lib.KoSchedSetEvent(*keys, ctypes.byref(record)), operation)

    def get_event(self, app: str, name: str) -> Event:
        """An event with both schedules, its last fire time and the next fire
        time the library computes from the default schedule; NotFound when
        the event or its application does not exist."""
        # Names that encode plainly are taken as they are; any other goes
        # through encode, which raises what is wrong with it. The text of the
        # operation is made only for an error.
        a = e = None
        if type(app) is str and type(name) is str:
            page = codec()
            try:
                a, e = app.encode(page, "surrogateescape"), name.encode(page, "surrogateescape")
            except UnicodeEncodeError:
                pass
            if a is not None and e is not None and (b"\0" in a or b"\0" in e):
                a = None
        if a is None or e is None:
            operation = _call_text("get_event", app, name)
            a, e = encode(app, operation), encode(name, operation)
        record = CEvent(_EVENT_SIZE)  # cbSize, the first field
        pointer = ctypes.byref(record)
        # Store() outside any other call (_depth is 0 only then on this
        # thread) needs nothing of _using but its lock.
        guard: contextlib.AbstractContextManager[object]
        if self._path is None and _depth == 0:
            guard = _lock
        else:
            guard = self._using()
        with guard:
            status = _get_event(a, e, pointer)
            if status != 0:
                raise error_for(status, _call_text("get_event", app, name))
            try:
                return Event._from_c(record)
            finally:
                lib.KoSchedFreeEvent(pointer)

    def delete_event(self, app: str, name: str) -> None:
        """Deletes an event with its schedules and refreshes the host;
        NotFound when it does not exist."""
        operation = _call_text("delete_event", app, name)
        keys = (encode(app, operation), encode(name, operation))
        with self._using():
            _check(lib.KoSchedDeleteEvent(*keys), operation)

    def for_each_event(self, app: str, callback: Callable[[str, Event], object]) -> None:
        """Calls callback(name, event) for every event of an application
        (KoSchedEnumEvents); NotFound when it has no events key. An exception
        of the callback ends the enumeration and is raised here."""
        operation = _call_text("events", app)
        key = encode(app, operation)
        caught: list[BaseException] = []

        def each(app_name: bytes | None, name: bytes | None, record: ctypes._Pointer[CEvent], context: int) -> int:
            try:
                callback(decode(name), Event._from_c(record.contents))
                return 0
            except BaseException as error:
                caught.append(error)
                return _STOP

        proc = EnumEventsProc(each)
        with self._using():
            status = lib.KoSchedEnumEvents(key, proc, 0)
        if caught:
            raise caught[0]
        _check(status, operation)

    def events(self, app: str) -> list[tuple[str, Event]]:
        """Every event of a registered application as (name, Event), in the
        registry's order; [] when it has none, NotFound when the application
        is not registered."""
        operation = _call_text("events", app)
        key = encode(app, operation)
        found: list[tuple[str, Event]] = []
        try:
            self.for_each_event(app, lambda name, event: found.append((name, event)))
        except Error as error:
            if error.status != ERROR_FILE_NOT_FOUND or not self._exists(key, None, operation):
                raise
        return found

    # --- menu items -------------------------------------------------------------

    def create_menu(self, app: str, name: str, item: MenuItem, *, exist_ok: bool = False) -> None:
        """Adds the menu item name to a registered application's menu and
        refreshes the host; AlreadyExists when it is there already, unless
        exist_ok, with which it is rewritten."""
        operation = _call_text("create_menu", app, name)
        keys, record = (encode(app, operation), encode(name, operation)), item._to_c()

        def work() -> None:
            if not exist_ok and self._exists(keys[0], keys[1], operation):
                raise error_for(ERROR_ALREADY_EXISTS, operation, "set_menu changes it")
            with self._using():
                _check(lib.KoSchedCreateMenu(*keys, ctypes.byref(record)), operation)
        self._group(work, operation)

    def set_menu(self, app: str, name: str, item: MenuItem) -> None:
        """Rewrites an existing menu item; does not refresh the host."""
        operation = _call_text("set_menu", app, name)
        keys, record = (encode(app, operation), encode(name, operation)), item._to_c()
        with self._using():
            _check(lib.KoSchedSetMenuParams(*keys, ctypes.byref(record)), operation)

    def get_menu(self, app: str, name: str) -> MenuItem:
        """A menu item; NotFound when it does not exist."""
        operation = _call_text("get_menu", app, name)
        keys = (encode(app, operation), encode(name, operation))
        record = CMenuParams(cbSize=ctypes.sizeof(CMenuParams))
        with self._using():
            _check(lib.KoSchedGetMenuParams(*keys, ctypes.byref(record)), operation)
            try:
                return MenuItem._from_c(record)
            finally:
                lib.KoSchedFreeMenuParams(ctypes.byref(record))

    def delete_menu(self, app: str, name: str) -> None:
        """Deletes a menu item and refreshes the host; NotFound when it does
        not exist."""
        operation = _call_text("delete_menu", app, name)
        keys = (encode(app, operation), encode(name, operation))
        with self._using():
            _check(lib.KoSchedDeleteMenu(*keys), operation)

    def menu_items(self, app: str) -> list[tuple[str, MenuItem]]:
        """Every menu item of a registered application as (name, MenuItem), in
        the registry's order; NotFound when the application is not
        registered."""
        operation = _call_text("menu_items", app)
        key = encode(app, operation)

        if not self._exists(key, None, operation):
            raise error_for(ERROR_FILE_NOT_FOUND, operation)
        found = []
        for name in self._subkeys(SETTINGS_ROOT + key + b"\\Menus\\" + key, operation):
            record = CMenuParams(cbSize=ctypes.sizeof(CMenuParams))
            with self._using():
                status = lib.KoSchedGetMenuParams(key, name, ctypes.byref(record))
                if status == ERROR_FILE_NOT_FOUND:
                    continue  # deleted since the listing
                _check(status, operation)
                try:
                    found.append((decode(name), MenuItem._from_c(record)))
                finally:
                    lib.KoSchedFreeMenuParams(ctypes.byref(record))
        return found

    # --- the host ---------------------------------------------------------------

    def refresh(self) -> int:
        """Asks the host agent to reload (KoSchedRefreshTessary) and returns its
        reply: 1 from kosched host, 0 when no host runs."""
        with self._using():
            return int(lib.KoSchedRefreshTessary())

    # --- the registry below the records ---------------------------------------------

    def _exists(self, app: bytes, menu: bytes | None, operation: str) -> bool:
        """Whether the application key (or, with menu, its menu item key) is
        there."""
        path = SETTINGS_ROOT + app
        if menu is not None:
            path += b"\\Menus\\" + app + b"\\" + menu
        handle = HKEY()
        with self._using():
            status = lib.RegOpenKeyA(HKEY_LOCAL_MACHINE, path, ctypes.byref(handle))
            if status == 0:
                lib.RegCloseKey(handle)
                return True
        if status != ERROR_FILE_NOT_FOUND:
            raise error_for(status, operation)
        return False

    def _subkeys(self, path: bytes, operation: str) -> list[bytes]:
        """The names of the subkeys of path below HKEY_LOCAL_MACHINE; [] when
        path does not exist."""
        handle = HKEY()
        names: list[bytes] = []
        with self._using():
            status = lib.RegOpenKeyA(HKEY_LOCAL_MACHINE, path, ctypes.byref(handle))
            if status == ERROR_FILE_NOT_FOUND:
                return names
            _check(status, operation)
            try:
                buffer = ctypes.create_string_buffer(260)
                index = 0
                while (status := lib.RegEnumKeyA(handle, index, buffer, len(buffer))) == 0:
                    names.append(buffer.value)
                    index += 1
            finally:
                lib.RegCloseKey(handle)
        if status != _ERROR_NO_MORE_ITEMS:
            raise error_for(status, operation)
        return names


def next_fire_time(schedule: Schedule, last: datetime.datetime | None = None,
                   now: datetime.datetime | None = None) -> datetime.datetime | None:
    """When schedule next fires after its last firing (None: never fired) as
    seen at now (None: the clock), by the library's rule
    (KsScheduleNextFireTime, the one get_event and the host agent use). None
    for a schedule type without a computed time (every type but Interval and
    PresetTime) and for an Interval without a period that fired before now."""
    record = schedule._to_c("schedule")
    last_time = to_systemtime(last, "last")
    now_time = None if now is None else to_systemtime(now, "now")
    result = SystemTime()
    found = lib.KsScheduleNextFireTime(ctypes.byref(record), ctypes.byref(last_time),
                                       None if now_time is None else ctypes.byref(now_time), ctypes.byref(result))
    return from_systemtime(result) if found else None
