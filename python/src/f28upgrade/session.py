"""A session: one serial port, held open for as many steps as the host needs."""
from __future__ import annotations

import ctypes
import os
import queue
import sys
import threading
import weakref
from typing import Any, Callable, Generic, Iterator, List, NamedTuple, Optional, TypeVar, Union

from . import _library
from ._library import EVENT_FN, MESSAGE_FN, SessionInfoRecord, library
from .results import ERRORS, Event, Phase, Result, SessionInfo, Step, UnknownResultError, F28UpgradeError, _enum

#: The bit rates of the library's baud indexes (index 0 is 300 bit/s, 10 is 115200).
BAUD_RATES = (300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200)

#: An image: its bytes (``bytes``, ``bytearray``, ``memoryview``), or the path of its file.
ImageSource = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]"]
EventHandler = Callable[[Event], None]
MessageHandler = Callable[[str], None]
T = TypeVar("T")

#: The library's messages are GBK bytes (the legacy exports print them so).
MESSAGE_ENCODING = "gbk"


class Version(NamedTuple):
    """The three digits the device's application reports (each 0-255)."""
    major: int
    minor: int
    patch: int

    def __str__(self) -> str:
        return "%d.%d.%d" % self

    @classmethod
    def parse(cls, text: str) -> "Version":
        """``"2.3.4"`` -> ``Version(2, 3, 4)``."""
        parts = text.strip().split(".")
        if len(parts) != 3 or not all(p.isdigit() for p in parts):
            raise ValueError("a version is three numbers with dots between: %r" % text)
        return cls(*(int(p) for p in parts))


def _c_text(value: str, what: str) -> bytes:
    """A text for the library's char* (the system's code page on Windows)."""
    if "\0" in value:
        raise ValueError("%s holds a NUL character" % what)
    if sys.platform == "win32":
        return value.encode("mbcs")
    return os.fsencode(value)


def result_name(result: int) -> str:
    """``f28up_result_name``: ``"F28UP_RESULT_LINE"``."""
    return library().f28up_result_name(result).decode("ascii", "replace")


def result_text(result: int) -> str:
    """``f28up_result_text``: the library's one-line explanation of a result."""
    return library().f28up_result_text(result).decode(MESSAGE_ENCODING, "replace")


def library_version() -> str:
    """The loaded library's version, ``"1.3.0"``."""
    return library().f28up_version().decode("ascii", "replace")


