"""The records of kosched as dataclasses (App, Event, Schedule, MenuItem), and
their conversion to and from the library's C records: strings in the
library's code page, times as naive local datetimes, enumerations as the
enums of _names. Private helpers convert; only the dataclasses are public."""

from __future__ import annotations

import ctypes
import dataclasses
import datetime
import enum
import operator
import struct
from typing import Any, Generic, TypeVar

from ._errors import ERROR_INVALID_PARAMETER, InvalidArgument
from ._library import APP_STRINGS, EVENT_STRINGS, MENU_STRINGS, CAppParams, CEvent, CMenuParams, CSchedule, \
    SystemTime, codec, lib
from ._names import AllowFlags, EventType, Options, ScheduleType, ScheduleUnits

__all__ = ["App", "Event", "Schedule", "MenuItem", "encode", "decode", "to_systemtime", "from_systemtime"]


def encode(text: str, what: str) -> bytes:
    """text in the library's code page, for a name or string field. Characters
    that the code page lacks and zero characters cannot be stored: they raise
    InvalidArgument naming what. Lone surrogates (from bytes that did not
    decode, see decode) go back to their bytes."""
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a str, not {type(text).__name__}")
    try:
        data = text.encode(codec(), "surrogateescape")
    except UnicodeEncodeError as error:
        raise InvalidArgument(ERROR_INVALID_PARAMETER, what,
                              f"{text!r} cannot be written in the store's code page ({codec()})") from error
    if b"\0" in data:
        raise InvalidArgument(ERROR_INVALID_PARAMETER, what, f"{text!r} holds a zero character")
    return data


def decode(data: bytes | None) -> str:
    """A string of the library as str: "" for an absent one; bytes that are
    not text in the code page become lone surrogates, so nothing is lost and
    encode writes them back as they were."""
    if not data:
        return ""
    return data.decode(codec(), "surrogateescape")


