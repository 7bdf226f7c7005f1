"""A non-ASCII name in a UTF-8 and in a CP1252 locale: the library's code
page follows the locale, kosched writes the str in it (the stored bytes are
checked), reads it back as the same str, and a name stored in another code
page still round-trips byte for byte. The CP1252 locale is made for the test
in its temporary directory (LOCPATH), never in the system."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess

import pytest

from kosched import _library
from pytest_support import run_python, subkey_names

NAME = "Caf\u00e9 Zo\u00eb"
TEXT = "\u00dcn\u00efcode \u20ac"
CHILD = f"""
import kosched
kosched.create_app({ascii(NAME)}, kosched.App(app_name={ascii(TEXT)}))
print(kosched.code_page())
print(kosched.get_app({ascii(NAME)}).app_name == {ascii(TEXT)}, [n for n, _ in kosched.apps()] == [{ascii(NAME)}])
"""
# A process in either locale lists the other's name and reads it by that name.
READER = """
import kosched
names = [n for n, _ in kosched.apps()]
print(len(names), all(kosched.get_app(n).app_name for n in names))
"""


def cp1252_locale(directory: pathlib.Path) -> dict[str, str]:
    """The environment of an en_US.CP1252 locale made in directory, or a skip."""
    localedef = shutil.which("localedef")
    if localedef is None:
        pytest.skip("localedef is not installed (the package locales has it; scripts/install-deps.sh installs it)")
    if not pathlib.Path("/usr/share/i18n/locales/en_US").exists() or not any(
            pathlib.Path("/usr/share/i18n/charmaps").glob("CP1252*")):
        pytest.skip("no en_US locale source or CP1252 character map in /usr/share/i18n (package locales)")
    made = directory / "locales"
    made.mkdir()
    result = subprocess.run([localedef, "-i", "en_US", "-f", "CP1252", str(made / "en_US.CP1252")],
                            capture_output=True, text=True, timeout=60)
    if not (made / "en_US.CP1252").exists():
        pytest.skip(f"localedef could not make en_US.CP1252: {result.stderr.strip()}")
    return {"LOCPATH": str(made), "LC_ALL": "en_US.CP1252"}


def utf8_locale() -> dict[str, str]:
    available = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    for name in ("C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"):
        if name in available:
            return {"LC_ALL": name}
    pytest.skip("no UTF-8 locale is installed (locale -a)")


@pytest.mark.parametrize("locale, page, stored", [
    ("utf-8", "65001", NAME.encode("utf-8")),
    ("cp1252", "1252", NAME.encode("cp1252")),
])
def test_a_non_ascii_name_in_the_locales_code_page(store: pathlib.Path, tmp_path: pathlib.Path, locale: str,
                                                   page: str, stored: bytes) -> None:
    env = utf8_locale() if locale == "utf-8" else cp1252_locale(tmp_path)
    result = run_python(CHILD, **env)
    assert result.stdout == f"{page}\nTrue True\n"
    assert subkey_names(_library.SETTINGS_ROOT) == [stored]

    (tmp_path / "other").mkdir()
    other = cp1252_locale(tmp_path / "other") if locale == "utf-8" else utf8_locale()
    assert run_python(READER, **other).stdout == "1 True\n"
    assert subkey_names(_library.SETTINGS_ROOT) == [stored]
