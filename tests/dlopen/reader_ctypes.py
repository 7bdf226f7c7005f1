"""A reader of a store it cannot write, through Python's ctypes: reads an
application, and checks that creating, changing and deleting one gives 5
(ERROR_ACCESS_DENIED) and leaves it as it was. The store is the one the
environment names (KOSCHED_SCOPE, KOSCHED_REGISTRY).

Usage: python3 reader_ctypes.py PATH-OF-LIBKOSCHED.SO APP
Prints the application's name; exits 1 with a message on a failed check."""
import ctypes
import sys


class AppParams(ctypes.Structure):
    _fields_ = [("cbSize", ctypes.c_uint32)] + [
        (name, ctypes.c_char_p)
        for name in ("AppIcon", "AppName", "BasePath", "MainIcon", "MenuInfo", "MenuText", "ToolTip")
    ] + [("Display", ctypes.c_uint32), ("Grouping", ctypes.c_uint32)]


def main():
    lib = ctypes.CDLL(sys.argv[1])
    app = sys.argv[2].encode()
    for name in ("KoSchedCreateApp", "KoSchedSetAppParams", "KoSchedGetAppParams", "KoSchedFreeAppParams",
                 "KoSchedDeleteApp"):
        getattr(lib, name).restype = ctypes.c_uint32
    for name in ("KoSchedCreateApp", "KoSchedSetAppParams", "KoSchedGetAppParams"):
        getattr(lib, name).argtypes = [ctypes.c_char_p, ctypes.POINTER(AppParams)]
    lib.KoSchedFreeAppParams.argtypes = [ctypes.POINTER(AppParams)]
    lib.KoSchedDeleteApp.argtypes = [ctypes.c_char_p]

    def read():
        got = AppParams(cbSize=ctypes.sizeof(AppParams))
        status = lib.KoSchedGetAppParams(app, ctypes.byref(got))
        seen = (status, got.AppName, got.Display)
        if status == 0:
            lib.KoSchedFreeAppParams(ctypes.byref(got))
        return seen

    before = read()
    if before[0] != 0:
        sys.exit(f"reader ctypes: KoSchedGetAppParams gave {before[0]}")
    params = AppParams(cbSize=ctypes.sizeof(AppParams), AppName=b"changed", Display=9)
    writes = {
        "KoSchedCreateApp of a new application": lib.KoSchedCreateApp(b"NewApp", ctypes.byref(params)),
        "KoSchedCreateApp": lib.KoSchedCreateApp(app, ctypes.byref(params)),
        "KoSchedSetAppParams": lib.KoSchedSetAppParams(app, ctypes.byref(params)),
        "KoSchedDeleteApp": lib.KoSchedDeleteApp(app),
    }
    failures = [f"{what} gave {status}, expected 5" for what, status in writes.items() if status != 5]
    after = read()
    if after != before:
        failures.append(f"the application changed: {before}, then {after}")
    if failures:
        sys.exit("reader ctypes: " + "; ".join(failures))
    print(after[1].decode())


if __name__ == "__main__":
    main()
