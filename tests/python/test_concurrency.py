"""Two processes using one store through kosched at the same time: nothing
is lost, and a read-change-write inside transaction() is never interleaved
with the other process's."""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import kosched
from kosched import App
from pytest_support import child_environment

WORKER = """
import sys
import threading
import time
import kosched
me = sys.argv[1]
for i in range(40):
    kosched.schedule_event("Shared", f"{me}-{i}", kosched.Event(display_name=me, execute_cmd=f"/bin/echo {i}"))
    with kosched.transaction():
        app = kosched.get_app("Shared")
        app.grouping += 1
        kosched.set_app("Shared", app)
print("done", me)
"""


def test_two_processes_lose_nothing(store: pathlib.Path) -> None:
    kosched.create_app("Shared", App(app_name="shared"))
    workers = [subprocess.Popen([sys.executable, "-c", WORKER, name], env=child_environment(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for name in ("a", "b")]
    for worker, name in zip(workers, ("a", "b")):
        out, err = worker.communicate(timeout=120)
        assert worker.returncode == 0, err
        assert out == f"done {name}\n"
    events = dict(kosched.events("Shared"))
    assert sorted(events) == sorted(f"{w}-{i}" for w in "ab" for i in range(40))
    assert all(e.execute_cmd == f"/bin/echo {n.split('-')[1]}" and e.display_name == n[0] for n, e in events.items())
    assert kosched.get_app("Shared").grouping == 80


def test_a_fork_while_another_thread_calls_gives_a_child_that_can_call(store: pathlib.Path) -> None:
    kosched.create_app("Shared", App())
    inside = threading.Event()
    release = threading.Event()
    forked = threading.Event()

    def slow(name: str, app: App) -> None:
        inside.set()
        release.wait(10)

    def caller() -> None:
        kosched.for_each_app(slow)
        # The thread lives on past the fork: at its end the library closes its
        # connection, and a fork in the middle of that is another matter.
        forked.wait(10)

    thread = threading.Thread(target=caller)
    thread.start()
    assert inside.wait(10)
    threading.Timer(0.2, release.set).start()
    # The fork waits for the enumeration of the other thread to end.
    pid = os.fork()
    if pid == 0:  # the child: one call, then out, whatever happens
        code = 1
        try:
            code = 0 if [n for n, _ in kosched.apps()] == ["Shared"] else 2
        finally:
            os._exit(code)
    forked.set()
    thread.join(10)
    deadline = time.monotonic() + 30
    while (waited := os.waitpid(pid, os.WNOHANG)) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise AssertionError("the forked child's call never returned")
        time.sleep(0.02)
    assert os.waitstatus_to_exitcode(waited[1]) == 0
