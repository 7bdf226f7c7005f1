"""The loaded libkosched.so.2: its record layouts and function prototypes in
ctypes, and the code page its strings are in. Private: nothing of ctypes
leaves the package."""

from __future__ import annotations

import ctypes
import os
import pathlib
import threading

__all__ = ["lib", "SystemTime", "CSchedule", "CEvent", "CAppParams", "CMenuParams", "EnumEventsProc",
           "EnumAppsProc", "HKEY_LOCAL_MACHINE", "SETTINGS_ROOT", "library_path", "codec"]

# The library's soname: the package speaks this ABI and no other.
SONAME = "libkosched.so.2"


def _checkout_library() -> pathlib.Path | None:
    """The build of the source checkout this package lies in (python/kosched
    inside a KoSched tree, built into build/linux), or None: an installed
    package never has one."""
    top = pathlib.Path(__file__).resolve().parent.parent.parent
    candidate = top / "build" / "linux" / SONAME
    if (top / "include" / "KoSched.h").is_file() and candidate.exists():
        return candidate
    return None


def _load() -> tuple[ctypes.CDLL, str]:
    """Loads the library: the file named by KOSCHED_LIBRARY when set, else the
    installed one by its soname (the dynamic linker's search), else the build
    of the source checkout the package is run from."""
    override = os.environ.get("KOSCHED_LIBRARY")
    if override:
        return ctypes.CDLL(override), override
    try:
        return ctypes.CDLL(SONAME), SONAME
    except OSError as error:
        checkout = _checkout_library()
        if checkout is None:
            raise ImportError(f"kosched: {SONAME} is not installed ({error}); install the package libkosched2, "
                              "or set KOSCHED_LIBRARY to the library's path") from error
        return ctypes.CDLL(str(checkout)), str(checkout)


lib, _loaded_name = _load()

DWORD = ctypes.c_uint32
LONG = ctypes.c_int32
WORD = ctypes.c_uint16
LPSTR = ctypes.c_char_p
HKEY = ctypes.c_void_p
ULONG_PTR = ctypes.c_size_t


class SystemTime(ctypes.Structure):
    _fields_ = [("wYear", WORD), ("wMonth", WORD), ("wDayOfWeek", WORD), ("wDay", WORD), ("wHour", WORD),
                ("wMinute", WORD), ("wSecond", WORD), ("wMilliseconds", WORD)]


class CSchedule(ctypes.Structure):
    _fields_ = [("ScheduleType", DWORD), ("ScheduleUnits", DWORD), ("ScheduleValue", LONG), ("Options", DWORD),
                ("StartTime", SystemTime)]


EVENT_STRINGS = ("AbortCmd", "CloseCmd", "Description", "DisplayName", "EventIcon", "ExecuteCmd", "PropertiesCmd",
                 "ProgressCmd", "StartCmd", "UpdateCmd")


class CEvent(ctypes.Structure):
    _fields_ = ([("cbSize", DWORD)] + [(name, LPSTR) for name in EVENT_STRINGS] +
                [("AllowFlags", DWORD), ("EventType", DWORD), ("LastFireTime", SystemTime),
                 ("NextFireTime", SystemTime), ("DefaultSchedule", CSchedule), ("CurrentSchedule", CSchedule)])


APP_STRINGS = ("AppIcon", "AppName", "BasePath", "MainIcon", "MenuInfo", "MenuText", "ToolTip")


class CAppParams(ctypes.Structure):
    _fields_ = ([("cbSize", DWORD)] + [(name, LPSTR) for name in APP_STRINGS] +
                [("Display", DWORD), ("Grouping", DWORD)])


MENU_STRINGS = ("ItemCmd", "ItemIcon")


class CMenuParams(ctypes.Structure):
    _fields_ = [("cbSize", DWORD)] + [(name, LPSTR) for name in MENU_STRINGS]


EnumEventsProc = ctypes.CFUNCTYPE(DWORD, LPSTR, LPSTR, ctypes.POINTER(CEvent), ULONG_PTR)
EnumAppsProc = ctypes.CFUNCTYPE(DWORD, LPSTR, ctypes.POINTER(CAppParams), ULONG_PTR)

