"""Python bindings of the f28upgrade library: firmware upgrades of TMS320F28335 field
devices over RS-232, for test stations and host programs.

    import f28upgrade

    with f28upgrade.Session("/dev/ttyUSB0") as s:      # the port stays open meanwhile
        s.upgrade("firmware.img")                    # raises f28upgrade.UnlockError, ...
        print(s.read_version())

Pure Python over the shared library (``libf28upgrade.so.1``, ``f28upgrade.dll``) with
ctypes. Where the library is looked for: :mod:`f28upgrade._library` (the environment
variable ``F28UPGRADE_LIBRARY`` names it outright). Importing this package loads nothing:
the library is loaded by the first session (or :func:`library_version`).

pytest: the plugin :mod:`f28upgrade.pytest_plugin` (loaded by pytest through its entry
point) gives the fixtures ``f28sim`` (the device simulator on pseudo-terminals, its flash
verified at teardown), ``f28_port`` and ``f28_device`` (a real port, ``--f28-port``).
"""
from ._library import ENVIRONMENT_VARIABLE, LibraryNotFoundError, library_path
from .results import (
    AckError,
    BaudError,
    EnterUpgradeError,
    ERRORS,
    Event,
    F28UpgradeError,
    ImageError,
    InCallbackError,
    LineError,
    NoDataError,
    NoImageError,
    NotOpenError,
    NullError,
    OpenError,
    PasswordLengthError,
    Phase,
    PortLostError,
    Result,
    SessionInfo,
    Step,
    StopSamplingError,
    StoppedError,
    UnknownResultError,
    UnlockError,
    VersionError,
)
from .session import BAUD_RATES, EventStream, Session, Version, library_version, result_name, result_text

__version__ = "1.3.0"

__all__ = [
    "AckError", "BAUD_RATES", "BaudError", "ENVIRONMENT_VARIABLE", "ERRORS", "EnterUpgradeError", "Event",
    "EventStream", "F28UpgradeError", "ImageError", "InCallbackError", "LibraryNotFoundError", "LineError",
    "NoDataError", "NoImageError", "NotOpenError", "NullError", "OpenError", "PasswordLengthError", "Phase",
    "PortLostError", "Result", "Session", "SessionInfo", "Step", "StopSamplingError", "StoppedError",
    "UnknownResultError", "UnlockError", "Version", "VersionError", "library_path", "library_version",
    "result_name", "result_text",
]
