"""next_fire_time over the library's rule, and a schedule's period."""

from __future__ import annotations

import datetime

import pytest

import kosched
from kosched import Options, Schedule, ScheduleType, ScheduleUnits

NOW = datetime.datetime(2027, 3, 10, 12, 0, 0)
HOUR = datetime.timedelta(hours=1)
EVERY_2H = Schedule(ScheduleType.Interval, ScheduleUnits.Hours, 2)

CASES = [
    ("interval never fired: now", EVERY_2H, None, NOW),
    ("interval: the next whole period after the last firing", EVERY_2H, NOW - 3 * HOUR, NOW + HOUR),
    ("interval: a missed period is skipped", EVERY_2H, NOW - 5 * HOUR, NOW + HOUR),
    ("interval: a missed period with TriggerIfMissed is due now",
     Schedule(ScheduleType.Interval, ScheduleUnits.Hours, 2, Options.TriggerIfMissed), NOW - 5 * HOUR, NOW),
    ("preset time ahead: its start",
     Schedule(ScheduleType.PresetTime, ScheduleUnits.Days, 1, start_time=NOW + 30 * HOUR), None, NOW + 30 * HOUR),
    ("startup has no computed time", Schedule(ScheduleType.Startup), None, None),
    ("interval without a period that fired: none", Schedule(ScheduleType.Interval), NOW - HOUR, None),
]


@pytest.mark.parametrize("what, schedule, last, expected", CASES, ids=[c[0] for c in CASES])
def test_next_fire_time_is_the_librarys_rule(what: str, schedule: Schedule, last: datetime.datetime | None,
                                             expected: datetime.datetime | None) -> None:
    assert kosched.next_fire_time(schedule, last, NOW) == expected


def test_next_fire_time_without_now_reads_the_clock() -> None:
    before = datetime.datetime.now().replace(microsecond=0)
    got = kosched.next_fire_time(EVERY_2H)
    assert got is not None and before <= got <= datetime.datetime.now()


@pytest.mark.parametrize("units, value, period", [
    (ScheduleUnits.Seconds, 90, datetime.timedelta(seconds=90)),
    (ScheduleUnits.Weeks, 2, datetime.timedelta(weeks=2)),
    (ScheduleUnits.Days, 0, None),
    (ScheduleUnits.Hours, -1, None),
    (ScheduleUnits.NONE, 5, None),
    (ScheduleUnits.Weeks, 4000, None),
])
def test_period(units: ScheduleUnits, value: int, period: datetime.timedelta | None) -> None:
    assert Schedule(ScheduleType.Interval, units, value).period == period
