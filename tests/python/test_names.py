"""The enums are the library's name tables: their members, made at import
from KsEventTypeName and the others, and the declarations a type checker
reads (the TYPE_CHECKING block of kosched/_names.py) are both the tables."""

from __future__ import annotations

import ast
import enum
import inspect

import pytest

import kosched
from kosched import _names
from kosched._library import lib

TABLES = [
    (kosched.EventType, lib.KsEventTypeName, lambda i: i),
    (kosched.ScheduleType, lib.KsScheduleTypeName, lambda i: i),
    (kosched.ScheduleUnits, lib.KsScheduleUnitName, lambda i: i),
    (kosched.AllowFlags, lambda i: lib.KsScheduleTypeName(i + 1), lambda i: 1 << i),
    (kosched.Options, lib.KsScheduleOptionName, lambda i: 1 << i),
]


def library_members(name_of: object, value_of: object) -> dict[str, int]:
    words = _names.table_words(name_of)  # type: ignore[arg-type]
    return {(w or "NONE"): value_of(i) for i, w in enumerate(words)}  # type: ignore[operator]


def declared_members() -> dict[str, dict[str, int]]:
    """The members of each class of the TYPE_CHECKING block, from its source."""
    tree = ast.parse(inspect.getsource(_names))
    block = next(node for node in tree.body if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING")
    declared = {}
    for cls in block.body:
        assert isinstance(cls, ast.ClassDef)
        declared[cls.name] = {t.id: ast.literal_eval(s.value) for s in cls.body if isinstance(s, ast.Assign)
                              for t in s.targets if isinstance(t, ast.Name)}
    return declared


@pytest.mark.parametrize("cls, name_of, value_of", TABLES, ids=[t[0].__name__ for t in TABLES])
def test_members_are_the_librarys_words(cls: type[enum.Enum], name_of: object, value_of: object) -> None:
    expected = library_members(name_of, value_of)
    assert {m.name: m.value for m in cls} == expected
    assert declared_members()[cls.__name__] == expected


def test_stored_words_and_numbers_agree() -> None:
    assert kosched.ScheduleType.PresetTime == 3 and kosched.ScheduleType["PresetTime"] is kosched.ScheduleType(3)
    assert kosched.AllowFlags.Never == 0x40 and kosched.Options.PostInstall == 0x4
    assert kosched.EventType(0) is kosched.EventType.NONE
