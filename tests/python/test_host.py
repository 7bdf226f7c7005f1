"""The host agent as the package reaches it: refresh() and the writes that
refresh, with the real `kosched host` on the test's store and runtime
directory."""

from __future__ import annotations

import os
import pathlib
import subprocess
import time
from typing import Iterator

import pytest

import kosched
from kosched import App, Event


@pytest.fixture
def host(store: pathlib.Path, tmp_path: pathlib.Path) -> Iterator[pathlib.Path]:
    """`kosched host --no-tray` running on the store; the file of its log."""
    cli = os.environ.get("KOSCHED_CLI")
    if not cli:
        pytest.skip("KOSCHED_CLI names no kosched program (CTest sets it)")
    log = tmp_path / "host.log"
    with open(log, "w") as out:
        process = subprocess.Popen([cli, "host", "--no-tray"], stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while "waiting for refreshes" not in log.read_text():
            assert process.poll() is None, log.read_text()
            assert time.monotonic() < deadline, log.read_text()
            time.sleep(0.02)
        yield log
    finally:
        process.terminate()
        process.wait(timeout=30)


def wait_for(log: pathlib.Path, text: str) -> None:
    deadline = time.monotonic() + 30
    while text not in log.read_text():
        assert time.monotonic() < deadline, f"{text!r} not in:\n{log.read_text()}"
        time.sleep(0.02)


def test_refresh_gives_the_hosts_reply(host: pathlib.Path) -> None:
    assert kosched.refresh() == 1
    wait_for(host, "refresh 1:")


def test_without_a_host_refresh_gives_0(store: pathlib.Path) -> None:
    assert kosched.refresh() == 0


def test_a_transactions_writes_reach_the_host_after_its_commit(host: pathlib.Path) -> None:
    with kosched.transaction():
        kosched.create_app("App", App(app_name="app"))
        kosched.schedule_event("App", "Ev", Event(execute_cmd="/bin/true"))
    wait_for(host, "refresh 1: 1 application, 1 event")
