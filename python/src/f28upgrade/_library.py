"""Finding and loading the shared library, and the C declarations of its session calls.

The library is looked for, in this order:

1. the path in the environment variable ``F28UPGRADE_LIBRARY`` (a file: nothing else is
   tried when it is set, so that a station never runs a library other than the one it
   names);
2. next to this package (``libf28upgrade.so.1`` or ``f28upgrade.dll`` in its folder), as a
   wheel or a copied folder may carry it;
3. the system's folders: the soname ``libf28upgrade.so.1`` through the dynamic loader
   (``LD_LIBRARY_PATH``, the loader's cache: the Debian package ``libf28upgrade1``), then
   whatever :func:`ctypes.util.find_library` finds.

On Windows every candidate is loaded by its full path (Python's own rules for DLLs no
longer search ``PATH`` or the current folder): set ``F28UPGRADE_LIBRARY`` to the full path
of ``f28upgrade.dll`` of the same architecture as the Python interpreter (``x86`` for a
32-bit Python, ``x64`` for a 64-bit one), or copy the DLL next to this package.
:func:`ctypes.util.find_library` also looks along ``PATH`` there and gives a full path.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from ctypes import POINTER, c_char, c_char_p, c_int, c_longlong, c_size_t, c_ubyte, c_void_p
from typing import List, Optional, Tuple

ENVIRONMENT_VARIABLE = "F28UPGRADE_LIBRARY"
#: The first library version that has the session calls.
MINIMUM_VERSION = (1, 3)

if sys.platform == "win32":
    _NEAR_NAMES = ("f28upgrade.dll",)
    _SYSTEM_NAMES: Tuple[str, ...] = ()
else:
    _NEAR_NAMES = ("libf28upgrade.so.1", "libf28upgrade.so")
    _SYSTEM_NAMES = ("libf28upgrade.so.1",)


class LibraryNotFoundError(OSError):
    """The shared library could not be found or loaded, or is too old for this package.

    ``tried`` lists every place looked at, each with why it did not do."""

    def __init__(self, message: str, tried: List[Tuple[str, str]]):
        lines = [message]
        lines += ["  %s: %s" % (where, why) for where, why in tried]
        lines.append("Install the library (Debian: apt install libf28upgrade1), or set %s to the "
                     "path of %s." % (ENVIRONMENT_VARIABLE, _NEAR_NAMES[0]))
        super().__init__("\n".join(lines))
        self.tried = tried


# ---- the C declarations ---------------------------------------------------------------

class SessionEventRecord(ctypes.Structure):
    """``f28up_session_event``."""
    _fields_ = [
        ("port", c_char_p),
        ("phase", c_int),
        ("step", c_int),
        ("lines_done", c_int),
        ("lines_total", c_int),
        ("result", c_int),
        ("line", c_int),
        ("attempt", c_int),
    ]


class SessionInfoRecord(ctypes.Structure):
    """``f28up_session_info``: the session's last call."""
    _fields_ = [
        ("result", c_int),
        ("phase", c_int),
        ("has_ack", c_int),
        ("ack_command", c_int),
        ("ack_status", c_int),
        ("port_lost", c_int),
        ("open_error", c_int),
        ("open_error_text", c_char * 128),
        ("bytes_heard", c_longlong),
        ("has_version", c_int),
        ("version", c_int * 3),
        ("lines_done", c_int),
        ("lines_total", c_int),
        ("resends", c_int),
    ]


# cdecl everywhere (CFUNCTYPE, CDLL), on Windows too.
MESSAGE_FN = ctypes.CFUNCTYPE(None, POINTER(c_char), c_size_t, c_void_p)
EVENT_FN = ctypes.CFUNCTYPE(None, POINTER(SessionEventRecord), c_void_p)

