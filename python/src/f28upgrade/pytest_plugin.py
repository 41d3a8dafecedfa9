"""pytest fixtures for stations that upgrade f28 devices.

Loaded by pytest through the entry point ``pytest11`` of the installed package (or with
``-p f28upgrade.pytest_plugin``). Options:

``--f28-port PORT``  the real device's port for ``f28_port`` and ``f28_device``; the tests
                     that use them are skipped without it
``--f28-baud RATE``  its bit rate (default 115200)
``--f28sim PATH``    the simulator for ``f28sim`` (default ``$F28SIM``, else f28sim on PATH)

Fixtures:

``f28sim``      starts simulators: ``sim = f28sim("--start-in-loader", verify=image,
                count=4)`` gives a :class:`f28upgrade.testing.Simulator` (``sim.port``,
                ``sim.ports``). Every simulator started is ended at teardown, and one
                started with ``verify`` must then hold the image in every device's flash,
                or the test errors with the simulator's verdict.
``f28_image``   makes enciphered images in the test's folder: ``f28_image(records=12,
                password=None)`` gives the path (a :func:`~f28upgrade.testing.sample_firmware`
                enciphered by f28sim-image); ``f28_image.text`` is its plain text.
``f28_port``    the port of ``--f28-port``.
``f28_device``  a :class:`f28upgrade.Session` on that port, open, released at teardown.
"""
from __future__ import annotations

import os
from typing import Any, Iterator, List, Optional

import pytest

from .testing import SimulatorError, Simulator, data_records, encipher, sample_firmware


def pytest_addoption(parser: Any) -> None:
    group = parser.getgroup("f28upgrade", "f28 device upgrades")
    group.addoption("--f28-port", action="store", default=None, metavar="PORT",
                    help="serial port of a real device for the f28_port and f28_device fixtures")
    group.addoption("--f28-baud", action="store", type=int, default=115200, metavar="RATE",
                    help="bit rate of --f28-port (default 115200)")
    group.addoption("--f28sim", action="store", default=None, metavar="PATH",
                    help="the f28sim program for the f28sim fixture (default $F28SIM, or f28sim on PATH)")


class SimulatorFactory:
    """The ``f28sim`` fixture: call it to start a simulator (the arguments of
    :class:`~f28upgrade.testing.Simulator`)."""

    def __init__(self, program: Optional[str]):
        self.program = program
        self.started: List[Simulator] = []

    def __call__(self, *options: Any, **kwargs: Any) -> Simulator:
        kwargs.setdefault("program", self.program)
        try:
            sim = Simulator(*options, **kwargs)
        except SimulatorError as e:
            if "was not found" in str(e):
                pytest.skip(str(e))
            raise
        self.started.append(sim)
        return sim

    def finish(self) -> List[str]:
        """Ends every simulator; the complaints about flashes that do not hold their image."""
        complaints = []
        for sim in self.started:
            sim.stop()
            if sim.verify is not None and not sim.verified:
                lines = sim.output.strip().splitlines()
                shown = [line for line in lines if line not in sim.verdicts][:8] + sim.verdicts
                complaints.append("f28sim on %s: the flash does not hold %s (exit %s):\n%s"
                                  % (", ".join(sim.ports), sim.verify, sim.returncode, "\n".join(shown)))
        return complaints


@pytest.fixture
def f28sim(request: Any) -> Iterator[SimulatorFactory]:
    """Starts f28sim on pseudo-terminals; ends each at teardown and fails the test when a
    simulator started with ``verify`` does not hold the image."""
    factory = SimulatorFactory(request.config.getoption("--f28sim"))
    yield factory
    complaints = factory.finish()
    if complaints:
        pytest.fail("\n".join(complaints), pytrace=False)


class ImageFactory:
    """The ``f28_image`` fixture: makes enciphered sample images in a folder."""

    def __init__(self, folder: str, program: Optional[str]):
        self.folder = folder
        self.program = program
        self.text = ""
        self.records = 0
        self._made = 0

    def __call__(self, records: int = 12, password: Optional[str] = None, name: Optional[str] = None,
                 text: Optional[str] = None) -> str:
        """The path of a new image of ``text`` (default: ``sample_firmware(records, password)``)."""
        self._made += 1
        name = name or "image%d.img" % self._made
        self.text = text if text is not None else sample_firmware(records, password)
        self.records = data_records(self.text)
        hex_path = os.path.join(self.folder, name + ".hex")
        with open(hex_path, "w", newline="") as f:
            f.write(self.text)
        try:
            return encipher(hex_path, os.path.join(self.folder, name), self.program)
        except SimulatorError as e:
            if "was not found" in str(e):
                pytest.skip(str(e))
            raise


@pytest.fixture
def f28_image(request: Any, tmp_path: Any) -> ImageFactory:
    """Makes enciphered sample images in the test's temporary folder."""
    return ImageFactory(str(tmp_path), request.config.getoption("--f28sim"))


@pytest.fixture
def f28_port(request: Any) -> str:
    """The real device's port (``--f28-port``); the test is skipped without it."""
    port = request.config.getoption("--f28-port")
    if not port:
        pytest.skip("no device: give its port with --f28-port")
    return port


@pytest.fixture
def f28_device(request: Any, f28_port: str) -> Iterator[Any]:
    """A :class:`f28upgrade.Session` on ``--f28-port`` at ``--f28-baud``, its port open for
    the test; released at teardown."""
    from .session import Session

    session = Session(f28_port, request.config.getoption("--f28-baud"))
    try:
        session.open()
        yield session
    finally:
        session.release()

