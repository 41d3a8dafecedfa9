"""The fleet example (examples/fleet): the playbook on two stations of this machine
(ansible_connection=local), each its own f28sim gang of two devices."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import OTHER_PASSWORD, PASSWORD

pytestmark = pytest.mark.skipif(shutil.which("ansible-playbook") is None, reason="no ansible-playbook (ansible-core)")


def run_playbook(source_dir, tmp_path, stations, tool, image):
    """stations: name -> its ports, or its host variables."""
    hosts = {}
    for name, ports in stations.items():
        host = ports if isinstance(ports, dict) else {"f28_ports": ports}
        hosts[name] = dict({"f28_report_dir": str(tmp_path / ("kept-" + name))}, **host)
    inventory = {"stations": {"hosts": hosts, "vars": {
        "ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
        "f28upgrade": tool, "f28_image": image}}}
    (tmp_path / "inventory.yml").write_text(json.dumps(inventory))
    env = dict(os.environ, ANSIBLE_CONFIG=os.path.join(source_dir, "examples", "fleet", "ansible.cfg"),
               ANSIBLE_LOCAL_TEMP=str(tmp_path / "ansible-tmp"), ANSIBLE_REMOTE_TEMP=str(tmp_path / "ansible-tmp"),
               ANSIBLE_NOCOLOR="1", ANSIBLE_FORCE_COLOR="0", HOME=str(tmp_path))
    reports = tmp_path / "reports"
    done = subprocess.run(["ansible-playbook", "-i", str(tmp_path / "inventory.yml"),
                           os.path.join(source_dir, "examples", "fleet", "upgrade.yml"),
                           "-e", "f28_fleet_reports=%s" % reports],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env, timeout=240)
    table = (reports / "fleet-table.txt").read_text().splitlines() if (reports / "fleet-table.txt").exists() else []
    return done, reports, table


def rows(table):
    """station, port, result, exit, class of each device row."""
    return [line.split()[:5] for line in table[1:-1]]


def test_two_stations_upgrade_their_gangs_and_one_table_lists_every_device(tmp_path, f28sim, image, tool,
                                                                          source_dir):
    # Station 1's devices run their loader and hold another password, which its password
    # map gives; station 2's run their application (woken first) and get the image copied
    # from the controller.
    one = f28sim("--start-in-loader", "--password", OTHER_PASSWORD, "--completion-delay", "200", verify=image,
                 count=2)
    two = f28sim("--password", PASSWORD, "--completion-delay", "200", verify=image, count=2)
    password_map = tmp_path / "bench1.txt"
    password_map.write_text("".join("%s %s\n" % (port, OTHER_PASSWORD) for port in one.ports))
    station2_image = tmp_path / "station2" / "fw.img"
    station2_image.parent.mkdir()
    done, reports, table = run_playbook(source_dir, tmp_path, {
        "station1": {"f28_ports": one.ports, "f28_password_map": str(password_map)},
        "station2": {"f28_ports": two.ports, "f28_image_source": image, "f28_image": str(station2_image)},
    }, tool, image)
    assert done.returncode == 0, done.stdout + done.stderr
    assert table[0].split() == ["station", "port", "result", "exit", "class", "lines", "seconds", "explanation"]
    assert rows(table) == [["station1", p, "ok", "0", "ok"] for p in one.ports] + \
                          [["station2", p, "ok", "0", "ok"] for p in two.ports]
    assert table[-1] == "4 devices on 2 stations: 4 succeeded, 0 failed"
    # The table is printed by the play too, and each station's report was fetched whole.
    for line in table:
        assert json.dumps(line) in done.stdout
    for name, sim in (("station1", one), ("station2", two)):
        report = json.loads((reports / (name + ".json")).read_text())
        assert (report["command"], report["exit"], [p["port"] for p in report["ports"]]) == ("upgrade", 0, sim.ports)
        assert {p["password_source"] for p in report["ports"]} == {"map" if name == "station1" else "image"}
        assert len(list((tmp_path / ("kept-" + name)).glob("upgrade-%s-*.json" % name))) == 1
    assert station2_image.read_bytes() == open(image, "rb").read()
    assert OTHER_PASSWORD not in done.stdout + done.stderr
    # f28sim's verdict on every flash: at the fixture's teardown.


def test_a_failed_device_and_a_station_without_its_tool_are_rows_and_fail_the_play(tmp_path, f28sim, image, tool,
                                                                                  source_dir):
    # Station 1: the second device refuses the unlock. Station 2: its tool is missing.
    one = f28sim("--start-in-loader", "--password", PASSWORD, "--refuse-unlock", "--faults-on", "2", count=2)
    missing = {"f28_ports": ["/dev/null"], "f28upgrade": str(tmp_path / "no-such-tool")}
    done, reports, table = run_playbook(source_dir, tmp_path, {"station1": one.ports, "station2": missing},
                                        tool, image)
    assert done.returncode != 0, done.stdout
    assert rows(table) == [["station1", one.ports[0], "ok", "0", "ok"],
                           ["station1", one.ports[1], "failed", "6", "unlock"],
                           ["station2", "-", "no", "report", "2"]]
    assert "No such file or directory" in table[3]
    assert table[-1] == "2 devices on 2 stations: 1 succeeded, 1 failed, 1 station without a report"
    assert not (reports / "station2.json").exists()
