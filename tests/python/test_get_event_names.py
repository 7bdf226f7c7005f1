"""get_event's names and store: every name that encode refuses raises what
encode raises, a name it takes (a str subclass, text from bytes that are not
in the code page) reads its event, and a get_event inside another Store's
enumeration reads the default store."""

from __future__ import annotations

import pathlib
from typing import Any

import pytest

import kosched
from kosched import App, Event, _library


class Name(str):
    pass


@pytest.mark.parametrize("app, name, error, message", [
    (b"App", "Ev", TypeError, "get_event(b'App', 'Ev') must be a str, not bytes"),
    ("App", 7, TypeError, "get_event('App', 7) must be a str, not int"),
    ("App", "nul\0inside", kosched.InvalidArgument,
     "get_event('App', 'nul\\x00inside'): status 87 (ERROR_INVALID_PARAMETER: invalid parameter); "
     "'nul\\x00inside' holds a zero character"),
    ("nul\0", "Ev", kosched.InvalidArgument,
     "get_event('nul\\x00', 'Ev'): status 87 (ERROR_INVALID_PARAMETER: invalid parameter); "
     "'nul\\x00' holds a zero character"),
    ("App", "\ud800x", kosched.InvalidArgument,
     "get_event('App', '\\ud800x'): status 87 (ERROR_INVALID_PARAMETER: invalid parameter); "
     "'\\ud800x' cannot be written in the store's code page ("),
], ids=["bytes", "int", "nul-in-event", "nul-in-app", "outside-the-code-page"])
def test_a_name_encode_refuses_raises_as_encode_does(store: pathlib.Path, app: Any, name: Any,
                                                     error: type[Exception], message: str) -> None:
    kosched.create_app("App", App())
    kosched.schedule_event("App", "Ev", Event(execute_cmd="/bin/true"))
    with pytest.raises(error) as caught:
        kosched.get_event(app, name)
    assert type(caught.value) is error
    assert str(caught.value).startswith(message)


def test_names_encode_takes_read_their_event(store: pathlib.Path) -> None:
    kosched.create_app("App", App())
    kosched.schedule_event("App", "Ev", Event(execute_cmd="/bin/true"))
    assert kosched.get_event(Name("App"), Name("Ev")).execute_cmd == "/bin/true"
    raw = b"\xff\xfeodd".decode(_library.codec(), "surrogateescape")
    kosched.schedule_event("App", raw, Event(display_name="odd"))
    assert kosched.get_event("App", raw).display_name == "odd"


def test_get_event_inside_another_stores_enumeration_reads_the_default_store(store: pathlib.Path,
                                                                           tmp_path: pathlib.Path) -> None:
    other = kosched.Store(tmp_path / "other.db")
    kosched.create_app("Here", App())
    kosched.schedule_event("Here", "Ev", Event(display_name="default"))
    other.create_app("There", App())
    other.schedule_event("There", "Ev", Event(display_name="other"))
    seen: list[str] = []
    other.for_each_event("There", lambda name, event: seen.append(
        f"{event.display_name} {kosched.get_event('Here', name).display_name} "
        f"{other.get_event('There', name).display_name}"))
    assert seen == ["other default other"]
