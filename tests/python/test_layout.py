"""The package's ctypes records against the C compiler's: a small C program,
built here from include/KoSched.h, prints every record's size and every
field's offset and size, and the constants the package carries; each is
compared with the package's, and a difference names the field."""

from __future__ import annotations

import ctypes
import os
import pathlib
import shutil
import subprocess

import pytest

from kosched import _library
from pytest_support import SOURCE

RECORDS: dict[str, tuple[str, type[ctypes.Structure]]] = {
    "SYSTEMTIME": ("SYSTEMTIME", _library.SystemTime),
    "KoSchedSchedule": ("KoSchedSchedule", _library.CSchedule),
    "KoSchedEvent": ("KoSchedEvent", _library.CEvent),
    "KoSchedAppParams": ("KoSchedAppParams", _library.CAppParams),
    "KoSchedMenuParams": ("KoSchedMenuParams", _library.CMenuParams),
}


def c_program() -> str:
    """Prints "record size", "record.field offset size" and the constants."""
    lines = ["#include <stdio.h>", "#include <stddef.h>", '#include "KoSched.h"', "int main(void)", "{"]
    for c_name, record in RECORDS.values():
        lines.append(f'    printf("{c_name} %zu\\n", sizeof({c_name}));')
        for field, _ in record._fields_:
            lines.append(f'    printf("{c_name}.{field} %zu %zu\\n", offsetof({c_name}, {field}), '
                         f'sizeof((({c_name} *)0)->{field}));')
    lines.append('    printf("KOSCHED_SETTINGS_ROOT %s\\n", KOSCHED_SETTINGS_ROOT);')
    lines.append('    printf("HKEY_LOCAL_MACHINE %zu\\n", (size_t)HKEY_LOCAL_MACHINE);')
    lines.append('    printf("KOSCHED_CONTEXT %zu\\n", sizeof(KOSCHED_CONTEXT));')
    lines += ["    return 0;", "}"]
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def compiler_layout(tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
    cc = os.environ.get("CC") or shutil.which("cc")
    if cc is None:
        pytest.fail("no C compiler (cc) to build the layout program")
    directory = tmp_path_factory.mktemp("layout")
    (directory / "layout.c").write_text(c_program())
    subprocess.run([cc, "-std=c11", "-Wall", "-Werror", "-I", str(SOURCE / "include"), "-include",
                    "kosched_registry.h", "-o", str(directory / "layout"), str(directory / "layout.c")],
                   check=True, timeout=120)
    out = subprocess.run([str(directory / "layout")], capture_output=True, text=True, check=True).stdout
    return dict(line.split(" ", 1) for line in out.splitlines())


def package_layout() -> dict[str, str]:
    layout = {}
    for c_name, record in RECORDS.values():
        layout[c_name] = str(ctypes.sizeof(record))
        for field, kind in record._fields_:
            described = getattr(record, field)
            layout[f"{c_name}.{field}"] = f"{described.offset} {described.size}"
    layout["KOSCHED_SETTINGS_ROOT"] = _library.SETTINGS_ROOT.decode("ascii")
    layout["HKEY_LOCAL_MACHINE"] = str(_library.HKEY_LOCAL_MACHINE.value)
    layout["KOSCHED_CONTEXT"] = str(ctypes.sizeof(_library.ULONG_PTR))
    return layout


def test_every_record_and_field_matches_the_compilers_layout(compiler_layout: dict[str, str]) -> None:
    ours = package_layout()
    differences = [f"{name}: C says {compiler_layout.get(name)}, the package {ours.get(name)}"
                   for name in sorted(set(ours) | set(compiler_layout)) if ours.get(name) != compiler_layout.get(name)]
    assert not differences, "\n".join(differences)


def test_a_difference_names_the_field(tmp_path: pathlib.Path, compiler_layout: dict[str, str]) -> None:
    # The check itself: a field moved by one byte is named.
    moved = dict(compiler_layout)
    offset, size = moved["KoSchedEvent.EventType"].split()
    moved["KoSchedEvent.EventType"] = f"{int(offset) + 1} {size}"
    with pytest.raises(AssertionError, match=r"KoSchedEvent\.EventType: C says"):
        test_every_record_and_field_matches_the_compilers_layout(moved)
