"""The library's results, and one exception class for each failure."""
from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple, Type


class Result(enum.IntEnum):
    """``f28up_result``: what a session call returned."""
    OK = 0
    STOP_SAMPLING = -1
    ENTER_UPGRADE = -2
    UNLOCK = -3
    LINE = -5
    IMAGE = -6
    NULL = -8
    OPEN = -9
    ACK = -10
    VERSION = -11
    PASSWORD_LEN = -13
    BAUD = -20
    IN_CALLBACK = -21
    STOPPED = -22
    NO_DATA = -23
    NOT_OPEN = -24
    PORT_LOST = -25
    NO_IMAGE = -26


class Phase(enum.IntEnum):
    """``F28UP_PHASE_*``: what a call is doing (0: none)."""
    NONE = 0
    TEST = 1
    WAKE = 2
    UNLOCK = 3
    ERASE = 4
    STREAM = 5
    START = 6
    COMPLETION = 7
    PORT_LOST = 8


class Step(enum.IntEnum):
    """``F28UP_STEP_*``: what an event says about its phase."""
    BEGINS = 1
    ENDS = 2
    PROGRESS = 3
    RESEND = 4


def _enum(kind, value: int):
    try:
        return kind(value)
    except ValueError:
        return value


@dataclass(frozen=True)
class SessionInfo:
    """The session's last call (``f28up_session_info``)."""
    result: int
    phase: int
    ack: Optional[Tuple[int, int]]
    """The last acknowledgement that came, (command, status); None when none came."""
    port_lost: bool
    open_error: int
    open_error_text: str
    bytes_heard: int
    version: Optional[Tuple[int, int, int]]
    lines_done: int
    lines_total: int
    resends: int


@dataclass(frozen=True)
class Event:
    """One event of a session's call. ``phase``, ``step`` and ``result`` are enum members
    where the value is known to this package, plain ints otherwise."""
    port: str
    phase: int
    step: int
    lines_done: int = 0
    lines_total: int = 0
    result: int = 0
    line: int = 0
    """:attr:`Step.RESEND`: the program line sent again (from 1); else 0."""
    attempt: int = 0
    """:attr:`Step.RESEND`: its attempt (2 or 3); else 0."""


class F28UpgradeError(Exception):
    """The common base of every failed call: a call of a session returned a result other
    than :attr:`Result.OK`.

    Attributes: ``result`` (the code), ``name`` (``"F28UP_RESULT_UNLOCK"``), ``text`` (the
    library's one-line explanation, ``f28up_result_text``), ``port``, ``call`` (the session
    call that failed), ``info`` (:class:`SessionInfo` of that call, when the library gave
    it), ``messages`` (the library's messages during the call) and ``details`` (what the
    session's record adds to the explanation: the loader's status, why the port did not
    open, a silent line, ...). ``str()`` tells all of it on one line."""

    result_code: Optional[Result] = None

    def __init__(self, result: int, name: str, text: str, *, port: str = "", call: str = "",
                 info: Optional[SessionInfo] = None, messages: Optional[List[str]] = None):
        self.result = result
        self.name = name
        self.text = text
        self.port = port
        self.call = call
        self.info = info
        self.messages = list(messages or [])
        self.details = diagnosis(result, info)
        where = " ".join(p for p in (port, call) if p)
        line = "%s%s (%d): %s" % (where + ": " if where else "", name, result, text)
        if self.details:
            line += "; " + "; ".join(self.details)
        super().__init__(line)

    def __reduce__(self):
        # Whole across processes (multiprocessing, a station's worker pool).
        return (_rebuild, (type(self), self.result, self.name, self.text, self.port, self.call, self.info,
                           self.messages))


def _rebuild(cls, result, name, text, port, call, info, messages):
    return cls(result, name, text, port=port, call=call, info=info, messages=messages)


