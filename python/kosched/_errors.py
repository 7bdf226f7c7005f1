"""The exceptions of kosched: every nonzero status of the library becomes an
Error, or one of its subclasses for the statuses a caller handles. The names
and meanings of the statuses are the library's own table (KsStatusName and
KsStatusMeaning), the one the kosched command line reports from."""

from __future__ import annotations

from ._library import lib

__all__ = ["Error", "NotFound", "AlreadyExists", "AccessDenied", "InvalidArgument", "status_name",
           "status_meaning", "status_text", "error_for"]

ERROR_FILE_NOT_FOUND = 2
ERROR_PATH_NOT_FOUND = 3
ERROR_ACCESS_DENIED = 5
ERROR_INVALID_PARAMETER = 87
ERROR_BAD_PATHNAME = 161
ERROR_ALREADY_EXISTS = 183
ERROR_FILENAME_EXCED_RANGE = 206


def status_name(status: int) -> str | None:
    """The Windows name of a status ("ERROR_FILE_NOT_FOUND"), or None for a
    status the library does not know."""
    name = lib.KsStatusName(status & 0xFFFFFFFF)
    return None if name is None else str(name.decode("ascii"))


def status_meaning(status: int) -> str | None:
    """What a status means, in a few words ("not found"), or None."""
    meaning = lib.KsStatusMeaning(status & 0xFFFFFFFF)
    return None if meaning is None else str(meaning.decode("ascii"))


def status_text(status: int) -> str:
    """"status 2 (ERROR_FILE_NOT_FOUND: not found)", as the command line
    writes it; exception codes in hexadecimal ("status 0xC0000005 (...)")."""
    number = f"0x{status:08X}" if status >= 0x10000000 else str(status)
    name, meaning = status_name(status), status_meaning(status)
    if name is None or meaning is None:
        return f"status {number}"
    return f"status {number} ({name}: {meaning})"


class Error(Exception):
    """A call of the library failed.

    status is the library's Win32 status, name its Windows name (None for a
    status outside the library's table), meaning what it means, and operation
    the call that failed ("get_app('MyApp')"). str() of the error gives all of
    them: "get_app('MyApp'): status 2 (ERROR_FILE_NOT_FOUND: not found)"."""

    status: int
    name: str | None
    meaning: str | None
    operation: str

    def __init__(self, status: int, operation: str = "", detail: str = "") -> None:
        self.status = status
        self.name = status_name(status)
        self.meaning = status_meaning(status)
        self.operation = operation
        message = status_text(status)
        if operation:
            message = f"{operation}: {message}"
        if detail:
            message = f"{message}; {detail}"
        super().__init__(message)


class NotFound(Error, LookupError):
    """The application, event or menu item does not exist (status 2)."""


class AlreadyExists(Error):
    """A create_app or create_menu found the record there already (status 183)."""


class AccessDenied(Error, PermissionError):
    """The store may not be written or read by this process (status 5)."""


class InvalidArgument(Error, ValueError):
    """A name or field the library refused (status 87: an empty name, a number
    out of range; 161: a bad path name; 206: a name too long for the
    registry), or a string that cannot be written in the store's code page or
    holds a zero character."""


_CLASSES: dict[int, type[Error]] = {
    ERROR_FILE_NOT_FOUND: NotFound,
    ERROR_PATH_NOT_FOUND: NotFound,
    ERROR_ACCESS_DENIED: AccessDenied,
    ERROR_ALREADY_EXISTS: AlreadyExists,
    ERROR_INVALID_PARAMETER: InvalidArgument,
    ERROR_BAD_PATHNAME: InvalidArgument,
    ERROR_FILENAME_EXCED_RANGE: InvalidArgument,
}


def error_for(status: int, operation: str, detail: str = "") -> Error:
    """The exception for a nonzero status of operation."""
    return _CLASSES.get(status, Error)(status, operation, detail)