class Session:
    """One serial port of one device, for the whole upgrade or any of its steps.

    ``port`` is the system's name (``"/dev/ttyUSB0"``, ``"COM3"``), ``baud`` a bit rate of
    :data:`BAUD_RATES`. The port opens with :meth:`open` (or ``with Session(...) as s:``,
    which opens it and releases the session at the end) and stays open, for exclusive use,
    until :meth:`close`. :meth:`upgrade` opens it itself when it is closed.

    Every step returns on success and raises a :class:`F28UpgradeError` subclass, one per
    result, on failure. Events go to ``on_event`` and to :meth:`iter_events`; the library's
    messages (decoded from GBK) to ``on_message`` and into :attr:`messages`.

    Calls of one session are one at a time (a second thread waits for the first call to
    end); :meth:`stop` is the exception and works from any thread. Sessions on different
    ports run side by side on threads of their own: the library's calls release the GIL.

    An exception raised by ``on_event`` or ``on_message`` stops the running call (at its
    next safe point) and is raised again from it."""

    def __init__(self, port: Union[str, "os.PathLike[str]"], baud: int = 115200, *,
                 on_event: Optional[EventHandler] = None, on_message: Optional[MessageHandler] = None,
                 check_before_start: bool = True):
        if baud not in BAUD_RATES:
            raise ValueError("baud must be one of %s, not %r" % (", ".join(map(str, BAUD_RATES)), baud))
        self._lib = library()
        self.port: str = os.fspath(port)
        self.baud: int = baud
        self.on_event: Optional[EventHandler] = on_event
        self.on_message: Optional[MessageHandler] = on_message
        #: The library's messages during the last call, decoded, one entry per message.
        self.messages: List[str] = []
        self._lock = threading.RLock()
        self._listeners: List[EventHandler] = []
        self._callback_error: Optional[BaseException] = None
        self._stop_requested_here = False
        self._calling_thread: Optional[int] = None
        handle = self._lib.f28up_session_new(_c_text(self.port, "the port name"), BAUD_RATES.index(baud))
        if not handle:
            raise MemoryError("f28up_session_new gave no session")
        self._handle: Optional[int] = handle

        # The handlers hold the session weakly, so that a session nobody holds is freed.
        ref = weakref.ref(self)

        def message(text, length, user):
            s = ref()
            if s is not None:
                s._message(ctypes.string_at(text, length) if length else b"")

        def event(record, user):
            s = ref()
            if s is not None:
                s._event(record.contents)

        self._message_fn = MESSAGE_FN(message)
        self._event_fn = EVENT_FN(event)
        self._lib.f28up_session_set_message_handler(handle, self._message_fn, None)
        self._lib.f28up_session_set_event_handler(handle, self._event_fn, None)
        self.check_before_start = check_before_start

    # ---- life -----------------------------------------------------------------------

    def __enter__(self) -> "Session":
        try:
            self.open()
        except BaseException:
            self.release()
            raise
        return self

    def __exit__(self, *exc: Any) -> None:
        self.release()

    def __del__(self) -> None:
        try:
            self.release()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "released" if self._handle is None else ("open" if self.is_open else "closed")
        return "<f28upgrade.Session %s at %d bit/s, %s>" % (self.port, self.baud, state)

    def release(self) -> None:
        """Closes the port and frees the session (waits for a running call to end). The
        session cannot be used afterwards. Called by ``with`` at its end; again is harmless."""
        self._not_in_handler("released")
        with self._lock:
            handle, self._handle = self._handle, None
            if handle:
                self._lib.f28up_session_free(handle)

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("the session for %s has been released" % self.port)
        return self._handle

    # ---- the port -------------------------------------------------------------------

    def open(self) -> None:
        """Opens the port for exclusive use (open already: nothing happens). Raises
        :class:`OpenError`, whose ``info.open_error`` and ``info.open_error_text`` say why."""
        self._call("open", self._lib.f28up_session_open)

    def close(self) -> None:
        """Closes the port; the session stays usable (:meth:`open` again)."""
        self._not_in_handler("closed")
        with self._lock:
            self._lib.f28up_session_close(self._live())

    @property
    def is_open(self) -> bool:
        """Whether the session holds its port open."""
        return self._handle is not None and bool(self._lib.f28up_session_is_open(self._handle))

    @property
    def check_before_start(self) -> bool:
        """Whether the stream is checked before the start-update frame (on by default)."""
        return self._check_before_start

    @check_before_start.setter
    def check_before_start(self, on: bool) -> None:
        with self._lock:
            self._lib.f28up_session_set_check_before_start(self._live(), 1 if on else 0)
            self._check_before_start = bool(on)

    # ---- stopping -------------------------------------------------------------------

    def stop(self) -> None:
        """Asks the running call to stop at its next safe point (a wait at its next look,
        a stream between two lines); it raises :class:`StoppedError`. From any thread (a
        signal handler too), at once. The stop stays: every later call raises
        :class:`StoppedError` at once until :meth:`clear_stop`."""
        handle = self._handle
        if handle:
            self._lib.f28up_session_request_stop(handle)

    def clear_stop(self) -> None:
        """Forgets a stop, so that the session's calls run again."""
        handle = self._handle
        if handle:
            self._lib.f28up_session_clear_stop(handle)

    # ---- images ---------------------------------------------------------------------

    def load_image(self, image: ImageSource) -> None:
        """Reads an image into the session (its program lines and its password) for
        :meth:`unlock` and :meth:`stream`: bytes are the image file's contents, a ``str`` or
        path-like names the file. Raises :class:`ImageError`, :class:`NoDataError`."""
        if isinstance(image, (bytes, bytearray, memoryview)):
            data = _image_buffer(image)
            self._call("load image", self._lib.f28up_session_load_image, data, len(data))
        else:
            self._call("load image", self._lib.f28up_session_load_image_file,
                       _c_text(os.fspath(image), "the image path"))

    # ---- steps on the open port -----------------------------------------------------

    def probe(self, wait_ms: int = 150) -> bool:
        """Whether the upgrade loader answers a test frame within ``wait_ms`` (False: no
        answer, the device runs its application or nothing listens)."""
        rc = self._call("probe", self._lib.f28up_session_probe, int(wait_ms), ok=(Result.OK, Result.ACK))
        return rc == Result.OK

    def wake(self) -> None:
        """Stops sampling and switches the application to the upgrade loader.
        Raises :class:`StopSamplingError`, :class:`EnterUpgradeError`."""
        self._call("wake", self._lib.f28up_session_wake)

    def read_version(self) -> Version:
        """The version the device's application reports. Raises :class:`VersionError`."""
        digits = (ctypes.c_int * 3)()
        self._call("read version", self._lib.f28up_session_read_version, digits)
        return Version(*digits)

    def test(self) -> None:
        """The loader's test command with its full wait. Raises :class:`AckError`."""
        self._call("test", self._lib.f28up_session_test)

    def unlock(self, password: Optional[str] = None) -> None:
        """Unlocks the code security module: ``password`` is 32 hexadecimal characters, or
        None (or 15 characters or fewer) for the loaded image's password line.
        Raises :class:`UnlockError`, :class:`PasswordLengthError`."""
        self._call("unlock", self._lib.f28up_session_unlock, _password(password))

    def erase(self, sector: int = 15) -> None:
        """Erases a flash sector (0-7), or with 15 the back sectors. Raises :class:`AckError`."""
        self._call("erase", self._lib.f28up_session_erase, int(sector))

    def stream(self) -> SessionInfo:
        """Programs every data record of the loaded image, line by line. Raises
        :class:`LineError`, :class:`NoImageError`."""
        self._call("stream", self._lib.f28up_session_stream)
        return self.info

    def start(self) -> None:
        """The start-update command and the wait for the loader's completion report
        (about two minutes at most). Raises :class:`AckError`."""
        self._call("start", self._lib.f28up_session_start)

    def upgrade(self, image: ImageSource, password: Optional[str] = None) -> SessionInfo:
        """The whole upgrade: probe, wake when the loader did not answer, unlock, erase,
        stream, start. ``image`` as for :meth:`load_image`; ``password`` as for
        :meth:`unlock`. Opens the port when it is closed (and leaves it as it was).
        Returns the record of the call (lines, resends)."""
        pw = _password(password)
        if isinstance(image, (bytes, bytearray, memoryview)):
            data = _image_buffer(image)
            self._call("upgrade", self._lib.f28up_session_upgrade, pw, data, len(data))
        else:
            self._call("upgrade", self._lib.f28up_session_upgrade_file, pw,
                       _c_text(os.fspath(image), "the image path"))
        return self.info

    # ---- what the last call left ----------------------------------------------------

    @property
    def info(self) -> SessionInfo:
        """The record of the session's last call (waits for a call running on another thread)."""
        record = SessionInfoRecord()
        with self._lock:
            self._lib.f28up_session_get_info(self._live(), ctypes.byref(record))
        return SessionInfo(
            result=_enum(Result, record.result),
            phase=_enum(Phase, record.phase),
            ack=(record.ack_command, record.ack_status) if record.has_ack else None,
            port_lost=bool(record.port_lost),
            open_error=record.open_error,
            open_error_text=record.open_error_text.decode(MESSAGE_ENCODING, "replace"),
            bytes_heard=record.bytes_heard,
            version=tuple(record.version) if record.has_version else None,  # type: ignore[arg-type]
            lines_done=record.lines_done,
            lines_total=record.lines_total,
            resends=record.resends,
        )

    # ---- events as an iterator ------------------------------------------------------

    def iter_events(self, call: Callable[..., T], *args: Any, **kwargs: Any) -> "EventStream[T]":
        """Runs ``call`` (a method of this session, such as ``session.upgrade``) on a thread
        of its own and yields its events as they come::

            with session.iter_events(session.upgrade, "fw.img") as events:
                for event in events:
                    print(event.phase, event.lines_done)
            print(events.result.lines_done)

        When the call fails, the iteration raises its exception after the last event.
        Leaving the loop early (``break``, an exception) and closing the stream (``with``,
        :meth:`EventStream.close`) stops the call and waits for it."""
        return EventStream(self, call, args, kwargs)

    # ---- inside -------------------------------------------------------------------

    def _call(self, what: str, fn: Callable[..., int], *args: Any, ok: tuple = (Result.OK,)) -> int:
        with self._lock:
            handle = self._live()
            if self._calling_thread == threading.get_ident():
                # From inside one of this session's handlers: the library refuses the call
                # (IN_CALLBACK); the running call's messages and state stay as they are.
                rc = fn(handle, *args)
                if rc not in ok:
                    raise ERRORS.get(rc, UnknownResultError)(rc, result_name(rc), result_text(rc), port=self.port,
                                                             call=what)
                return rc
            self.messages = []
            self._callback_error = None
            self._stop_requested_here = False
            self._calling_thread = threading.get_ident()
            try:
                rc = fn(handle, *args)
            finally:
                self._calling_thread = None
            error, self._callback_error = self._callback_error, None
            if self._stop_requested_here:
                # The stop asked for by a failing handler is this call's, not the next one's.
                self._lib.f28up_session_clear_stop(handle)
                self._stop_requested_here = False
            if error is not None:
                raise error
            if rc not in ok:
                raise self._error(rc, what)
            return rc

    def _not_in_handler(self, what: str) -> None:
        if self._calling_thread == threading.get_ident():
            raise RuntimeError("a session cannot be %s from inside its own handlers" % what)

    def _error(self, rc: int, what: str) -> F28UpgradeError:
        try:
            info: Optional[SessionInfo] = self.info
        except Exception:
            info = None
        cls = ERRORS.get(rc, UnknownResultError)
        return cls(rc, result_name(rc), result_text(rc), port=self.port, call=what, info=info,
                   messages=self.messages)

    def _handler_failed(self, error: BaseException) -> None:
        if self._callback_error is None:
            self._callback_error = error
        if self._handle and not self._stop_requested_here:
            self._stop_requested_here = True
            self._lib.f28up_session_request_stop(self._handle)

    def _message(self, raw: bytes) -> None:
        text = raw.decode(MESSAGE_ENCODING, "replace")
        self.messages.append(text)
        if self.on_message is not None:
            try:
                self.on_message(text)
            except BaseException as e:  # noqa: B036 - raised again from the call
                self._handler_failed(e)

    def _event(self, record: _library.SessionEventRecord) -> None:
        event = Event(port=self.port, phase=_enum(Phase, record.phase), step=_enum(Step, record.step),
                      lines_done=record.lines_done, lines_total=record.lines_total,
                      result=_enum(Result, record.result), line=record.line, attempt=record.attempt)
        handlers = list(self._listeners)
        if self.on_event is not None:
            handlers.append(self.on_event)
        for handler in handlers:
            try:
                handler(event)
            except BaseException as e:  # noqa: B036 - raised again from the call
                self._handler_failed(e)