def diagnosis(result: int, info: Optional[SessionInfo]) -> List[str]:
    """What the session's record of a failed call adds to the result's text."""
    if info is None:
        return []
    out = []
    if info.port_lost and result != Result.PORT_LOST:
        out.append("the port went away")
    if info.open_error and result == Result.OPEN:
        out.append("the system says: %s (%d)" % (info.open_error_text or "no text", info.open_error))
    if info.ack is not None and info.ack[1] != 0x0F:
        out.append("the loader answered command 0x%02X with status 0x%02X" % info.ack)
    if result in (Result.LINE, Result.PORT_LOST, Result.STOPPED) and info.lines_total:
        out.append("%d of %d lines confirmed" % (info.lines_done, info.lines_total))
    if info.resends and result != Result.OK:
        out.append("%d lines sent again" % info.resends)
    if result in (Result.ACK, Result.STOP_SAMPLING, Result.ENTER_UPGRADE, Result.VERSION, Result.UNLOCK) \
            and info.bytes_heard == 0 and info.ack is None:
        out.append("nothing at all came from the device (a silent line: cable, power, port)")
    elif result in (Result.ACK, Result.ENTER_UPGRADE) and info.ack is None and info.bytes_heard > 0:
        out.append("%d bytes came, none an answer (a wrong bit rate?)" % info.bytes_heard)
    return out


class StopSamplingError(F28UpgradeError):
    """F28UP_RESULT_STOP_SAMPLING (-1): the application did not confirm that it stopped sampling."""
    result_code = Result.STOP_SAMPLING


class EnterUpgradeError(F28UpgradeError):
    """F28UP_RESULT_ENTER_UPGRADE (-2): the application did not confirm the switch, or the
    loader stays silent after it."""
    result_code = Result.ENTER_UPGRADE


class UnlockError(F28UpgradeError):
    """F28UP_RESULT_UNLOCK (-3): no password in the image, refused, or no answer."""
    result_code = Result.UNLOCK


class LineError(F28UpgradeError):
    """F28UP_RESULT_LINE (-5): a program line (or a check of the stream) was not confirmed."""
    result_code = Result.LINE


class ImageError(F28UpgradeError):
    """F28UP_RESULT_IMAGE (-6): the image is unusable or not whole."""
    result_code = Result.IMAGE


class NullError(F28UpgradeError):
    """F28UP_RESULT_NULL (-8): a required pointer was NULL (a fault of these bindings)."""
    result_code = Result.NULL


class OpenError(F28UpgradeError):
    """F28UP_RESULT_OPEN (-9): the port did not open; ``info.open_error`` says why."""
    result_code = Result.OPEN


class AckError(F28UpgradeError):
    """F28UP_RESULT_ACK (-10): the loader did not acknowledge, refused, or reported a failed update."""
    result_code = Result.ACK


class VersionError(F28UpgradeError):
    """F28UP_RESULT_VERSION (-11): no version could be read."""
    result_code = Result.VERSION


class PasswordLengthError(F28UpgradeError):
    """F28UP_RESULT_PASSWORD_LEN (-13): the password text has a wrong length."""
    result_code = Result.PASSWORD_LEN


class BaudError(F28UpgradeError):
    """F28UP_RESULT_BAUD (-20): the bit rate is too low for program lines."""
    result_code = Result.BAUD


class InCallbackError(F28UpgradeError):
    """F28UP_RESULT_IN_CALLBACK (-21): called from inside one of this session's handlers."""
    result_code = Result.IN_CALLBACK


class StoppedError(F28UpgradeError):
    """F28UP_RESULT_STOPPED (-22): stopped at the host's request (:meth:`Session.stop`)."""
    result_code = Result.STOPPED


class NoDataError(F28UpgradeError):
    """F28UP_RESULT_NO_DATA (-23): the image programs no data record."""
    result_code = Result.NO_DATA


class NotOpenError(F28UpgradeError):
    """F28UP_RESULT_NOT_OPEN (-24): the session's port is not open."""
    result_code = Result.NOT_OPEN


class PortLostError(F28UpgradeError):
    """F28UP_RESULT_PORT_LOST (-25): the port went away mid-call (unplugged, hung up)."""
    result_code = Result.PORT_LOST


class NoImageError(F28UpgradeError):
    """F28UP_RESULT_NO_IMAGE (-26): a step that needs an image ran before one was loaded."""
    result_code = Result.NO_IMAGE


class UnknownResultError(F28UpgradeError):
    """A result this package does not know (a newer library's)."""


ERRORS: Dict[int, Type[F28UpgradeError]] = {
    cls.result_code: cls for cls in F28UpgradeError.__subclasses__() if cls.result_code is not None
}
