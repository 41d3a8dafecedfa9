#!/usr/bin/env python3
"""End-to-end tests of f28upgrade on several ports at once, against a set of devices
of one f28sim (--count N), and of its port list.

  gang_test.py --cli PATH [--sim PATH] [--runner wine] [unittest arguments]

Suites: GangUsageTests and PortsTests (no device), GangTests (need --sim),
WineGangTests (the Windows program with --runner, --sim from a native build and a
WINEPREFIX: the devices' ptys linked as COM ports).
"""
import json
import os
import signal
import subprocess
import unittest

import cli_test
from cli_test import (CONFIG, SECRET_PASSWORD, Sim, Workdir, counting_opens, data_records, opens_in, run_cli,
                      run_on_terminal, sample_hex)

OTHER_PASSWORD = "F0E1D2C3B4A5968778695A4B3C2D1E0F"


class GangBase(Workdir):
    def upgrade_image(self):
        self.text = sample_hex(password=SECRET_PASSWORD)
        self.records = data_records(self.text)
        return self.image(text=self.text)

    def report(self, r):
        j = r.json()
        self.assertIn("ports", j, r)
        return j, j["ports"]

    def assertPortOk(self, entry, port, lines=None):
        self.assertEqual((entry["port"], entry["result"], entry["exit"], entry["code"]), (port, "ok", 0, 0), entry)
        self.assertNotIn("ports", entry)
        if lines is not None:
            self.assertEqual((entry["lines_done"], entry["lines_total"], entry["progress_calls"]),
                             (lines, lines, lines))
            self.assertTrue(entry["progress_in_order"])


class GangUsageTests(GangBase):
    """What is refused before any port is touched, and the password map's lines."""

    def test_a_port_named_twice_is_a_usage_error(self):
        a, b = self.path("tty-a"), self.path("tty-b")
        cases = [
            ("twice by -p", ["-p", a, "-p", a, "test"], None),
            ("twice in a list", ["-p", "%s,%s" % (a, a), "version"], None),
            ("in a list and by -p", ["-p", "%s, %s" % (a, b), "-p", b, "upgrade"], None),
            ("twice in $F28UP_PORT", ["unlock"], {"F28UP_PORT": "%s,%s" % (b, b)}),
            ("an empty name", ["-p", "%s,,%s" % (a, b), "erase"], None),
        ]
        for what, args, env in cases:
            with self.subTest(what):
                r = run_cli(*args, "--json", env=env)
                self.assertEqual(r.code, 2, r)
                j = r.json()
                self.assertEqual((j["exit"], j["class"]), (2, "usage"))
                self.assertRegex(j["explanation"], "named twice|empty name")
                self.assertNotIn("ports", j)

    def test_windows_port_names_ignore_case(self):
        if not CONFIG.runner:
            self.skipTest("Windows port names only")
        r = run_cli("-p", "COM5,com5", "test", "--json")
        self.assertEqual(r.code, 2, r)
        self.assertIn("named twice", r.json()["explanation"])

    def test_the_password_map_gives_the_ports_it_names_their_password(self):
        # The ports do not exist: the run fails at each port, after the map was read.
        a, b, c = self.path("tty-a"), self.path("tty-b"), self.path("tty-c")
        pmap = self.write("map.txt", "# bench 1\n\n%s %s\r\n  %s\t%s   # the spare\n" % (a, SECRET_PASSWORD, c,
                                                                                           OTHER_PASSWORD))
        r = run_cli("-p", a, "-p", b, "-p", c, "unlock", "--password-map", pmap, "--json")
        self.assertEqual(r.code, 3, r)
        j, ports = self.report(r)
        self.assertEqual([p["password_source"] for p in ports], ["map", "default", "map"])
        self.assertEqual([p["exit"] for p in ports], [3, 3, 3])
        self.assertNoSecret(r)
        # A port the map leaves out takes the password given once.
        r = run_cli("-p", "%s,%s" % (a, b), "unlock", "--password-map", pmap, "--password", OTHER_PASSWORD, "--json")
        self.assertEqual([p["password_source"] for p in r.json()["ports"]], ["map", "given"])
        self.assertNotIn(OTHER_PASSWORD, r.out + r.err)

    def test_a_malformed_password_map_is_refused_naming_its_line(self):
        a = self.path("tty-a")
        cases = [
            ("a port alone", "# head\n%s\n" % a, "line 2"),
            ("a short password", "%s %s\n" % (a, SECRET_PASSWORD[:-1]), "line 1"),
            ("a third field", "\n\n%s %s spare\n" % (a, SECRET_PASSWORD), "line 3"),
            ("a port named again", "%s %s\n%s %s\n" % (a, SECRET_PASSWORD, a, OTHER_PASSWORD), "line 2"),
        ]
        for what, text, line in cases:
            with self.subTest(what):
                pmap = self.write("bad.txt", text)
                for cmd in (["unlock"], ["upgrade", "--image", self.path("fw.img")]):
                    r = run_cli("-p", a, *cmd, "--password-map", pmap, "--json")
                    self.assertEqual(r.code, 2, r)
                    self.assertIn(line, r.json()["explanation"])
                    self.assertNoSecret(r)
                    self.assertNotIn(OTHER_PASSWORD[:8], r.out + r.err)
        r = run_cli("-p", a, "unlock", "--password-map", self.path("no-such-map.txt"), "--json")
        self.assertEqual(r.code, 10, r)


