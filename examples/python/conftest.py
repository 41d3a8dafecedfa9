"""The station's settings: which device, which image, which version it must run after.

    pytest examples/python --f28-port /dev/ttyUSB0 --station-image fw-2.3.4.img \\
        --station-version 2.3.4 --station-report /var/log/station/unit-0042.json

Without --f28-port the station upgrades a simulated device (f28sim, with a sample image),
so that the station itself can be tried and tested without hardware.
"""

import pytest

# The password line of the demo's sample image (a real image carries its own).
DEMO_PASSWORD = "0123456789ABCDEF0F1E2D3C4B5A6978"


def pytest_addoption(parser):
    group = parser.getgroup("station", "the upgrade station")
    group.addoption("--station-image", metavar="IMAGE", help="the enciphered image to program")
    group.addoption("--station-version", metavar="D0.D1.D2", default="2.3.4",
                    help="the version the device must report after the upgrade (default 2.3.4)")
    group.addoption("--station-password-file", metavar="FILE",
                    help="a file whose first line is the CSM password (default: the image's password line)")
    group.addoption("--station-report", metavar="PATH", default="station-report.json",
                    help="where the station writes its report (JSON; default station-report.json)")
    group.addoption("--station-restart-seconds", type=float, default=10.0,
                    help="how long the device may take to answer again after the update (default 10)")


class Station:
    """What the station works on: the device's port and bit rate, the image, the password
    (None: the image's), the version expected, where the report goes."""

    def __init__(self, port, baud, image, password, version, report, restart_seconds, simulator=None):
        self.port, self.baud, self.image, self.password = port, baud, image, password
        self.version, self.report, self.restart_seconds = version, report, restart_seconds
        self.simulator = simulator


@pytest.fixture
def station(request, f28sim, f28_image):
    option = request.config.getoption
    version = option("--station-version")
    password = None
    if option("--station-password-file"):
        with open(option("--station-password-file")) as f:
            password = f.readline().strip()
    if option("--f28-port"):
        if not option("--station-image"):
            pytest.fail("--station-image: the image to program on the device of --f28-port", pytrace=False)
        return Station(option("--f28-port"), option("--f28-baud"), option("--station-image"), password, version,
                       option("--station-report"), option("--station-restart-seconds"))
    # The demo: a device running its application, which reports the expected version once
    # upgraded; f28sim checks at the end that its flash holds the image.
    image = option("--station-image") or f28_image(records=64, password=DEMO_PASSWORD)
    sim = f28sim("--password", DEMO_PASSWORD, "--completion-delay", "300", "--next-version", version, verify=image)
    return Station(sim.port, 115200, image, password, version, option("--station-report"),
                   option("--station-restart-seconds"), simulator=sim)


def pytest_report_header(config):
    port = config.getoption("--f28-port")
    return "station: %s" % (port if port else "a simulated device (f28sim); give --f28-port for a real one")
