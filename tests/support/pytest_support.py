"""Fixtures and helpers of the Python package's tests (tests/python): a fresh
store in a temporary directory for every test, the library's registry
functions for what the package does not offer (a host's "CurrentSchedule",
its "LFT_" values, the raw bytes of key names), and child Python processes
that use the package as a program would."""

from __future__ import annotations

import ctypes
import os
import pathlib
import subprocess
import sys
from typing import Iterator

import pytest

import kosched
from kosched import _library

SOURCE = pathlib.Path(__file__).resolve().parent.parent.parent
PYTHON_DIR = SOURCE / "python"
# Whether the package under test is the tree's (python/) or an installed one
# (the "packages" part), which child processes then find by themselves.
FROM_TREE = pathlib.Path(kosched.__file__).resolve().parent.parent == PYTHON_DIR

_lib = _library.lib
_HKEY = ctypes.c_void_p
_lib.RegCreateKeyA.argtypes = [_HKEY, ctypes.c_char_p, ctypes.POINTER(_HKEY)]
_lib.RegCreateKeyA.restype = ctypes.c_int32
_lib.RegSetValueExA.argtypes = [_HKEY, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_char_p,
                                ctypes.c_uint32]
_lib.RegSetValueExA.restype = ctypes.c_int32
_REG_DWORD = 4


@pytest.fixture
def store(tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[pathlib.Path]:
    """A store of its own (KOSCHED_REGISTRY) and a runtime directory with no
    host in it, both in the test's temporary directory; the store's path."""
    path = tmp_path / "registry.db"
    monkeypatch.setenv("KOSCHED_REGISTRY", str(path))
    monkeypatch.setenv("KOSCHED_RUNTIME_DIR", str(tmp_path / "run"))
    yield path


def key_path(app: str, *below: str) -> bytes:
    """The registry path of an application key, or of a key below it."""
    parts = [kosched._records.encode(p, "path") for p in (app, *below)]
    return _library.SETTINGS_ROOT + b"\\".join(parts)


def create_key(path: bytes) -> None:
    """Creates path below HKEY_LOCAL_MACHINE, as a host makes "CurrentSchedule"."""
    handle = _HKEY()
    assert _lib.RegCreateKeyA(_library.HKEY_LOCAL_MACHINE, path, ctypes.byref(handle)) == 0
    _lib.RegCloseKey(handle)


def set_dword(path: bytes, name: str, value: int) -> None:
    """Writes a REG_DWORD value, creating the key, as a host writes "LFT_"."""
    handle = _HKEY()
    assert _lib.RegCreateKeyA(_library.HKEY_LOCAL_MACHINE, path, ctypes.byref(handle)) == 0
    try:
        data = value.to_bytes(4, "little")
        assert _lib.RegSetValueExA(handle, name.encode("ascii"), 0, _REG_DWORD, data, 4) == 0
    finally:
        _lib.RegCloseKey(handle)


def subkey_names(path: bytes) -> list[bytes]:
    """The stored bytes of the names of path's subkeys."""
    return kosched.default_store._subkeys(path, "subkey_names")


def child_environment(**extra: str) -> dict[str, str]:
    """The environment of a child Python process: this one's (the store, the
    library) with the tree's package first on its path when that is the one
    under test."""
    env = dict(os.environ)
    if FROM_TREE:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PYTHON_DIR), env.get("PYTHONPATH", "")]))
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


def run_python(code: str, timeout: float = 60, **extra: str) -> subprocess.CompletedProcess[str]:
    """Runs code in a new Python process with child_environment(); fails the
    test, with its output, when it exits nonzero."""
    result = subprocess.run([sys.executable, "-c", code], env=child_environment(**extra), capture_output=True,
                            text=True, timeout=timeout)
    assert result.returncode == 0, f"exit {result.returncode}\nstdout: {result.stdout}\nstderr: {result.stderr}"
    return result
