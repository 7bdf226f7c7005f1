"""Store(path): the same functions over another store file, in the same
process as the default store, which stays what the environment names."""

from __future__ import annotations

import os
import pathlib
import threading

import pytest

import kosched
from kosched import App


def test_a_store_of_its_own_beside_the_default(store: pathlib.Path, tmp_path: pathlib.Path) -> None:
    other = kosched.Store(tmp_path / "other" / "registry.db")
    assert other.path == str(tmp_path / "other" / "registry.db")
    other.create_app("There", App(app_name="other"))
    kosched.create_app("Here", App(app_name="default"))
    assert [n for n, _ in other.apps()] == ["There"]
    assert [n for n, _ in kosched.apps()] == ["Here"]
    assert kosched.registry_path() == str(store)
    assert os.environ["KOSCHED_REGISTRY"] == str(store)
    with other.transaction():
        other.delete_app("There")
        # Inside a transaction every call of the thread is the transaction's.
        assert kosched.apps() == []
    assert other.apps() == [] and [n for n, _ in kosched.apps()] == ["Here"]


def test_a_stores_call_leaves_the_environment_as_it_was(store: pathlib.Path, tmp_path: pathlib.Path,
                                                        monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("KOSCHED_REGISTRY")
    other = kosched.Store(tmp_path / "x.db")
    with pytest.raises(kosched.NotFound):
        other.get_app("Nope")
    assert "KOSCHED_REGISTRY" not in os.environ
    assert repr(other) == f"Store({str(tmp_path / 'x.db')!r})"


def test_threads_on_two_stores_never_see_each_others(store: pathlib.Path, tmp_path: pathlib.Path) -> None:
    other = kosched.Store(tmp_path / "other.db")
    kosched.create_app("Here", App())
    other.create_app("There", App())
    wrong: list[str] = []

    def list_many(target: kosched.Store, expected: str) -> None:
        for _ in range(200):
            try:
                names = [n for n, _ in target.apps()]
            except kosched.Error as error:
                names = [str(error)]
            if names != [expected]:
                wrong.append(f"{target}: {names}")

    threads = [threading.Thread(target=list_many, args=(kosched.default_store, "Here")),
               threading.Thread(target=list_many, args=(other, "There"))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert wrong == []


def test_a_callback_of_a_stores_enumeration_reaches_the_default_store(store: pathlib.Path,
                                                                     tmp_path: pathlib.Path) -> None:
    other = kosched.Store(tmp_path / "other.db")
    kosched.create_app("Here", App())
    other.create_app("There", App())
    seen: list[tuple[str, list[str], list[str]]] = []
    other.for_each_app(lambda name, app: seen.append(
        (name, [n for n, _ in kosched.apps()], [n for n, _ in other.apps()])))
    assert seen == [("There", ["Here"], ["There"])]
    assert os.environ["KOSCHED_REGISTRY"] == str(store)
