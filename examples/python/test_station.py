"""An end-of-line upgrade station: program the device, check the version it runs
afterwards, and write a report of the unit, whatever happened (conftest.py: the options)."""
import datetime
import hashlib
import json
import os
import socket
import time

import f28upgrade


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def version_after_restart(session, seconds):
    """The device restarts into its application after the update: ask until it answers."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return session.read_version()
        except f28upgrade.VersionError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.5)


def write_report(path, report):
    """Written whole or not at all: a reader never sees half a report."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    temporary = path + ".part"
    with open(temporary, "w") as f:
        json.dump(report, f, indent=2)
        f.write("\n")
    os.replace(temporary, path)


def test_upgrade_and_version(station):
    with open(station.image, "rb") as f:
        image = f.read()
    report = {
        "station": socket.gethostname(), "port": station.port, "baud": station.baud,
        "image": os.path.basename(station.image), "image_sha256": hashlib.sha256(image).hexdigest(),
        "expected_version": station.version, "library_version": f28upgrade.library_version(),
        "started": utc_now(), "phases": [],
    }

    def on_event(event):
        # One entry per phase that ended: what the device went through, for the record.
        if event.step == f28upgrade.Step.ENDS:
            report["phases"].append({"phase": getattr(event.phase, "name", event.phase).lower(),
                                     "result": int(event.result)})

    try:
        with f28upgrade.Session(station.port, station.baud, on_event=on_event) as session:
            info = session.upgrade(image, station.password)
            report.update(lines_done=info.lines_done, lines_total=info.lines_total, lines_resent=info.resends)
            version = version_after_restart(session, station.restart_seconds)
            report["version"] = str(version)
        report["result"] = "ok" if str(version) == station.version else "wrong version"
    except f28upgrade.F28UpgradeError as e:
        # The library's diagnosis and its messages, for whoever looks at the unit next.
        report.update(result="failed", code=int(e.result), error=e.name, explanation=str(e),
                      messages=[m.rstrip("\r\n") for m in e.messages if m.strip()])
        if e.info is not None:
            report.update(lines_done=e.info.lines_done, lines_total=e.info.lines_total, port_lost=e.info.port_lost)
        raise
    finally:
        report["ended"] = utc_now()
        write_report(station.report, report)
    assert report["result"] == "ok", "the device runs %s, not %s" % (report["version"], station.version)