# ((HKEY)(ULONG_PTR)((LONG)0x80000002)): the 32-bit value sign-extended.
HKEY_LOCAL_MACHINE = HKEY(ctypes.c_size_t(ctypes.c_ssize_t(ctypes.c_int32(0x80000002).value).value).value)
# KOSCHED_SETTINGS_ROOT of KoSched.h.
SETTINGS_ROOT = b"Software\\Kovane\\Kovane Shared Components\\Tessary\\Settings\\"


def _prototype(name: str, restype: object, *argtypes: object) -> None:
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)


_P = ctypes.POINTER
for _name, _record in (("AppParams", CAppParams), ("MenuParams", CMenuParams)):
    _prototype(f"KoSchedFree{_name}", DWORD, _P(_record))
_prototype("KoSchedCreateApp", DWORD, LPSTR, _P(CAppParams))
_prototype("KoSchedSetAppParams", DWORD, LPSTR, _P(CAppParams))
_prototype("KoSchedGetAppParams", DWORD, LPSTR, _P(CAppParams))
_prototype("KoSchedDeleteApp", DWORD, LPSTR)
_prototype("KoSchedEnumApps", DWORD, EnumAppsProc, ULONG_PTR)
_prototype("KoSchedScheduleEvent", DWORD, LPSTR, LPSTR, _P(CEvent))
_prototype("KoSchedSetEvent", DWORD, LPSTR, LPSTR, _P(CEvent))
_prototype("KoSchedGetEvent", DWORD, LPSTR, LPSTR, _P(CEvent))
_prototype("KoSchedDeleteEvent", DWORD, LPSTR, LPSTR)
_prototype("KoSchedFreeEvent", DWORD, _P(CEvent))
_prototype("KoSchedEnumEvents", DWORD, LPSTR, EnumEventsProc, ULONG_PTR)
_prototype("KoSchedCreateMenu", DWORD, LPSTR, LPSTR, _P(CMenuParams))
_prototype("KoSchedSetMenuParams", DWORD, LPSTR, LPSTR, _P(CMenuParams))
_prototype("KoSchedGetMenuParams", DWORD, LPSTR, LPSTR, _P(CMenuParams))
_prototype("KoSchedDeleteMenu", DWORD, LPSTR, LPSTR)
_prototype("KoSchedRefreshTessary", ctypes.c_ssize_t)
_prototype("KsRegistryBegin", LONG)
_prototype("KsRegistryEnd", LONG, ctypes.c_int32)
_prototype("KsRegistryPath", LPSTR)
_prototype("RegOpenKeyA", LONG, HKEY, LPSTR, _P(HKEY))
_prototype("RegEnumKeyA", LONG, HKEY, DWORD, ctypes.c_char_p, DWORD)
_prototype("RegCloseKey", LONG, HKEY)
_prototype("KsAnsiCodePage", ctypes.c_uint32)
_prototype("KsScheduleNextFireTime", DWORD, _P(CSchedule), _P(SystemTime), _P(SystemTime), _P(SystemTime))
_prototype("KsSchedulePeriodSeconds", LONG, _P(CSchedule))
for _name in ("KsEventTypeName", "KsScheduleTypeName", "KsScheduleUnitName", "KsScheduleOptionName",
              "KsStatusName", "KsStatusMeaning"):
    _prototype(_name, LPSTR, DWORD)


def library_path() -> str:
    """The file of the loaded library, as the dynamic linker mapped it."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                fields = line.split()
                if len(fields) >= 6 and os.path.basename(fields[5]).startswith("libkosched.so"):
                    return fields[5]
    except OSError:
        pass
    return _loaded_name


_codec_lock = threading.Lock()
_codec: str | None = None


def codec() -> str:
    """The Python codec of the library's ANSI code page (KsAnsiCodePage), which
    the library fixes for the process at its first use."""
    global _codec
    if _codec is not None:
        return _codec
    with _codec_lock:
        if _codec is None:
            page = int(lib.KsAnsiCodePage())
            _codec = "utf-8" if page == 65001 else f"cp{page}"
        return _codec