def _password(password: Optional[str]) -> Optional[bytes]:
    if password is None:
        return None
    if not isinstance(password, str):
        raise TypeError("the password is a text of hexadecimal digits")
    if "\0" in password or not password.isascii():
        raise ValueError("the password is a text of hexadecimal digits")
    return password.encode("ascii")


def _image_buffer(image: Union[bytes, bytearray, memoryview]) -> ctypes.Array:
    data = bytes(image)
    return (ctypes.c_ubyte * len(data)).from_buffer_copy(data) if data else (ctypes.c_ubyte * 1)()


_DONE = object()


class EventStream(Generic[T]):
    """The events of one call run on a thread of its own (:meth:`Session.iter_events`).
    After the last event, :attr:`result` holds what the call returned; a failure is raised
    from the iteration instead."""

    def __init__(self, session: Session, call: Callable[..., T], args: tuple, kwargs: dict):
        self.session = session
        self.result: Optional[T] = None
        self._queue: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self._error: Optional[BaseException] = None
        self._finished = False
        self._thread = threading.Thread(target=self._run, args=(call, args, kwargs), daemon=True,
                                        name="f28upgrade %s" % session.port)
        self._thread.start()

    def _run(self, call: Callable[..., T], args: tuple, kwargs: dict) -> None:
        session = self.session
        try:
            # Listening only while this call holds the session: no other call's events.
            with session._lock:
                session._listeners.append(self._queue.put)
                try:
                    self.result = call(*args, **kwargs)
                finally:
                    session._listeners.remove(self._queue.put)
        except BaseException as e:  # noqa: B036 - handed to the iterating thread
            self._error = e
        finally:
            self._queue.put(_DONE)

    def __iter__(self) -> Iterator[Event]:
        return self

    def __next__(self) -> Event:
        if self._finished:
            raise StopIteration
        item = self._queue.get()
        if item is _DONE:
            self._finished = True
            self._thread.join()
            error, self._error = self._error, None
            if error is not None:
                raise error
            raise StopIteration
        return item

    def close(self) -> None:
        """Stops the call if it still runs and waits for its end (its failure is not raised)."""
        stopped = self._thread.is_alive()
        if stopped:
            self.session.stop()
        self._thread.join()
        if stopped:
            # Had the call ended before it took the stop, the stop is not the next call's.
            self.session.clear_stop()
        self._finished = True

    def __enter__(self) -> "EventStream[T]":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
