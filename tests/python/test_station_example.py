"""The example station (examples/python): run as its users run it, by pytest, against a
simulated device; its report read back."""
import json
import os
import subprocess
import sys

from conftest import PASSWORD


def run_station(source_dir, tmp_path, *args):
    report = tmp_path / "reports" / "unit.json"
    # The station's folder first: pytest reads the options of its conftest.py from there.
    done = subprocess.run([sys.executable, "-m", "pytest", os.path.join(source_dir, "examples", "python"), "-q",
                           "-p", "no:cacheprovider", "-p", "no:f28upgrade", "-p", "f28upgrade.pytest_plugin",
                           "--basetemp", str(tmp_path / "station-tmp"), "--station-report", str(report), *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    return done, json.loads(report.read_text()) if report.exists() else None


def test_the_station_upgrades_checks_the_version_and_reports(source_dir, tmp_path, request):
    done, report = run_station(source_dir, tmp_path, "--f28sim", request.config.getoption("--f28sim"),
                               "--station-version", "4.5.6")
    assert done.returncode == 0, done.stdout + done.stderr
    assert (report["result"], report["version"], report["expected_version"]) == ("ok", "4.5.6", "4.5.6")
    assert report["lines_done"] == report["lines_total"] == 66
    names = [p["phase"] for p in report["phases"]]
    assert names[names.index("unlock"):names.index("completion") + 1] == ["unlock", "erase", "stream", "start",
                                                                           "completion"]
    assert len(report["image_sha256"]) == 64


def test_a_device_that_refuses_fails_the_station_and_the_report_says_why(source_dir, tmp_path, f28sim, image):
    sim = f28sim("--start-in-loader", "--password", PASSWORD, "--refuse-unlock")
    done, report = run_station(source_dir, tmp_path, "--f28-port", sim.port, "--station-image", image)
    assert done.returncode == 1, done.stdout + done.stderr
    assert (report["result"], report["error"], report["port"]) == ("failed", "F28UP_RESULT_UNLOCK", sim.port)
    assert "status 0xE2" in report["explanation"]
    assert "unlock fail" in report["messages"]
    assert "version" not in report