_SESSION = c_void_p
_BYTES = POINTER(c_ubyte)
_PROTOTYPES = {
    "f28up_version": (c_char_p, []),
    "f28up_result_name": (c_char_p, [c_int]),
    "f28up_result_text": (c_char_p, [c_int]),
    "f28up_session_new": (_SESSION, [c_char_p, c_int]),
    "f28up_session_free": (None, [_SESSION]),
    "f28up_session_open": (c_int, [_SESSION]),
    "f28up_session_close": (None, [_SESSION]),
    "f28up_session_is_open": (c_int, [_SESSION]),
    "f28up_session_set_message_handler": (None, [_SESSION, MESSAGE_FN, c_void_p]),
    "f28up_session_set_event_handler": (None, [_SESSION, EVENT_FN, c_void_p]),
    "f28up_session_set_check_before_start": (None, [_SESSION, c_int]),
    "f28up_session_request_stop": (None, [_SESSION]),
    "f28up_session_clear_stop": (None, [_SESSION]),
    "f28up_session_load_image": (c_int, [_SESSION, _BYTES, c_size_t]),
    "f28up_session_load_image_file": (c_int, [_SESSION, c_char_p]),
    "f28up_session_probe": (c_int, [_SESSION, c_int]),
    "f28up_session_wake": (c_int, [_SESSION]),
    "f28up_session_read_version": (c_int, [_SESSION, POINTER(c_int)]),
    "f28up_session_test": (c_int, [_SESSION]),
    "f28up_session_unlock": (c_int, [_SESSION, c_char_p]),
    "f28up_session_erase": (c_int, [_SESSION, c_int]),
    "f28up_session_stream": (c_int, [_SESSION]),
    "f28up_session_start": (c_int, [_SESSION]),
    "f28up_session_upgrade": (c_int, [_SESSION, c_char_p, _BYTES, c_size_t]),
    "f28up_session_upgrade_file": (c_int, [_SESSION, c_char_p, c_char_p]),
    "f28up_session_get_info": (c_int, [_SESSION, POINTER(SessionInfoRecord)]),
}


def _declare(lib: ctypes.CDLL) -> Optional[str]:
    """Gives every session call its prototype; the first missing name, or None."""
    for name, (restype, argtypes) in _PROTOTYPES.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            return name
        fn.restype = restype
        fn.argtypes = argtypes
    return None


def _version_of(lib: ctypes.CDLL) -> Tuple[int, ...]:
    text = lib.f28up_version().decode("ascii", "replace")
    try:
        return tuple(int(p) for p in text.split("."))
    except ValueError:
        return ()


def _candidates() -> List[Tuple[str, str]]:
    """(what to load, how it was found) in the order they are tried."""
    here = os.path.dirname(os.path.abspath(__file__))
    found = [(os.path.join(here, name), "next to the package") for name in _NEAR_NAMES]
    found = [(path, how) for path, how in found if os.path.exists(path)]
    found += [(name, "the system's folders") for name in _SYSTEM_NAMES]
    name = ctypes.util.find_library("f28upgrade")
    if name and all(name != path for path, _ in found):
        found.append((name, "ctypes.util.find_library"))
    return found


def _open(path: str, how: str, tried: List[Tuple[str, str]]) -> Optional[ctypes.CDLL]:
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        tried.append(("%s (%s)" % (path, how), str(e) or "did not load"))
        return None
    missing = _declare(lib) if hasattr(lib, "f28up_version") else "f28up_version"
    if missing is not None:
        version = ""
        if hasattr(lib, "f28up_version"):
            lib.f28up_version.restype = c_char_p
            version = " %s" % lib.f28up_version().decode("ascii", "replace")
        tried.append(("%s (%s)" % (path, how), "library%s without %s: the session calls came in %d.%d"
                      % (version, missing, *MINIMUM_VERSION)))
        return None
    version = _version_of(lib)
    if version[:2] < MINIMUM_VERSION:
        tried.append(("%s (%s)" % (path, how), "version %s, older than %d.%d"
                      % (".".join(map(str, version)), *MINIMUM_VERSION)))
        return None
    lib._f28_path = path  # type: ignore[attr-defined]
    return lib


_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded library, loaded at the first call (thread-safe).

    Raises :class:`LibraryNotFoundError` when none of the places holds a usable one."""
    global _library
    with _lock:
        if _library is not None:
            return _library
        tried: List[Tuple[str, str]] = []
        named = os.environ.get(ENVIRONMENT_VARIABLE)
        if named:
            if not os.path.isfile(named):
                raise LibraryNotFoundError("%s names %s, which is no file." % (ENVIRONMENT_VARIABLE, named),
                                           [(named, "no such file")])
            lib = _open(os.path.abspath(named), ENVIRONMENT_VARIABLE, tried)
            if lib is None:
                raise LibraryNotFoundError("The library that %s names cannot be used." % ENVIRONMENT_VARIABLE,
                                           tried)
            _library = lib
            return lib
        for path, how in _candidates():
            lib = _open(path, how, tried)
            if lib is not None:
                _library = lib
                return lib
        if not tried:
            tried.append(("libf28upgrade", "found nowhere"))
        raise LibraryNotFoundError("The f28upgrade library was not found.", tried)


def library_path() -> str:
    """Where the loaded library came from (loads it first)."""
    return library()._f28_path  # type: ignore[attr-defined]
