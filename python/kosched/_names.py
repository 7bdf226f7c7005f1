"""The enumerations of the records as Python enums, their members named by the
library's own name tables (KsEventTypeName, KsScheduleTypeName,
KsScheduleUnitName, KsScheduleOptionName) and numbered as KoSched.h numbers
them. Entry 0 of the three tables is "", no type or unit: it is the member
NONE.

The members are made from the tables when the package is imported. A type
checker cannot run the library, so it reads the declarations under
TYPE_CHECKING below; the package's tests compare them with the tables."""

from __future__ import annotations

import enum
from typing import TYPE_CHECKING, Callable

from ._library import lib

__all__ = ["EventType", "ScheduleType", "ScheduleUnits", "AllowFlags", "Options", "table_words"]


def table_words(name_of: Callable[[int], bytes | None]) -> list[str]:
    """Every word of a name table, in index order, up to its end (NULL)."""
    words = []
    index = 0
    while (word := name_of(index)) is not None:
        words.append(word.decode("ascii"))
        index += 1
    return words


def _numbered(words: list[str]) -> list[tuple[str, int]]:
    return [(word or "NONE", index) for index, word in enumerate(words)]


if TYPE_CHECKING:
    class EventType(enum.IntEnum):
        """ "EventType": the kind of an event."""
        NONE = 0
        Public = 1
        Private = 2
        Security = 3

    class ScheduleType(enum.IntEnum):
        """ "ScheduleType": when a schedule makes its event fire."""
        NONE = 0
        Interval = 1
        UpTime = 2
        PresetTime = 3
        Startup = 4
        ShutDown = 5
        AsYouWork = 6
        Never = 7

    class ScheduleUnits(enum.IntEnum):
        """ "ScheduleUnits": the unit of a schedule's period."""
        NONE = 0
        Seconds = 1
        Minutes = 2
        Hours = 3
        Days = 4
        Weeks = 5

    class AllowFlags(enum.IntFlag):
        """The schedule types the user may choose (EF_Allow*): the flag of a
        ScheduleType t is 1 << (t - 1), and has its name."""
        Interval = 0x01
        UpTime = 0x02
        PresetTime = 0x04
        Startup = 0x08
        ShutDown = 0x10
        AsYouWork = 0x20
        Never = 0x40

    class Options(enum.IntFlag):
        """The options of a schedule (Opt_*), named without their "Opt_"."""
        TriggerIfMissed = 0x1
        IdleTimeOnly = 0x2
        PostInstall = 0x4
else:
    _schedule_types = table_words(lib.KsScheduleTypeName)
    EventType = enum.IntEnum("EventType", _numbered(table_words(lib.KsEventTypeName)), module=__name__)
    EventType.__doc__ = '"EventType": the kind of an event.'
    ScheduleType = enum.IntEnum("ScheduleType", _numbered(_schedule_types), module=__name__)
    ScheduleType.__doc__ = '"ScheduleType": when a schedule makes its event fire.'
    ScheduleUnits = enum.IntEnum("ScheduleUnits", _numbered(table_words(lib.KsScheduleUnitName)), module=__name__)
    ScheduleUnits.__doc__ = '"ScheduleUnits": the unit of a schedule\'s period.'
    AllowFlags = enum.IntFlag("AllowFlags", [(word, 1 << (index - 1)) for index, word in enumerate(_schedule_types)
                                             if index > 0], module=__name__)
    AllowFlags.__doc__ = ("The schedule types the user may choose (EF_Allow*): the flag of a ScheduleType t is "
                          "1 << (t - 1), and has its name.")
    Options = enum.IntFlag("Options", [(word, 1 << index) for index, word in
                                       enumerate(table_words(lib.KsScheduleOptionName))], module=__name__)
    Options.__doc__ = 'The options of a schedule (Opt_*), named without their "Opt_".'
