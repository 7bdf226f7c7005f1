"""The tour of docs/python.md runs as written, in a new process, and prints
what its comments say where they give a whole line."""

from __future__ import annotations

import pathlib

from pytest_support import SOURCE, run_python
from tour import tour_code

DOC = SOURCE / "docs" / "python.md"


def test_the_tour_runs_as_written(store: pathlib.Path, tmp_path: pathlib.Path) -> None:
    # The tour makes its own stores, in new temporary directories: here.
    result = run_python(tour_code(DOC), timeout=120, TMPDIR=str(tmp_path))
    lines = result.stdout.splitlines()
    assert lines[1] == "[]"
    for expected in ("My app /opt/myapp\\", "1 day, 0:00:00", "2027-01-01 13:00:00", "None",
                     "get_event('MyApp', 'Nope'): status 2 (ERROR_FILE_NOT_FOUND: not found)",
                     "2 ERROR_FILE_NOT_FOUND", "found Report", "['Elsewhere'] ['MyApp']", "0"):
        assert expected in lines, (expected, result.stdout)
    assert lines[0].startswith(str(tmp_path / "kosched-tour-"))
