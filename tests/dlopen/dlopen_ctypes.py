"""Loads the built libkosched.so with Python's ctypes (dlopen underneath, no
preload), registers an application and reads it back, on the main thread and
on a new thread, in a store of its own in a new temporary directory.

Usage: python3 dlopen_ctypes.py PATH-OF-LIBKOSCHED.SO"""
import ctypes
import os
import shutil
import sys
import tempfile
import threading


class AppParams(ctypes.Structure):
    _fields_ = [("cbSize", ctypes.c_uint32)] + [
        (name, ctypes.c_char_p)
        for name in ("AppIcon", "AppName", "BasePath", "MainIcon", "MenuInfo", "MenuText", "ToolTip")
    ] + [("Display", ctypes.c_uint32), ("Grouping", ctypes.c_uint32)]


def main():
    directory = tempfile.mkdtemp(prefix="kosched-ctypes-")
    try:
        os.environ["KOSCHED_REGISTRY"] = os.path.join(directory, "registry.db")
        os.environ["KOSCHED_RUNTIME_DIR"] = os.path.join(directory, "run")
        lib = ctypes.CDLL(sys.argv[1])
        for name in ("KoSchedCreateApp", "KoSchedGetAppParams", "KoSchedFreeAppParams"):
            getattr(lib, name).restype = ctypes.c_uint32
        lib.KoSchedCreateApp.argtypes = [ctypes.c_char_p, ctypes.POINTER(AppParams)]
        lib.KoSchedGetAppParams.argtypes = [ctypes.c_char_p, ctypes.POINTER(AppParams)]
        lib.KoSchedFreeAppParams.argtypes = [ctypes.POINTER(AppParams)]

        params = AppParams(cbSize=ctypes.sizeof(AppParams), AppName=b"From ctypes",
                           BasePath=b"/opt/ctypes", Grouping=7)
        status = lib.KoSchedCreateApp(b"CtypesApp", ctypes.byref(params))
        if status != 0:
            sys.exit(f"ctypes: KoSchedCreateApp gave {status}")

        failures = []

        def read_back(where):
            got = AppParams(cbSize=ctypes.sizeof(AppParams))
            status = lib.KoSchedGetAppParams(b"CtypesApp", ctypes.byref(got))
            seen = (status, got.AppName, got.BasePath, got.Grouping)
            expected = (0, b"From ctypes", b"/opt/ctypes\\", 7)
            if status == 0:
                lib.KoSchedFreeAppParams(ctypes.byref(got))
            if seen != expected:
                failures.append(f"{where}: got {seen}, expected {expected}")

        read_back("main thread")
        thread = threading.Thread(target=read_back, args=("new thread",))
        thread.start()
        thread.join()
        if failures:
            sys.exit("ctypes: " + "; ".join(failures))
        print(f"ctypes: {sys.argv[1]} loads and works")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
