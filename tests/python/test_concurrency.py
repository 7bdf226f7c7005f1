"""Two processes using one store through kosched at the same time: nothing
is lost, and a read-change-write inside transaction() is never interleaved
with the other process's."""

from __future__ import annotations

import pathlib
import subprocess
import sys

import kosched
from kosched import App
from pytest_support import child_environment

WORKER = """
import sys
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
