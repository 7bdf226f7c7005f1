"""The enumerations: apps(), events() and menu_items() in the registry's
order, and the callback forms, whose callback's exception ends the
enumeration there and is raised in the caller, with the library left
working."""

from __future__ import annotations

import pathlib

import pytest

import kosched
from kosched import App, Event, MenuItem


def fill() -> None:
    for app in ("beta", "Alpha", "gamma"):
        kosched.create_app(app, App(app_name=app.upper()))
    for event in ("two", "One", "three"):
        kosched.schedule_event("Alpha", event, Event(display_name=event))
    for item in ("b", "A"):
        kosched.create_menu("Alpha", item, MenuItem(item_cmd=item))


def test_enumerations_give_every_record_in_the_registrys_order(store: pathlib.Path) -> None:
    assert kosched.apps() == []
    fill()
    assert [(n, a.app_name) for n, a in kosched.apps()] == [("Alpha", "ALPHA"), ("beta", "BETA"), ("gamma", "GAMMA")]
    assert [(n, e.display_name) for n, e in kosched.events("Alpha")] == [("One", "One"), ("three", "three"),
                                                                            ("two", "two")]
    assert [(n, m.item_cmd) for n, m in kosched.menu_items("Alpha")] == [("A", "A"), ("b", "b")]
    assert kosched.events("beta") == [] and kosched.menu_items("beta") == []


class Stop(Exception):
    pass


@pytest.mark.parametrize("form", ["for_each_app", "for_each_event"])
def test_a_callbacks_exception_ends_the_enumeration_and_is_raised(store: pathlib.Path, form: str) -> None:
    fill()
    seen: list[str] = []

    def callback(name: str, record: object) -> None:
        seen.append(name)
        raise Stop(name)

    with pytest.raises(Stop) as caught:
        if form == "for_each_app":
            kosched.for_each_app(callback)
        else:
            kosched.for_each_event("Alpha", callback)
    assert seen == [str(caught.value)] and len(seen) == 1
    # Nothing is left open: the next calls work, also a write.
    kosched.create_app("delta", App())
    assert len(kosched.apps()) == 4


def test_a_keyboard_interrupt_in_a_callback_reaches_the_caller(store: pathlib.Path) -> None:
    fill()

    def interrupted(name: str, app: App) -> None:
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        kosched.for_each_app(interrupted)


def test_a_callback_may_call_kosched(store: pathlib.Path) -> None:
    fill()
    names: list[str] = []

    def nested(name: str, app: App) -> None:
        names.extend(f"{name}/{event}" for event, _ in kosched.events(name))
        kosched.set_app(name, App(app_name="seen"))

    kosched.for_each_app(nested)
    assert names == ["Alpha/One", "Alpha/three", "Alpha/two"]
    assert {a.app_name for _, a in kosched.apps()} == {"seen"}


def test_records_given_to_callbacks_are_copies(store: pathlib.Path) -> None:
    fill()
    kept: list[Event] = []
    kosched.for_each_event("Alpha", lambda name, event: kept.append(event))
    kosched.delete_app("Alpha")
    assert [e.display_name for e in kept] == ["One", "three", "two"]
