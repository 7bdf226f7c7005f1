"""Every field of every record written through kosched and read back, with
the conversions at the edges: empty strings, trailing backslashes, the
current schedule and last fire time that only a host writes, times to the
second, aware datetimes, and values the store cannot take."""

from __future__ import annotations

import dataclasses
import datetime
from typing import Callable

import pytest
from pytest_support import create_key, key_path, set_dword

import kosched
from kosched import _library
from kosched import AllowFlags, App, Event, EventType, MenuItem, Options, Schedule, ScheduleType, ScheduleUnits

TOMORROW = (datetime.datetime.now() + datetime.timedelta(days=1)).replace(hour=9, minute=30, second=15,
                                                                         microsecond=0)


def full_app() -> App:
    return App(app_icon="app.ico", app_name="Full App", base_path="/opt/full", main_icon="main.ico",
               menu_info="info", menu_text="Full", tool_tip="tip", display=1, grouping=0xFFFFFFFF)


def full_event() -> Event:
    strings = {f.name: f"{f.name} value" for f in dataclasses.fields(Event) if f.type == "str"}
    return Event(**strings, allow_flags=AllowFlags.Interval | AllowFlags.PresetTime | AllowFlags.Never,
                 event_type=EventType.Security,
                 default_schedule=Schedule(ScheduleType.PresetTime, ScheduleUnits.Days, 1,
                                           Options.TriggerIfMissed | Options.PostInstall, TOMORROW),
                 current_schedule=Schedule(ScheduleType.Interval, ScheduleUnits.Minutes, -5, Options.IdleTimeOnly,
                                           datetime.datetime(2030, 2, 28, 23, 59, 58)))


def test_app_round_trips_every_field(store: object) -> None:
    kosched.create_app("FullApp", full_app())
    expected = dataclasses.replace(full_app(), base_path="/opt/full\\")
    assert kosched.get_app("FullApp") == expected
    assert kosched.apps() == [("FullApp", expected)]


def test_event_round_trips_every_field(store: object) -> None:
    kosched.create_app("App", App())
    event = full_event()
    kosched.schedule_event("App", "Ev", event)
    got = kosched.get_event("App", "Ev")
    # The current schedule is the host's: written only once the host made it.
    assert got.current_schedule == Schedule()
    assert got == dataclasses.replace(event, current_schedule=Schedule(), next_fire_time=TOMORROW)

    create_key(key_path("App", "Events", "Ev", "CurrentSchedule"))
    last = datetime.datetime(2026, 12, 24, 8, 7, 6)
    for word, value in (("Year", 2026), ("Month", 12), ("Day", 24), ("Hour", 8), ("Minute", 7), ("Second", 6)):
        set_dword(key_path("App", "Events", "Ev", "CurrentSchedule"), f"LFT_{word}", value)
    kosched.set_event("App", "Ev", event)
    got = kosched.get_event("App", "Ev")
    assert got == dataclasses.replace(event, last_fire_time=last, next_fire_time=TOMORROW)
    assert kosched.events("App") == [("Ev", got)]


def test_menu_item_round_trips_every_field(store: object) -> None:
    kosched.create_app("App", App())
    kosched.create_menu("App", "Open", MenuItem(item_cmd="/opt/open --now", item_icon="open.ico"))
    assert kosched.get_menu("App", "Open") == MenuItem("/opt/open --now", "open.ico")
    kosched.set_menu("App", "Open", MenuItem(item_icon="other.ico"))
    assert kosched.menu_items("App") == [("Open", MenuItem("", "other.ico"))]


def test_a_set_replaces_the_whole_record(store: object) -> None:
    kosched.create_app("App", full_app())
    kosched.set_app("App", App(menu_text="only this"))
    assert kosched.get_app("App") == App(menu_text="only this")
    kosched.schedule_event("App", "Ev", full_event())
    kosched.set_event("App", "Ev", Event(execute_cmd="/bin/true"))
    assert kosched.get_event("App", "Ev") == Event(execute_cmd="/bin/true")


