"""kosched.transaction(): a block of calls committed together, or undone
together when the block raises."""

from __future__ import annotations

import pathlib

import pytest

import kosched
from kosched import App, Event


def test_a_block_that_raises_leaves_nothing(store: pathlib.Path) -> None:
    kosched.create_app("Kept", App(app_name="before"))
    with pytest.raises(RuntimeError, match="half way"):
        with kosched.transaction():
            kosched.create_app("New", App())
            kosched.schedule_event("New", "Ev", Event())
            kosched.set_app("Kept", App(app_name="during"))
            assert kosched.get_app("Kept").app_name == "during"
            raise RuntimeError("half way")
    assert kosched.apps() == [("Kept", App(app_name="before"))]


def test_a_block_that_ends_commits_everything(store: pathlib.Path) -> None:
    with kosched.transaction():
        kosched.create_app("New", App())
        kosched.schedule_event("New", "Ev", Event(execute_cmd="/bin/true"))
        kosched.create_menu("New", "Open", kosched.MenuItem("x"))
    assert kosched.get_event("New", "Ev").execute_cmd == "/bin/true"
    assert [n for n, _ in kosched.menu_items("New")] == ["Open"]


def test_a_failed_call_inside_does_not_end_the_block(store: pathlib.Path) -> None:
    with kosched.transaction():
        kosched.create_app("New", App())
        with pytest.raises(kosched.AlreadyExists):
            kosched.create_app("New", App())
        kosched.create_app("Other", App())
    assert [n for n, _ in kosched.apps()] == ["New", "Other"]


def test_a_transaction_inside_a_transaction_is_refused(store: pathlib.Path) -> None:
    with kosched.transaction():
        kosched.create_app("New", App())
        with pytest.raises(kosched.Error) as caught:
            with kosched.transaction():
                pass
        assert (caught.value.status, caught.value.name) == (1, "ERROR_INVALID_FUNCTION")
    assert [n for n, _ in kosched.apps()] == ["New"]
