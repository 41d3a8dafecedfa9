"""The device simulator f28sim for tests, and images made for it.

:class:`Simulator` starts ``f28sim`` (the field device's application and upgrade loader on
pseudo-terminals: Linux and other POSIX systems), hands out the ports it prints, and at its
end reads the simulator's verdict on its flash (``--verify IMAGE``). The pytest plugin's
``f28sim`` fixture is built on it; it works as well without pytest::

    with Simulator("--start-in-loader", verify="fw.img") as sim:
        Session(sim.port).upgrade("fw.img")
    assert sim.verified, sim.output
"""
from __future__ import annotations

import os
import select
import shutil
import signal
import subprocess
import time
from typing import Iterable, List, Optional, Union

PathLike = Union[str, "os.PathLike[str]"]
#: The environment variable that names the simulator (else ``f28sim`` on ``PATH``).
SIMULATOR_VARIABLE = "F28SIM"


class SimulatorError(RuntimeError):
    """f28sim was not found, or did not start."""


def find_simulator(explicit: Optional[PathLike] = None) -> str:
    """The simulator to run: ``explicit``, else ``$F28SIM``, else ``f28sim`` on ``PATH``."""
    for candidate in (explicit, os.environ.get(SIMULATOR_VARIABLE)):
        if candidate:
            path = os.fspath(candidate)
            if not os.access(path, os.X_OK):
                raise SimulatorError("no f28sim program at %s" % path)
            return path
    found = shutil.which("f28sim")
    if not found:
        raise SimulatorError("f28sim was not found: install the package f28upgrade, put f28sim on PATH, "
                             "or name it with $%s (pytest: --f28sim PATH)" % SIMULATOR_VARIABLE)
    return found


class Simulator:
    """``f28sim`` with ``options`` (its command-line options, ``"--start-in-loader"``,
    ``"--refuse-unlock"``, ...), ``count`` devices (``--count``), each on a
    pseudo-terminal of its own: :attr:`ports`, in device order (:attr:`port` the first),
    printed within ``start_seconds`` or :class:`SimulatorError`.

    With ``verify`` (an enciphered image; ``plain=True``: plain Intel HEX) f28sim compares
    its flash with the image when it ends, and :attr:`verified` tells whether every
    device's flash holds it."""

    def __init__(self, *options: PathLike, count: int = 1, verify: Optional[PathLike] = None,
                 plain: bool = False, program: Optional[PathLike] = None, start_seconds: float = 10.0):
        self.program = find_simulator(program)
        self.count = count
        self.verify = os.fspath(verify) if verify is not None else None
        args: List[str] = [self.program, "-q"]
        if count != 1:
            args += ["--count", str(count)]
        if self.verify is not None:
            args += ["--verify", self.verify] + (["--plain"] if plain else [])
        args += [os.fspath(o) for o in options]
        self.args = args
        self.output = ""
        self.returncode: Optional[int] = None
        self._early = b""
        # A process group of its own, so that a simulator that does not end when told is
        # ended with all it started (stop).
        self._proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, start_new_session=True)
        self.ports: List[str] = []
        # The ports' lines, read from the descriptor itself (a buffered reader could hold
        # lines that select does not see); what follows them is kept for the output.
        fd = self._proc.stdout.fileno()  # type: ignore[union-attr]
        deadline = time.monotonic() + start_seconds
        received = b""
        while received.count(b"\n") < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
                break
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            received += chunk
        lines = received.split(b"\n")
        self._early = b"\n".join(lines[count:]) if len(lines) > count else b""
        for line in (raw.decode("utf-8", "replace").strip() for raw in lines[:count]):
            if not line.startswith("/"):
                self.stop(timeout=5)
                raise SimulatorError("f28sim did not start (%s): %s" % (" ".join(args),
                                     self.output.strip() or "no port within %g s" % start_seconds))
            self.ports.append(line)
        if len(self.ports) < count:
            self.stop(timeout=5)
            raise SimulatorError("f28sim did not start (%s): %s" % (" ".join(args),
                                 self.output.strip() or "no port within %g s" % start_seconds))

    @property
    def port(self) -> str:
        """The first device's port."""
        return self.ports[0]

    @property
    def running(self) -> bool:
        return self._proc.poll() is None

    def pull(self) -> None:
        """Takes the devices off the line at once, as an adapter pulled out: f28sim is told
        to end and the ports hang up; returns without waiting (:meth:`stop` waits)."""
        if self._proc.poll() is None:
            self._proc.send_signal(signal.SIGTERM)

    def stop(self, timeout: float = 20.0) -> int:
        """Ends f28sim (its verdict is then made) and returns its exit status: 0 after a
        normal end, with ``verify`` only when every flash holds the image. Again: the same."""
        if self.returncode is not None:
            return self.returncode
        self.pull()
        try:
            out, err = self._proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(self._proc.pid, signal.SIGKILL)
            except OSError:
                self._proc.kill()
            out, err = self._proc.communicate()
        self.output = (self._early + out).decode("utf-8", "replace") + err.decode("utf-8", "replace")
        self.returncode = self._proc.returncode
        return self.returncode

    @property
    def verdicts(self) -> List[str]:
        """f28sim's verdict lines (after :meth:`stop`), one a device."""
        return [line for line in self.output.splitlines() if "VERIFIED" in line or "VERIFY FAILED" in line]

    @property
    def verified(self) -> bool:
        """After :meth:`stop` (called here when it was not): every device's flash holds the
        ``verify`` image. False without ``verify``."""
        if self.verify is None:
            return False
        self.stop()
        good = [v for v in self.verdicts if "VERIFIED" in v and "VERIFY FAILED" not in v]
        return self.returncode == 0 and len(good) == self.count

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        return "<f28upgrade.testing.Simulator %s%s>" % (", ".join(self.ports),
                                                        "" if self.running else " (ended)")


