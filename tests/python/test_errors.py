"""Every error class as a caller meets it, with its status, Windows name and
message from the library's table, the one the kosched command line reports
from."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
from typing import Callable

import pytest

import kosched
from kosched import App, Event, MenuItem
from pytest_support import child_environment


def setup_app() -> None:
    kosched.create_app("App", App())
    kosched.create_menu("App", "Open", MenuItem("/bin/true"))


CASES: list[tuple[str, Callable[[], object], type[kosched.Error], int, str]] = [
    ("get_app of an unknown application", lambda: kosched.get_app("Nope"), kosched.NotFound, 2,
     "get_app('Nope'): status 2 (ERROR_FILE_NOT_FOUND: not found)"),
    ("get_event of an unknown event", lambda: kosched.get_event("App", "Nope"), kosched.NotFound, 2,
     "get_event('App', 'Nope')"),
    ("delete_menu of an unknown item", lambda: kosched.delete_menu("App", "Nope"), kosched.NotFound, 2,
     "delete_menu('App', 'Nope')"),
    ("events of an unknown application", lambda: kosched.events("Nope"), kosched.NotFound, 2, "events('Nope')"),
    ("menu_items of an unknown application", lambda: kosched.menu_items("Nope"), kosched.NotFound, 2,
     "menu_items('Nope')"),
    ("schedule_event below an unknown application", lambda: kosched.schedule_event("Nope", "E", Event()),
     kosched.NotFound, 2, "schedule_event('Nope', 'E')"),
    ("create_app of an existing application", lambda: kosched.create_app("App", App()), kosched.AlreadyExists,
     183, "create_app('App'): status 183 (ERROR_ALREADY_EXISTS: already exists); set_app changes it"),
    ("create_menu of an existing item", lambda: kosched.create_menu("App", "Open", MenuItem()),
     kosched.AlreadyExists, 183, "create_menu('App', 'Open')"),
    ("an empty name", lambda: kosched.get_app(""), kosched.InvalidArgument, 87,
     "get_app(''): status 87 (ERROR_INVALID_PARAMETER: invalid parameter)"),
    ("an event type out of range", lambda: kosched.schedule_event("App", "E", Event(event_type=9)),  # type: ignore
     kosched.InvalidArgument, 87, "schedule_event('App', 'E')"),
    ("a name of backslashes", lambda: kosched.delete_app("\\\\"), kosched.InvalidArgument, 87, "delete_app"),
    ("a name too long for the registry", lambda: kosched.get_app("x" * 300), kosched.InvalidArgument, 206,
     "ERROR_FILENAME_EXCED_RANGE"),
]


@pytest.mark.parametrize("what, call, cls, status, message", CASES, ids=[c[0] for c in CASES])
def test_a_failed_call_raises_its_class(store: pathlib.Path, what: str, call: Callable[[], object],
                                        cls: type[kosched.Error], status: int, message: str) -> None:
    setup_app()
    with pytest.raises(cls) as caught:
        call()
    assert type(caught.value) is cls
    assert caught.value.status == status
    assert message in str(caught.value)
    assert caught.value.name == kosched.status_name(status)


def test_the_subclasses_are_the_python_kinds_too() -> None:
    assert issubclass(kosched.NotFound, LookupError)
    assert issubclass(kosched.InvalidArgument, ValueError)
    assert issubclass(kosched.AccessDenied, PermissionError)
    for cls in (kosched.NotFound, kosched.AlreadyExists, kosched.AccessDenied, kosched.InvalidArgument):
        assert issubclass(cls, kosched.Error)


def test_a_store_that_is_no_database_raises_error(store: pathlib.Path) -> None:
    store.write_bytes(b"not a database, but a file of another program\n" * 100)
    with pytest.raises(kosched.Error) as caught:
        kosched.get_app("App")
    assert type(caught.value) is kosched.Error
    assert (caught.value.status, caught.value.name) == (1009, "ERROR_BADDB")
    assert caught.value.meaning == "the registry store is not a database or is corrupt"
    assert store.read_bytes().startswith(b"not a database")


def test_a_store_this_user_may_not_open_raises_access_denied(store: pathlib.Path) -> None:
    setup_app()
    code = ("import kosched\n"
            "try:\n"
            "    kosched.apps()\n"
            "except kosched.AccessDenied as e:\n"
            "    print(e.status, e.name)\n")
    if os.geteuid() != 0:
        store.chmod(0o000)
        result = subprocess.run([sys.executable, "-c", code], env=child_environment(), capture_output=True,
                                text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout == "5 ERROR_ACCESS_DENIED\n"
        return
    # root opens every file: the call is made by nobody, with a copy of the
    # package and the library where nobody may read them; the store's
    # directory, in the test's own, is closed to nobody.
    shared = pathlib.Path(tempfile.mkdtemp(prefix="kosched-nobody-"))
    try:
        shared.chmod(0o755)
        shutil.copytree(pathlib.Path(kosched.__file__).parent, shared / "kosched")
        shutil.copy(os.path.realpath(kosched.library_path()), shared / "libkosched.so.2")
        env = child_environment(PYTHONPATH=str(shared), KOSCHED_LIBRARY=str(shared / "libkosched.so.2"))
        result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                                 "-c", code], env=env, cwd=shared, capture_output=True, text=True, timeout=60)
    finally:
        shutil.rmtree(shared, ignore_errors=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "5 ERROR_ACCESS_DENIED\n"


def test_the_command_line_reports_the_same_table(store: pathlib.Path) -> None:
    cli = os.environ.get("KOSCHED_CLI")
    if not cli:
        pytest.skip("KOSCHED_CLI names no kosched program (CTest sets it)")
    setup_app()
    result = subprocess.run([cli, "event", "delete", "App", "Nope"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    with pytest.raises(kosched.NotFound) as caught:
        kosched.delete_event("App", "Nope")
    text = str(caught.value).split(": ", 1)[1]
    assert text in result.stderr, (text, result.stderr)