def _number(value: int, what: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise InvalidArgument(ERROR_INVALID_PARAMETER, what, f"{value} is outside {low}..{high}")
    return int(value)


def _dword(value: int, what: str) -> int:
    return _number(value, what, 0, 0xFFFFFFFF)


def to_systemtime(when: datetime.datetime | None, what: str) -> SystemTime:
    """A local SYSTEMTIME: None is all zero; an aware datetime is first turned
    into local time; microseconds are cut to milliseconds."""
    time = SystemTime()
    if when is None:
        return time
    if not isinstance(when, datetime.datetime):
        raise TypeError(f"{what} must be a datetime or None, not {type(when).__name__}")
    if when.tzinfo is not None:
        when = when.astimezone().replace(tzinfo=None)
    time.wYear, time.wMonth, time.wDay = when.year, when.month, when.day
    time.wDayOfWeek = (when.weekday() + 1) % 7
    time.wHour, time.wMinute, time.wSecond = when.hour, when.minute, when.second
    time.wMilliseconds = when.microsecond // 1000
    return time


def from_systemtime(time: SystemTime) -> datetime.datetime | None:
    """A naive local datetime, or None for an all-zero time or one that is no
    valid date."""
    if time.wYear == 0:
        return None
    try:
        return datetime.datetime(time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
                                 time.wMilliseconds * 1000)
    except ValueError:
        return None


_E = TypeVar("_E", bound=enum.IntEnum)
_F = TypeVar("_F", bound=enum.IntFlag)


class _Members(Generic[_E]):
    """The members of an IntEnum by number: a read's enumerations are looked
    up here rather than constructed, which is several times faster."""

    def __init__(self, cls: type[_E]) -> None:
        self.cls = cls
        self.by_value = {int(m): m for m in cls}

    def __call__(self, value: int) -> _E:
        member = self.by_value.get(value)
        return member if member is not None else self.cls(value)


class _Flags(Generic[_F]):
    """The IntFlag values met so far, by number, for the same reason."""

    def __init__(self, cls: type[_F]) -> None:
        self.cls = cls
        self.by_value: dict[int, _F] = {}

    def __call__(self, value: int) -> _F:
        flags = self.by_value.get(value)
        if flags is None:
            flags = self.by_value.setdefault(value, self.cls(value))
        return flags


_event_type = _Members(EventType)
_schedule_type = _Members(ScheduleType)
_schedule_units = _Members(ScheduleUnits)
_allow_flags = _Flags(AllowFlags)
_options = _Flags(Options)


def _numbers_of(record_type: type[ctypes.Structure]) -> struct.Struct:
    """The layout of the numbers of a C record (its integer fields, those of
    the records inside it too, in order), its strings' pointers skipped: one
    unpack_from reads them all, which is several times faster than reading
    field by field."""
    codes: dict[object, str] = {ctypes.c_uint32: "I", ctypes.c_int32: "i", ctypes.c_uint16: "H"}
    layout = ["="]
    end = 0

    def walk(cls: type[ctypes.Structure], base: int) -> None:
        nonlocal end
        for field in cls._fields_:
            name, field_type = field[0], field[1]
            offset = base + getattr(cls, name).offset
            if issubclass(field_type, ctypes.Structure):
                walk(field_type, offset)
                continue
            if field_type is ctypes.c_char_p:
                continue  # a string: read by its own field
            layout.append("x" * (offset - end) + codes[field_type])
            end = offset + ctypes.sizeof(field_type)

    walk(record_type, 0)
    numbers = struct.Struct("".join(layout))
    assert numbers.size <= ctypes.sizeof(record_type)
    return numbers


# An event's numbers, after its cbSize: AllowFlags, EventType, the eight words
# of LastFireTime and of NextFireTime, then each schedule's type, units, value,
# options and the eight words of its StartTime.
_EVENT_NUMBERS = _numbers_of(CEvent)
_event_strings = operator.attrgetter(*EVENT_STRINGS)
# The enumerations of an event by its numbers of them (AllowFlags, EventType
# and each schedule's type, units and options), as the numbers were met: one
# look-up for all eight. Emptied when it holds many (a store of events that
# differ in all of them).
_EVENT_MEMBERS: dict[tuple[int, ...], tuple[Any, ...]] = {}
_MAX_EVENT_MEMBERS = 1024


def _event_members(numbers: tuple[int, ...]) -> tuple[Any, ...]:
    """The members of _EVENT_MEMBERS for numbers, made in the order of the
    fields (a number no enumeration holds raises, the first in that order),
    and kept."""
    allow, kind, default_type, default_units, default_options, current_type, current_units, current_options = numbers
    members = (_allow_flags(allow), _event_type(kind), _schedule_type(default_type), _schedule_units(default_units),
               _options(default_options), _schedule_type(current_type), _schedule_units(current_units),
               _options(current_options))
    if len(_EVENT_MEMBERS) >= _MAX_EVENT_MEMBERS:
        _EVENT_MEMBERS.clear()
    _EVENT_MEMBERS[numbers] = members
    return members


def _local_time(year: int, month: int, day: int, hour: int, minute: int, second: int,
                milliseconds: int) -> datetime.datetime | None:
    """from_systemtime of the words of a SYSTEMTIME whose year is not 0."""
    try:
        return datetime.datetime(year, month, day, hour, minute, second, milliseconds * 1000)
    except ValueError:
        return None


def _snake(name: str) -> str:
    """ "ExecuteCmd" -> "execute_cmd"."""
    return "".join("_" + c.lower() if c.isupper() and i > 0 else c.lower() for i, c in enumerate(name))


@dataclasses.dataclass
class Schedule:
    """A schedule: an event's default schedule (the application's) or its
    current schedule (the host's).

    schedule_value is the length of one period in schedule_units (signed, 32
    bits); start_time is the PresetTime start, stored to the second. period
    gives the period as the library counts it."""

    schedule_type: ScheduleType = ScheduleType.NONE
    schedule_units: ScheduleUnits = ScheduleUnits.NONE
    schedule_value: int = 0
    options: Options = Options(0)
    start_time: datetime.datetime | None = None

    @property
    def period(self) -> datetime.timedelta | None:
        """schedule_value units as a timedelta (every unit is an exact length of
        time), or None for no period: units NONE, a value of 0 or below, or a
        period over 2,147,483,647 seconds (KsSchedulePeriodSeconds)."""
        seconds = int(lib.KsSchedulePeriodSeconds(ctypes.byref(self._to_c("schedule"))))
        return datetime.timedelta(seconds=seconds) if seconds > 0 else None

    def _to_c(self, what: str) -> CSchedule:
        record = CSchedule()
        record.ScheduleType = _dword(self.schedule_type, f"{what}.schedule_type")
        record.ScheduleUnits = _dword(self.schedule_units, f"{what}.schedule_units")
        record.ScheduleValue = _number(self.schedule_value, f"{what}.schedule_value", -2**31, 2**31 - 1)
        record.Options = _dword(self.options, f"{what}.options")
        record.StartTime = to_systemtime(self.start_time, f"{what}.start_time")
        return record

    @classmethod
    def _from_c(cls, record: CSchedule) -> Schedule:
        return cls(_schedule_type(record.ScheduleType), _schedule_units(record.ScheduleUnits), record.ScheduleValue,
                   _options(record.Options), from_systemtime(record.StartTime))


def _set_strings(record: Any, fields: tuple[str, ...], values: object, what: str) -> None:
    for field in fields:
        name = _snake(field)
        text = getattr(values, name)
        setattr(record, field, encode(text, f"{what}.{name}") if text else None)


@dataclasses.dataclass
class Event:
    """A scheduled event of an application.

    The strings are "" where no value is stored (a set deletes the value of
    an empty string). last_fire_time is the host's, read but never written;
    next_fire_time is computed by every read from the default schedule and
    never stored; current_schedule is written only once the host has made
    the event's "CurrentSchedule"."""

    abort_cmd: str = ""
    close_cmd: str = ""
    description: str = ""
    display_name: str = ""
    event_icon: str = ""
    execute_cmd: str = ""
    properties_cmd: str = ""
    progress_cmd: str = ""
    start_cmd: str = ""
    update_cmd: str = ""
    allow_flags: AllowFlags = AllowFlags(0)
    event_type: EventType = EventType.NONE
    last_fire_time: datetime.datetime | None = None
    next_fire_time: datetime.datetime | None = None
    default_schedule: Schedule = dataclasses.field(default_factory=Schedule)
    current_schedule: Schedule = dataclasses.field(default_factory=Schedule)

    def _to_c(self) -> CEvent:
        record = CEvent()
        record.cbSize = ctypes.sizeof(CEvent)
        _set_strings(record, EVENT_STRINGS, self, "event")
        record.AllowFlags = _dword(self.allow_flags, "event.allow_flags")
        record.EventType = _dword(self.event_type, "event.event_type")
        record.LastFireTime = to_systemtime(self.last_fire_time, "event.last_fire_time")
        record.NextFireTime = to_systemtime(self.next_fire_time, "event.next_fire_time")
        record.DefaultSchedule = self.default_schedule._to_c("event.default_schedule")
        record.CurrentSchedule = self.current_schedule._to_c("event.current_schedule")
        return record

    @classmethod
    def _from_c(cls, record: CEvent) -> Event:
        # The same conversions as decode, from_systemtime and Schedule._from_c,
        # with every number read at once and the enumerations looked up.
        page = codec()
        s0, s1, s2, s3, s4, s5, s6, s7, s8, s9 = _event_strings(record)
        (_, allow, kind, ly, lmo, _, ld, lh, lmi, ls, lms, ny, nmo, _, nd, nh, nmi, ns, nms,
         dk, du, dv, do, dy, dmo, _, dd, dh, dmi, ds, dms,
         ck, cu, cv, co, cy, cmo, _, cd, ch, cmi, cs, cms) = _EVENT_NUMBERS.unpack_from(record)
        numbers = (allow, kind, dk, du, do, ck, cu, co)
        members = _EVENT_MEMBERS.get(numbers)
        if members is None:
            members = _event_members(numbers)
        flags, member, default_type, default_units, default_options, current_type, current_units, \
            current_options = members
        return cls(s0.decode(page, "surrogateescape") if s0 else "", s1.decode(page, "surrogateescape") if s1 else "",
                   s2.decode(page, "surrogateescape") if s2 else "", s3.decode(page, "surrogateescape") if s3 else "",
                   s4.decode(page, "surrogateescape") if s4 else "", s5.decode(page, "surrogateescape") if s5 else "",
                   s6.decode(page, "surrogateescape") if s6 else "", s7.decode(page, "surrogateescape") if s7 else "",
                   s8.decode(page, "surrogateescape") if s8 else "", s9.decode(page, "surrogateescape") if s9 else "",
                   flags, member, _local_time(ly, lmo, ld, lh, lmi, ls, lms) if ly else None,
                   _local_time(ny, nmo, nd, nh, nmi, ns, nms) if ny else None,
                   Schedule(default_type, default_units, dv, default_options,
                            _local_time(dy, dmo, dd, dh, dmi, ds, dms) if dy else None),
                   Schedule(current_type, current_units, cv, current_options,
                            _local_time(cy, cmo, cd, ch, cmi, cs, cms) if cy else None))


@dataclasses.dataclass
class App:
    """A registered application: its names, icons, base path and menu texts,
    and two numbers for the host ("Display": nonzero shows it in the host's
    menu; "Grouping"). Strings are "" where no value is stored; base_path is
    stored, and read back, with one trailing backslash."""

    app_icon: str = ""
    app_name: str = ""
    base_path: str = ""
    main_icon: str = ""
    menu_info: str = ""
    menu_text: str = ""
    tool_tip: str = ""
    display: int = 0
    grouping: int = 0

    def _to_c(self) -> CAppParams:
        record = CAppParams()
        record.cbSize = ctypes.sizeof(CAppParams)
        _set_strings(record, APP_STRINGS, self, "app")
        record.Display = _dword(self.display, "app.display")
        record.Grouping = _dword(self.grouping, "app.grouping")
        return record

    @classmethod
    def _from_c(cls, record: CAppParams) -> App:
        return cls(decode(record.AppIcon), decode(record.AppName), decode(record.BasePath),
                   decode(record.MainIcon), decode(record.MenuInfo), decode(record.MenuText),
                   decode(record.ToolTip), record.Display, record.Grouping)


@dataclasses.dataclass
class MenuItem:
    """An item of an application's menu in the host: its command and icon."""

    item_cmd: str = ""
    item_icon: str = ""

    def _to_c(self) -> CMenuParams:
        record = CMenuParams()
        record.cbSize = ctypes.sizeof(CMenuParams)
        _set_strings(record, MENU_STRINGS, self, "menu_item")
        return record

    @classmethod
    def _from_c(cls, record: CMenuParams) -> MenuItem:
        return cls(decode(record.ItemCmd), decode(record.ItemIcon))
