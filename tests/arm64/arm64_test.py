#!/usr/bin/env python3
"""The aarch64 tool under qemu-user against the simulator of a native build, each
device's flash verified by f28sim: a whole upgrade, a gang of four, and the bit rate
that only termios2 can set (qemu-user has no termios2).

  arm64_test.py --cli PATH --emulator PATH --sim PATH [unittest arguments]

--cli is the aarch64 f28upgrade, --emulator the program that runs it here
(scripts/arm64-run.sh), --sim a native f28sim. The tool's own cases (tests/cli) give
the fixtures: the images, the simulator's processes, the reports.
"""
import argparse
import os
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from cli_test import CONFIG, SECRET_PASSWORD, DeviceBase, Sim, data_records, run_cli, sample_hex  # noqa: E402

EM_AARCH64 = 183


def elf_machine(path):
    with open(path, "rb") as f:
        header = f.read(20)
    assert header[:4] == b"\x7fELF", path + " is no ELF file"
    return int.from_bytes(header[18:20], "little")


class Arm64Base(DeviceBase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if elf_machine(ARM64_TOOL) != EM_AARCH64:
            raise AssertionError(ARM64_TOOL + " is not an aarch64 program")

    def upgrade_image(self):
        self.text = sample_hex(password=SECRET_PASSWORD)
        self.records = data_records(self.text)
        return self.image(text=self.text)


class Arm64UpgradeTests(Arm64Base):
    def test_whole_upgrade_from_the_running_application_is_verified(self):
        img = self.upgrade_image()
        with Sim("--password", SECRET_PASSWORD, "--completion-delay", "200", "--verify", img) as sim:
            r = self.cli(sim, "upgrade", "--image", img)
            j = self.assertOutcome(r, 0, 0)
            n = self.records
            self.assertEqual((j["lines_done"], j["lines_total"], j["progress_calls"]), (n, n, n))
            self.assertTrue(j["progress_in_order"])
            self.assertIn("send appcode success", r.err)
            self.assertNoSecret(r)
            self.assertEqual(sim.stop(), 0, sim.output)
            self.assertIn("VERIFIED", sim.output)

    def test_a_gang_of_four_is_each_verified(self):
        img = self.upgrade_image()
        with Sim("--password", SECRET_PASSWORD, "--completion-delay", "200", "--verify", img, count=4) as sims:
            r = run_cli("-p", ",".join(sims.ports), "upgrade", "--image", img, "--progress", "plain", timeout=240)
            self.assertEqual(r.code, 0, r)
            self.assertEqual(r.out.splitlines()[-1], "4 ports: 4 succeeded, 0 failed (exit 0)", r)
            for port in sims.ports:
                self.assertRegex(r.out, r"(?m)^%s\s+ok\s+%d/%d\s" % (port, self.records, self.records))
            self.assertEqual(sims.stop(), 0, sims.output)
            for n in range(1, 5):
                self.assertIn("f28sim %d: VERIFIED" % n, sims.output)


class Arm64LineSettingsTests(Arm64Base):
    def test_14400_fails_at_the_open_saying_why_and_a_standard_rate_works(self):
        with Sim("--start-in-loader", "--log", self.path("sim.log")) as sim:
            r = self.cli(sim, "-b", "14400", "test")
            if r.code == 0:
                self.skipTest("this qemu-user has termios2: 14400 is set as on a board")
            j = self.assertOutcome(r, 3, -19)
            self.assertIn("termios2", j["explanation"])
            self.assertIn("14400", j["explanation"])
            with open(self.path("sim.log")) as log:
                self.assertNotIn(" in ", log.read(), "the failed open sent something")
            # The same port at a rate of classic termios: the loader answers.
            self.assertOutcome(self.cli(sim, "-b", "57600", "test"), 0, 0)


def main():
    global ARM64_TOOL
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    ARM64_TOOL = os.path.abspath(args.cli)
    if not os.path.exists(args.sim):
        sys.exit("no native f28sim at %s: build the linux preset first (cmake --build --preset linux)" % args.sim)
    # The tool's cases run CONFIG.cli as a program: a script that runs the aarch64 tool
    # under the emulator (exec: signals and the exit status are the tool's).
    folder = tempfile.mkdtemp(prefix="f28arm64-")
    wrapper = os.path.join(folder, "f28upgrade")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec "%s" "%s" "$@"\n' % (os.path.abspath(args.emulator), ARM64_TOOL))
    os.chmod(wrapper, stat.S_IRWXU)
    CONFIG.cli = wrapper
    CONFIG.sim = os.path.abspath(args.sim)
    try:
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
    finally:
        os.remove(wrapper)
        os.rmdir(folder)


ARM64_TOOL = None

if __name__ == "__main__":
    main()
