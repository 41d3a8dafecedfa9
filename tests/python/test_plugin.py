"""The pytest plugin: the f28sim fixture's verdict at teardown, the device fixtures and
their option. Each case runs pytest on a small test file (pytester)."""
import os

import pytest

pytest_plugins = ["pytester"]

from conftest import PASSWORD  # noqa: E402


@pytest.fixture
def run(pytester, request):
    sim = request.config.getoption("--f28sim") or os.environ.get("F28SIM")
    if not sim:
        pytest.skip("no f28sim")

    def run(source, *args):
        pytester.makepyfile(test_station=source)
        return pytester.runpytest_inprocess("-p", "no:f28upgrade", "-p", "f28upgrade.pytest_plugin", "--f28sim", sim, *args)
    return run


UPGRADE = '''
import f28upgrade

def test_upgrade(f28sim, f28_image):
    image = f28_image(password="%s")
    other = f28_image(records=3, password="%s")
    sim = f28sim("--start-in-loader", "--password", "%s", "--completion-delay", "200", verify=image)
    with f28upgrade.Session(sim.port) as s:
        s.upgrade({which})
''' % (PASSWORD, PASSWORD, PASSWORD)


def test_a_flash_that_holds_the_image_passes_at_teardown(run):
    result = run(UPGRADE.format(which="image"))
    result.assert_outcomes(passed=1)


def test_a_flash_that_does_not_hold_the_image_errors_at_teardown(run):
    result = run(UPGRADE.format(which="other"))
    result.assert_outcomes(passed=1, errors=1)
    result.stdout.fnmatch_lines(["*f28sim on /dev/*: the flash does not hold *image1.img (exit 1):*",
                                 "*VERIFY FAILED*"])


DEVICE = '''
def test_device(f28_device, f28_port):
    assert f28_device.port == f28_port and f28_device.is_open
    assert f28_device.probe() is True
'''


def test_the_device_fixtures_skip_without_a_port_and_use_the_one_given(run, f28sim):
    run(DEVICE).assert_outcomes(skipped=1)
    sim = f28sim("--start-in-loader")
    run(DEVICE, "--f28-port", sim.port, "--f28-baud", "115200").assert_outcomes(passed=1)


def test_the_simulator_fixture_says_when_f28sim_is_missing(pytester, tmp_path):
    pytester.makepyfile(test_station="def test_sim(f28sim):\n    f28sim()\n")
    result = pytester.runpytest_inprocess("-p", "no:f28upgrade", "-p", "f28upgrade.pytest_plugin", "--f28sim", str(tmp_path / "none"))
    result.assert_outcomes(errors=0, failed=1)
    result.stdout.fnmatch_lines(["*no f28sim program at*"])
