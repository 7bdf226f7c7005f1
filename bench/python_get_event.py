"""The Python package's get_event against the library's own call, in one
process on a store of its own in a new temporary directory: prints, as
"figure <name> <nanoseconds per call>" lines for scripts/bench.sh,
  Python_get_event           kosched.get_event of an event with every field
  Python_ctypes_GetEvent     KoSchedGetEvent and KoSchedFreeEvent by bare ctypes
  Python_call_overhead       a Python function making two ctypes calls of a C
                             function that does nothing (KsAnsiCodePage): what
                             any binding of a get and its free pays
Each is the best of 5 runs of enough calls for 0.2 s (KOSCHED_BENCH_QUICK=1:
0.05 s).

Usage: KOSCHED_LIBRARY=build/libkosched.so.2 python3 bench/python_get_event.py"""

from __future__ import annotations

import ctypes
import datetime
import os
import pathlib
import shutil
import sys
import tempfile
import timeit
from typing import Callable

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "python"))


def best_ns(call: Callable[[], object], seconds: float) -> float:
    timer = timeit.Timer(call)
    number, _ = timer.autorange()
    number = max(number, int(number * seconds / 0.2))
    return min(timer.repeat(repeat=5, number=number)) / number * 1e9


def main() -> None:
    seconds = 0.05 if os.environ.get("KOSCHED_BENCH_QUICK") == "1" else 0.2
    directory = tempfile.mkdtemp(prefix="kosched-bench-python-")
    os.environ["KOSCHED_REGISTRY"] = os.path.join(directory, "registry.db")
    os.environ["KOSCHED_RUNTIME_DIR"] = os.path.join(directory, "run")
    try:
        import kosched
        from kosched import _library

        kosched.create_app("BenchApp", kosched.App(app_name="Bench"))
        strings = {name: f"{name} of the bench event, a string of some length" for name in
                   ("abort_cmd", "close_cmd", "description", "display_name", "event_icon", "execute_cmd",
                    "properties_cmd", "progress_cmd", "start_cmd", "update_cmd")}
        start = datetime.datetime.now().replace(microsecond=0) + datetime.timedelta(days=1)
        kosched.schedule_event("BenchApp", "BenchEvent", kosched.Event(
            **strings, allow_flags=kosched.AllowFlags.Interval | kosched.AllowFlags.PresetTime,
            event_type=kosched.EventType.Public,
            default_schedule=kosched.Schedule(kosched.ScheduleType.PresetTime, kosched.ScheduleUnits.Hours, 2,
                                              kosched.Options.TriggerIfMissed, start)))

        lib = _library.lib
        record = _library.CEvent(cbSize=ctypes.sizeof(_library.CEvent))
        reference = ctypes.byref(record)

        def bare() -> None:
            lib.KoSchedGetEvent(b"BenchApp", b"BenchEvent", reference)
            lib.KoSchedFreeEvent(reference)

        nothing = lib.KsAnsiCodePage

        def overhead() -> None:
            nothing()
            nothing()

        figures = {
            "Python_get_event": best_ns(lambda: kosched.get_event("BenchApp", "BenchEvent"), seconds),
            "Python_ctypes_GetEvent": best_ns(bare, seconds),
            "Python_call_overhead": best_ns(overhead, seconds),
        }
        for name, ns in figures.items():
            print(f"figure {name} {ns:.1f}")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