def test_times_are_naive_local_and_kept_to_the_second(store: object) -> None:
    kosched.create_app("App", App())
    aware = datetime.datetime(2031, 5, 6, 7, 8, 9, 999999, tzinfo=datetime.timezone.utc)
    kosched.schedule_event("App", "Ev", Event(default_schedule=Schedule(ScheduleType.Startup, start_time=aware)))
    start = kosched.get_event("App", "Ev").default_schedule.start_time
    assert start == aware.astimezone().replace(tzinfo=None, microsecond=0)
    assert start is not None and start.tzinfo is None


@pytest.mark.parametrize("app, message", [
    (App(app_name="nul\0inside"), "app.app_name"),
    (App(display=-1), "app.display"),
    (App(grouping=2**32), "app.grouping"),
])
def test_values_the_record_cannot_hold_raise_invalid_argument(store: object, app: App, message: str) -> None:
    with pytest.raises(kosched.InvalidArgument, match=message) as caught:
        kosched.create_app("App", app)
    assert caught.value.status == 87
    assert kosched.apps() == []


@pytest.mark.parametrize("schedule", [
    Schedule(schedule_value=2**31),
    Schedule(schedule_type=ScheduleType.NONE, schedule_units=ScheduleUnits.NONE, options=Options(0),
             schedule_value=-2**31 - 1),
])
def test_a_schedule_value_outside_32_bits_raises_invalid_argument(store: object, schedule: Schedule) -> None:
    kosched.create_app("App", App())
    with pytest.raises(kosched.InvalidArgument, match="default_schedule.schedule_value"):
        kosched.schedule_event("App", "Ev", Event(default_schedule=schedule))


def test_a_wrong_type_raises_type_error(store: object) -> None:
    with pytest.raises(TypeError, match="app.app_name must be a str"):
        kosched.create_app("App", App(app_name=5))  # type: ignore[arg-type]


PLAIN = (str, int, datetime.datetime, type(None), Schedule)


def assert_plain(record: object) -> None:
    """Every field of record is a plain Python value, nothing of ctypes."""
    for field in dataclasses.fields(record):  # type: ignore[arg-type]
        value = getattr(record, field.name)
        assert isinstance(value, PLAIN), (field.name, type(value))
        if isinstance(value, Schedule):
            assert_plain(value)


def test_records_hold_plain_python_values(store: object) -> None:
    kosched.create_app("App", full_app())
    kosched.schedule_event("App", "Ev", full_event())
    kosched.create_menu("App", "Open", MenuItem("x", "y"))
    for record in (kosched.get_app("App"), kosched.get_event("App", "Ev"), kosched.get_menu("App", "Open"),
                   kosched.apps()[0][1], kosched.events("App")[0][1], kosched.menu_items("App")[0][1]):
        assert_plain(record)


@pytest.mark.parametrize("record, free, get", [
    (App, "KoSchedFreeAppParams", lambda: kosched.get_app("App")),
    (Event, "KoSchedFreeEvent", lambda: kosched.get_event("App", "Ev")),
    (MenuItem, "KoSchedFreeMenuParams", lambda: kosched.get_menu("App", "Open")),
    (MenuItem, "KoSchedFreeMenuParams", lambda: kosched.menu_items("App")),
])
def test_a_record_is_freed_when_its_conversion_fails(store: object, monkeypatch: pytest.MonkeyPatch,
                                                    record: type, free: str, get: Callable[[], object]) -> None:
    kosched.create_app("App", App())
    kosched.schedule_event("App", "Ev", full_event())
    kosched.create_menu("App", "Open", MenuItem("x", "y"))
    original = getattr(_library.lib, free)
    freed: list[object] = []

    def counting(pointer: object) -> int:
        freed.append(pointer)
        return int(original(pointer))

    def failing(cls: type, c_record: object) -> None:
        raise RuntimeError("conversion failed")

    monkeypatch.setattr(_library.lib, free, counting)
    monkeypatch.setattr(record, "_from_c", classmethod(failing))
    with pytest.raises(RuntimeError, match="conversion failed"):
        get()
    assert len(freed) == 1