class PortsTests(unittest.TestCase):
    def test_ports_lists_each_port_with_its_adapter_fields(self):
        r = run_cli("ports", "--json")
        self.assertEqual(r.code, 0, r)
        ports = r.json()["ports"]
        self.assertIsInstance(ports, list)
        for p in ports:
            self.assertEqual(set(p), {"name", "detail", "vid", "pid", "serial", "manufacturer", "description", "by_id"})
            self.assertTrue(p["name"])
        r = run_cli("ports")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len([l for l in r.out.splitlines() if l.strip()]), len(ports))


class GangTests(GangBase):
    """The tool on the devices of one f28sim --count, each verified at the end."""

    @classmethod
    def setUpClass(cls):
        if not CONFIG.sim or not os.path.exists(CONFIG.sim):
            raise unittest.SkipTest("no simulator given")

    def sims(self, count, *extra):
        """Devices in their upgrade loader (waking an application takes seconds)."""
        return Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--completion-delay", "200",
                   "--verify", self.path("fw.img"), *extra, count=count)

    def test_each_device_is_opened_once(self):
        img = self.upgrade_image()
        log = self.path("opens")
        with Sim("--password", SECRET_PASSWORD, "--completion-delay", "200", "--verify", img, count=3) as sims:
            r = run_cli("-p", ",".join(sims.ports), "upgrade", "--image", img, "--json",
                        env=counting_opens(sims.ports, log))
            self.assertEqual(r.code, 0, r)
            self.assertEqual(sims.stop(), 0, sims.output)
        opened = opens_in(log)
        self.assertEqual(sorted(opened), sorted(sims.ports), opened)

    def test_upgrade_on_three_devices(self):
        img = self.upgrade_image()
        log = self.path("sim.log")
        with Sim("--password", SECRET_PASSWORD, "--completion-delay", "200", "--verify", img, "--log", log,
                 count=3) as sims:
            a, b, c = sims.ports
            report = self.path("run.json")
            r = run_cli("-p", a, "-p", "%s,%s" % (b, c), "upgrade", "--image", img, "--json-file", report,
                        "--progress", "plain")
            self.assertEqual(r.code, 0, r)
            self.assertEqual(sims.stop(), 0, sims.output)
            for n in (1, 2, 3):
                self.assertIn("f28sim %d: VERIFIED" % n, sims.output)
                # Each port probed, found the application and woke it, then the loader steps.
                frames = cli_test.sim_frames("%s.%d" % (log, n))
                self.assertEqual(frames[0], "noise(application)", frames)
                self.assertEqual(frames[frames.index("enter-upgrade") + 1:frames.index("unlock") + 1],
                                 ["test", "unlock"])
        with open(report) as f:
            j = json.load(f)
        self.assertEqual((j["result"], j["exit"], j["code"], j["port"]), ("ok", 0, 0, "%s,%s,%s" % (a, b, c)))
        self.assertEqual(j["lines_done"], 3 * self.records)
        self.assertEqual([p["port"] for p in j["ports"]], [a, b, c])
        for entry, port in zip(j["ports"], (a, b, c)):
            self.assertPortOk(entry, port, self.records)
            self.assertEqual(entry["password_source"], "image")
        # The summary: a row per port, and the closing count.
        out = r.out.splitlines()
        self.assertEqual(out[-1], "3 ports: 3 succeeded, 0 failed (exit 0)")
        for port in (a, b, c):
            self.assertRegex(r.out, r"(?m)^%s\s+ok\s+%d/%d\s" % (port, self.records, self.records))
            # The library's messages, each line under its port.
            self.assertIn("%s: send appcode success" % port, r.out)
            # Plain progress lines that name their port.
            self.assertIn("%s: stream %d/%d lines, 100%%" % (port, self.records, self.records), r.err)
            self.assertIn("%s: wake" % port, r.err)  # from the application
            self.assertIn("%s: unlock" % port, r.err)
        table_from = next(k for k, l in enumerate(out) if l.startswith("port "))
        for line in out[:table_from]:
            self.assertTrue(any(line.startswith(p + ": ") for p in (a, b, c)), line)
        self.assertNoSecret(r)

    def test_the_status_lines_of_a_bench_are_whole_one_a_device(self):
        # Eight devices start, switch mode and end at the same moments: each status line
        # comes whole, under one device's name.
        proc = subprocess.Popen([CONFIG.sim, "--count", "8"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        ports = [proc.stdout.readline().decode().strip() for _ in range(8)]
        try:
            for port in ports:
                self.assertEqual(run_cli("-p", port, "enter").code, 0)
        finally:
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=20)
        lines = [l for l in err.decode("latin-1").splitlines() if l]
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, r"^f28sim [1-8]: [^:]*$")
        for n in range(1, 9):
            self.assertIn("f28sim %d: device in application mode" % n, lines)
            self.assertIn("f28sim %d: device now in loader mode" % n, lines)

    def test_one_device_refusing_the_unlock_fails_its_port_alone(self):
        img = self.upgrade_image()
        with self.sims(3, "--refuse-unlock", "--faults-on", "2") as sims:
            a, b, c = sims.ports
            r = run_cli("-p", ",".join(sims.ports), "upgrade", "--image", img, "--json")
            self.assertEqual(sims.stop(), 1, sims.output)  # device 2 holds no image
            self.assertIn("f28sim 1: VERIFIED", sims.output)
            self.assertIn("f28sim 3: VERIFIED", sims.output)
            self.assertIn("f28sim 2: VERIFY FAILED", sims.output)
        self.assertEqual(r.code, 6, r)
        j, ports = self.report(r)
        self.assertEqual((j["result"], j["exit"], j["class"], j["code"]), ("failed", 6, "unlock", -3))
        self.assertIn(b, j["explanation"])
        self.assertPortOk(ports[0], a, self.records)
        self.assertPortOk(ports[2], c, self.records)
        self.assertEqual((ports[1]["exit"], ports[1]["code"], ports[1]["lines_done"]), (6, -3, 0))
        self.assertIn("f28upgrade upgrade %s: failed (-3)" % b, r.err)
        self.assertNotIn("upgrade %s: failed" % a, r.err)

    def test_the_worst_port_gives_the_exit_status(self):
        img = self.upgrade_image()
        missing = self.path("no-such-tty")
        with self.sims(2, "--refuse-unlock", "--faults-on", "2") as sims:
            a, b = sims.ports
            # Port (3) and unlock (6) failures: the unlock is the worse, whatever the order.
            r = run_cli("-p", missing, "-p", a, "-p", b, "upgrade", "--image", img, "--json")
        self.assertEqual(r.code, 6, r)
        j, ports = self.report(r)
        self.assertEqual([p["exit"] for p in ports], [3, 0, 6])
        self.assertEqual((j["exit"], j["class"]), (6, "unlock"))
        self.assertIn("2 of 3 ports failed", j["explanation"])

    def test_progress_rows_on_a_terminal(self):
        img = self.upgrade_image()
        with self.sims(3) as sims:
            code, out, terminal = run_on_terminal("-p", ",".join(sims.ports), "upgrade", "--image", img)
        self.assertEqual(code, 0, terminal)
        self.assertIn("\x1b[3A", terminal)  # back over the three rows to redraw them
        for port in sims.ports:
            # Each row shows its stream (the lines may all be confirmed between two redraws).
            self.assertRegex(terminal, r"\r%s\s+stream\s+\d+/\d+ lines" % port)
            self.assertRegex(terminal, r"\r%s\s+done\s+%d/%d lines" % (port, self.records, self.records))
            self.assertNotIn("%s: stream" % port, terminal)  # no plain lines on a terminal
        self.assertIn("3 ports: 3 succeeded", out)

    def test_steps_on_several_ports(self):
        with Sim("--version", "1.2.3", count=2) as sims:
            r = run_cli("-p", ",".join(sims.ports), "-q", "version", "--json")
            self.assertEqual(r.code, 0, r)
            self.assertEqual([p["version"] for p in r.json()["ports"]], [123, 123])
            # Quiet: the table still shows what was read.
            r = run_cli("-p", ",".join(sims.ports), "-q", "version")
            for port in sims.ports:
                self.assertRegex(r.out, r"(?m)^%s\s+ok\s+-\s+.*version 1\.2\.3$" % port)
            r = run_cli("-p", ",".join(sims.ports), "-q", "stop")
            self.assertEqual(r.code, 0, r)
            self.assertNotIn("ports:", r.out)  # no table: quiet, and every port succeeded
        with Sim("--start-in-loader", "--start-unlocked", "--mute", "--faults-on", "1", count=2) as sims:
            r = run_cli("-p", ",".join(sims.ports), "erase", "--json")
            self.assertEqual(r.code, 7, r)
            self.assertEqual([p["exit"] for p in r.json()["ports"]], [7, 0])
            self.assertEqual(r.json()["sector"], 15)

    def test_lines_slowed_by_usb_adapters_get_one_note_for_the_run(self):
        img = self.image(text=sample_hex(records=120, password=SECRET_PASSWORD))
        with Sim("--start-in-loader", "--start-unlocked", "--baud", "115200", "--usb-latency", "16", count=2) as sims:
            a, b = sims.ports
            r = run_cli("-p", ",".join(sims.ports), "-b", "115200", "flash", img, "--json")
            self.assertEqual(r.code, 0, r)
        # One note after the rows, each port's pace in it, the remedy once.
        self.assertEqual(r.err.count("note: lines "), 1, r)
        self.assertRegex(r.err, r"note: lines go at \d+ a second on %s, \d+ a second on %s, " % (a, b))
        self.assertEqual(r.err.count("latency_timer"), 1)
        self.assertEqual([p["adapter_latency_note"] for p in r.json()["ports"]], [True, True])

    def test_ctrl_c_stops_every_port_and_each_says_where_it_was_left(self):
        text = sample_hex(records=100, password=SECRET_PASSWORD)
        img = self.image(text=text)
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--baud", "19200", count=2) as sims:
            run = cli_test.Running("-p", ",".join(sims.ports), "upgrade", img, "--progress", "plain", "--json")
            self.assertIsNotNone(run.wait_for_line(lambda l: " stream 10/" in l), run.err_lines)
            run.proc.send_signal(signal.SIGINT)
            code, out, err = run.finish()
        self.assertEqual(code, 11, err)
        j = json.loads(out)
        self.assertEqual((j["exit"], j["class"]), (11, "interrupted"))
        for entry, port in zip(j["ports"], sims.ports):
            self.assertEqual((entry["port"], entry["exit"], entry["code"]), (port, 11, -22))
            self.assertIn("f28upgrade upgrade %s: interrupted: the device is in its upgrade loader with %d of %d "
                          "lines programmed" % (port, entry["lines_done"], data_records(text)), err)

    def test_a_device_pulled_mid_stream_is_lost_alone(self):
        # Two devices of their own processes; the first is pulled after ten lines. Its port
        # says it was lost, the other finishes, and the run's status is the lost port's.
        img = self.image(text=sample_hex(records=100, password=SECRET_PASSWORD))
        one = cli_test.Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--baud", "19200")
        try:
            with cli_test.Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--baud", "19200",
                              "--completion-delay", "200", "--verify", img) as two:
                run = cli_test.Running("-p", "%s,%s" % (one.port, two.port), "upgrade", img, "--progress", "plain",
                                       "--json")
                self.assertIsNotNone(run.wait_for_line(lambda l: l.startswith(one.port + ": stream 10/")),
                                     run.err_lines)
                one.stop()
                code, out, err = run.finish()
                self.assertEqual(two.stop(), 0, two.output)
        finally:
            one.stop()
        self.assertEqual(code, 13, err)
        j = json.loads(out)
        self.assertEqual((j["exit"], j["class"], j["port_lost"]), (13, "port-lost", True))
        lost, done = j["ports"]
        self.assertEqual((lost["exit"], lost["class"], lost["port_lost"], lost["phase"]), (13, "port-lost", True, "stream"))
        self.assertEqual((done["exit"], done["port_lost"]), (0, False))
        self.assertIn("f28upgrade upgrade %s: failed (-5): the port %s was lost (unplugged or hung up) during the "
                      "stream" % (one.port, one.port), err)

    def test_each_port_unlocks_with_its_own_password_from_the_map(self):
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD) as one, \
                Sim("--start-in-loader", "--password", OTHER_PASSWORD) as two:
            right = self.write("right.txt", "%s %s\n%s %s\n" % (one.port, SECRET_PASSWORD, two.port, OTHER_PASSWORD))
            swapped = self.write("swapped.txt", "%s %s\n%s %s\n" % (one.port, OTHER_PASSWORD, two.port,
                                                                    SECRET_PASSWORD))
            r = run_cli("-p", one.port, "-p", two.port, "unlock", "--password-map", swapped, "--json")
            self.assertEqual(r.code, 6, r)
            self.assertEqual([p["exit"] for p in r.json()["ports"]], [6, 6])
            r = run_cli("-p", one.port, "-p", two.port, "unlock", "--password-map", right, "--json")
            self.assertEqual(r.code, 0, r)
            self.assertEqual([p["password_source"] for p in r.json()["ports"]], ["map", "map"])
            self.assertNoSecret(r)
            self.assertNotIn(OTHER_PASSWORD[:8], r.out + r.err)