# ---- images -------------------------------------------------------------------------

def _record(count: int, address: int, rtype: int, data: Iterable[int]) -> str:
    body = bytes([count, (address >> 8) & 0xFF, address & 0xFF, rtype]) + bytes(data)
    return ":%s%02X\r\n" % (body.hex().upper(), (-sum(body)) & 0xFF)


def sample_firmware(records: int = 12, password: Optional[str] = None) -> str:
    """A small firmware in the loader's Intel HEX form (word addresses, 32-byte records,
    CR LF): ``records`` full records in flash sector A from word 0x338000, a short one,
    and with ``password`` (32 hexadecimal digits) the password record at 0x33FFF8."""
    lines = [_record(2, 0, 4, [0x00, 0x33])]
    for k in range(records):
        lines.append(_record(32, 0x8000 + 16 * k, 0, [(k * 7 + j) & 0xFF for j in range(32)]))
    lines.append(_record(6, 0x8000 + 16 * records, 0, [1, 2, 3, 4, 5, 6]))
    if password is not None:
        lines.append(_record(16, 0xFFF8, 0, bytes.fromhex(password)))
    lines.append(_record(0, 0, 1, []))
    return "".join(lines)


def data_records(text: str) -> int:
    """How many data records an Intel HEX text holds: the lines a stream sends."""
    return sum(1 for line in text.splitlines() if line.startswith(":") and line[7:9] == "00")


def encipher(hex_path: PathLike, image_path: PathLike, simulator: Optional[PathLike] = None) -> str:
    """Enciphers a plain Intel HEX file into an image file with the library's image key,
    by ``f28sim-image encipher`` (beside the simulator, or on ``PATH``). Returns the
    image's path."""
    tool = os.path.join(os.path.dirname(find_simulator(simulator)), "f28sim-image")
    if not os.access(tool, os.X_OK):
        tool = shutil.which("f28sim-image") or ""
    if not tool:
        raise SimulatorError("f28sim-image was not found beside f28sim or on PATH")
    done = subprocess.run([tool, "encipher", os.fspath(hex_path), os.fspath(image_path)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise SimulatorError("f28sim-image encipher failed: %s" % (done.stderr or done.stdout).strip())
    return os.fspath(image_path)