class WineGangTests(GangBase):
    """The Windows program on two COM ports of the Wine prefix, linked to two devices."""

    @classmethod
    def setUpClass(cls):
        prefix = os.environ.get("WINEPREFIX", "")
        if not CONFIG.sim or not os.path.exists(CONFIG.sim):
            raise unittest.SkipTest("no simulator given")
        if not CONFIG.runner or not prefix or not os.path.isdir(os.path.join(prefix, "dosdevices")):
            raise unittest.SkipTest("needs the Windows program, a runner and an initialised WINEPREFIX")
        cls.dosdevices = os.path.join(prefix, "dosdevices")

    def test_upgrade_on_two_com_ports(self):
        img = self.upgrade_image()
        link = os.path.join(self.dosdevices, "com{n}")
        # COM5 and COM6. The completion report must come a poll (100 ms) or more after
        # the start acknowledgement (see cli_test.py's Wine case).
        with Sim("--password", SECRET_PASSWORD, "--completion-delay", "1000", "--verify", img,
                 "--link", link, "--link-from", "4", count=2) as sims:
            self.assertEqual([os.readlink(os.path.join(self.dosdevices, "com%d" % n)) for n in (5, 6)], sims.ports)
            r = run_cli("-p", "COM5", "-p", "COM6", "upgrade", "--image", img, "--json")
            self.assertEqual(r.code, 0, r)
            self.assertEqual(sims.stop(), 0, sims.output)
        j, ports = self.report(r)
        self.assertEqual(j["port"], "COM5,COM6")
        self.assertPortOk(ports[0], "COM5", self.records)
        self.assertPortOk(ports[1], "COM6", self.records)
        self.assertIn("COM6: send appcode success", r.err)  # with --json the messages go to standard error
        self.assertNoSecret(r)
        self.assertFalse(os.path.lexists(os.path.join(self.dosdevices, "com5")))  # the links go with the devices



if __name__ == "__main__":
    cli_test.main()
