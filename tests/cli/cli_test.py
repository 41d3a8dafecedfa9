#!/usr/bin/env python3
"""End-to-end tests of the f28upgrade tool: image tools on files, device commands
against f28sim on a pseudo-terminal (Linux), --help and image tools under Wine.

  cli_test.py --cli PATH [--sim PATH] [--runner wine] [unittest arguments]

Suites: HelpTests, ImageTests (no device), StepTests and UpgradeTests (need --sim),
WineUpgradeTests (the Windows program with --runner, --sim from a native build and a
WINEPREFIX).
"""
import argparse
import json
import os
try:
    import resource
except ImportError:  # not on Windows
    resource = None
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CONFIG = argparse.Namespace(cli=None, sim=None, runner=None, open_counter=None)

# A CSM password that the tests give the simulator and the tool; it must never show.
SECRET_PASSWORD = "0123456789ABCDEF0F1E2D3C4B5A6978"
OTHER_PASSWORD = "F0E1D2C3B4A5968778695A4B3C2D1E0F"
OTHER_KEY = "Other-Key-16-chr"


# ---- Intel HEX fixtures ----------------------------------------------------------

def record(count, address, rtype, data):
    body = bytes([count, (address >> 8) & 0xFF, address & 0xFF, rtype]) + bytes(data)
    check = (-sum(body)) & 0xFF
    return ":" + body.hex().upper() + "%02X" % check + "\r\n"


def sample_hex(records=12, password=None):
    """Data in sector A (word addresses 0x338000...), the password line at 0x33FFF8."""
    lines = [record(2, 0, 4, [0x00, 0x33])]
    for k in range(records):
        data = [(k * 7 + j) & 0xFF for j in range(32)]
        lines.append(record(32, 0x8000 + 16 * k, 0, data))
    lines.append(record(6, 0x8000 + 16 * records, 0, [1, 2, 3, 4, 5, 6]))
    if password is not None:
        lines.append(record(16, 0xFFF8, 0, bytes.fromhex(password)))
    lines.append(record(0, 0, 1, []))
    return "".join(lines)


def data_records(text):
    return sum(1 for line in text.split("\r\n") if line.startswith(":") and line[7:9] == "00")


def data_bytes(text):
    return sum(int(line[1:3], 16) for line in text.split("\r\n") if line.startswith(":") and line[7:9] == "00")


# ---- keys and signatures made by the openssl command ---------------------------------

class Keys:
    """Key pairs made once by the openssl command, as a release server would make them:
    ec (P-256, PKCS#8), ec_trad (P-256, the traditional "EC PRIVATE KEY" form), other
    (another P-256 key), rsa2048, rsa1024 and p384; NAME.pem private, NAME.pub public."""
    folder = None

    @classmethod
    def path(cls, name):
        if cls.folder is None:
            if not shutil.which("openssl"):
                raise unittest.SkipTest("no openssl command")
            folder = tempfile.mkdtemp(prefix="f28keys-")
            import atexit
            atexit.register(shutil.rmtree, folder, True)
            for key, args in (("ec", ["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]),
                              ("ec_trad", ["ecparam", "-name", "prime256v1", "-genkey", "-noout"]),
                              ("other", ["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]),
                              ("p384", ["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"]),
                              ("rsa2048", ["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]),
                              ("rsa1024", ["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"])):
                pem = os.path.join(folder, key + ".pem")
                openssl(*args, "-out", pem)
                openssl("pkey", "-in", pem, "-pubout", "-out", os.path.join(folder, key + ".pub"))
            cls.folder = folder
        return os.path.join(cls.folder, name)


def openssl(*args):
    """The openssl command; its standard output."""
    proc = subprocess.run(["openssl"] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)
    if proc.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(map(str, args)), proc.stderr.decode()))
    return proc.stdout


def openssl_sign(key, image, signature=None):
    """What a release server does: openssl dgst -sha256 -sign KEY -out IMAGE.sig IMAGE."""
    signature = signature or image + ".sig"
    openssl("dgst", "-sha256", "-sign", Keys.path(key + ".pem"), "-out", signature, image)
    return signature


def key_fingerprint(name):
    import hashlib
    return hashlib.sha256(openssl("pkey", "-pubin", "-in", Keys.path(name + ".pub"), "-outform", "DER")).hexdigest()


def flip_byte(path, at, out=None):
    """A copy of the file (or the file itself) with one bit of byte at changed."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    data[at] ^= 0x01
    with open(out or path, "wb") as f:
        f.write(data)
    return out or path


# ---- running the tool -------------------------------------------------------------


def others_may_run(path):
    """Whether a user other than the owner can reach and run path: every folder above it
    searchable by others, the file executable by them (a clone in a private temporary
    folder is not)."""
    path = os.path.abspath(path)
    if not os.stat(path).st_mode & 0o001:
        return False
    folder = os.path.dirname(path)
    while True:
        if not os.stat(folder).st_mode & 0o001:
            return False
        parent = os.path.dirname(folder)
        if parent == folder:
            return True
        folder = parent

class Result:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout.decode("latin-1")
        self.err = proc.stderr.decode("latin-1")

    def json(self):
        lines = [l.strip("\r") for l in self.out.split("\n") if l.strip("\r\n ")]
        assert lines, "no output; stderr: " + self.err
        return json.loads(lines[-1])

    def __repr__(self):
        return "exit %d\n--- stdout\n%s\n--- stderr\n%s" % (self.code, self.out, self.err)


def run_cli(*args, timeout=120, cwd=None, env=None):
    cmd = ([CONFIG.runner] if CONFIG.runner else []) + [CONFIG.cli] + [str(a) for a in args]
    e = dict(os.environ)
    e.pop("F28UP_PORT", None)
    for name, value in (env or {}).items():  # None: the variable unset
        if value is None:
            e.pop(name, None)
        else:
            e[name] = value
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          timeout=timeout, cwd=cwd, env=e)
    return Result(proc)


class Running:
    """The tool started in the background; its standard error is read as it comes (each
    line also goes to lines_seen), its standard output is left to the test."""

    def __init__(self, *args, env=None, stdout=subprocess.PIPE, cwd=None):
        cmd = ([CONFIG.runner] if CONFIG.runner else []) + [CONFIG.cli] + [str(a) for a in args]
        e = dict(os.environ)
        e.pop("F28UP_PORT", None)
        if env:
            e.update(env)
        self.proc = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=e,
                                     cwd=cwd)
        self.err_lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read_err, daemon=True)
        self._reader.start()

    def _read_err(self):
        for raw in iter(self.proc.stderr.readline, b""):
            with self._cond:
                self.err_lines.append(raw.decode("latin-1").rstrip("\r\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for_line(self, predicate, timeout=30):
        """The first standard error line for which predicate is true (None at the timeout
        or when the tool ended first)."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for line in self.err_lines[seen:]:
                    if predicate(line):
                        return line
                seen = len(self.err_lines)
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cond.wait(min(left, 0.1))

    def finish(self, timeout=60):
        """Waits for the end; returns (exit status, stdout text or "", stderr text)."""
        out = b""
        if self.proc.stdout is not None:
            out = self.proc.stdout.read()
        self.proc.wait(timeout)
        self._reader.join(10)
        for f in (self.proc.stdout, self.proc.stderr):
            if f is not None:
                f.close()
        return self.proc.returncode, out.decode("latin-1"), "\n".join(self.err_lines)


def progress_at_least(n):
    """A plain progress line with n or more lines done."""
    def check(line):
        if not line.startswith("progress: "):
            return False
        return int(line.split()[1].split("/")[0]) >= n
    return check


class Sim:
    """f28sim on new pseudo-terminals: one device, or count devices of one f28sim
    (--count), their ptys in device order; stop() ends them all and returns the exit
    status."""

    def __init__(self, *args, count=1):
        several = ["--count", str(count)] if count != 1 else []
        self.proc = subprocess.Popen([CONFIG.sim, "-q"] + several + [str(a) for a in args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.ports = [self.proc.stdout.readline().decode().strip() for _ in range(count)]
        self.port = self.ports[0]
        self.stop_seconds = 10 if count == 1 else 20
        if not all(p.startswith("/") for p in self.ports):
            self.proc.kill()
            raise RuntimeError("f28sim did not start: " + self.proc.stderr.read().decode())
        self.output = ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            out, err = self.proc.communicate(timeout=self.stop_seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        self.output = out.decode("latin-1") + err.decode("latin-1")
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Workdir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="f28cli-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        mode = "wb" if isinstance(data, bytes) else "w"
        with open(self.path(name), mode, newline="" if mode == "w" else None) as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def image(self, name="fw.img", text=None, extra=()):
        """Enciphers the text (default: the sample with the password line) with the tool."""
        text = sample_hex(password=SECRET_PASSWORD) if text is None else text
        hexfile = self.write(name + ".hex", text)
        r = run_cli(*extra, "image", "encode", hexfile, self.path(name))
        self.assertEqual(r.code, 0, r)
        return self.path(name)

    def assertNoSecret(self, r):
        """Not the password nor any 8 hex digits of it, in either case; not the key."""
        text = (r.out + r.err).lower()
        pw = SECRET_PASSWORD.lower()
        for k in range(len(pw) - 7):
            self.assertNotIn(pw[k:k + 8], text)
        self.assertNotIn(OTHER_KEY.lower(), text)


# ---- suites ------------------------------------------------------------------------

class HelpTests(unittest.TestCase):
    def test_help_lists_commands_and_exit_statuses(self):
        r = run_cli("--help")
        self.assertEqual(r.code, 0, r)
        for word in ("upgrade", "flash", "unlock", "erase", "image", "ports", "Exit status", "--json"):
            self.assertIn(word, r.out)
        r = run_cli("image", "--help")
        self.assertEqual(r.code, 0, r)
        self.assertIn("encode", r.out)

    def test_each_commands_help_names_the_global_options_it_uses_and_the_main_help_the_exits(self):
        main = run_cli("--help").out
        self.assertEqual(main.count("Exit status:"), 1)
        examples = main[main.index("Examples:"):]
        self.assertNotIn(".hex", examples)  # images are .img
        self.assertIn(".img", examples)
        cases = [("upgrade", ["--port", "--baud-index", "--key-file", "--json-file", "--log"]),
                 ("test", ["--port", "--baud", "--json"]),
                 ("image info", ["--key", "--key-file", "--json"]),
                 ("ports", ["--json", "--quiet"])]
        for command, globals_ in cases:
            with self.subTest(command):
                r = run_cli(*command.split(), "--help")
                self.assertEqual(r.code, 0, r)
                self.assertNotIn("Exit status:", r.out)
                self.assertIn("The exit statuses: 'f28upgrade --help'", r.out)
                shown = r.out[r.out.index("Global options"):]
                for option in globals_:
                    self.assertIn(option, shown)
                if command in ("image info", "ports"):
                    self.assertNotIn("--port", shown)  # only what the command uses

    def test_a_mistyped_command_gets_a_suggestion(self):
        for typed, meant in (("upgrad", "upgrade"), ("flsh", "flash"), ("vers", "version"), ("prots", "ports"),
                             ("image inf", "image info"), ("image encod", "image encode"), ("frobnicate", None)):
            with self.subTest(typed):
                r = run_cli(*typed.split(), "x.img", "--json")
                self.assertEqual(r.code, 2, r)
                if meant:
                    self.assertIn("did you mean 'f28upgrade %s'?" % meant, r.err)
                    self.assertIn(meant, r.json()["explanation"])
                else:
                    self.assertNotIn("did you mean", r.err)

    def test_completion_scripts_come_from_the_option_definitions(self):
        bash = run_cli("completions", "bash")
        self.assertEqual(bash.code, 0, bash)
        zsh = run_cli("completions", "zsh")
        self.assertEqual(zsh.code, 0, zsh)
        self.assertTrue(zsh.out.startswith("#compdef f28upgrade"))
        for word in ("upgrade", "flash", "info", "--expect-version", "--baud-index", "--password-file"):
            self.assertIn(word, bash.out)
            self.assertIn(word, zsh.out)
        self.assertIn("completions", run_cli("--help").out)
        for script in (bash.out, zsh.out):
            self.assertIn(" ports 2>/dev/null", script)  # a port from the tool's own list
        self.assertEqual(run_cli("completions", "fish").code, 2)
        if CONFIG.runner or not shutil.which("bash"):
            return
        folder = tempfile.mkdtemp(prefix="f28cli-")
        self.addCleanup(shutil.rmtree, folder, True)
        script = os.path.join(folder, "f28upgrade.bash")
        with open(script, "w") as f:
            f.write(bash.out)
        for line, want in (("f28upgrade upg", "upgrade"), ("f28upgrade upgrade --expect-v", "--expect-version"),
                           ("f28upgrade image e", "encode"), ("f28upgrade -p COM3 ver", "version"),
                           ("f28upgrade --progress p", "plain")):
            with self.subTest(line):
                probe = ('source %s; COMP_WORDS=(%s); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _f28upgrade; '
                         'echo "${COMPREPLY[*]}"' % (script, line))
                out = subprocess.run(["bash", "-c", probe], stdout=subprocess.PIPE, timeout=30).stdout.decode()
                self.assertEqual(out.split(), [want])
        # -p offers what 'ports' lists, and "completions" is a command like the others.
        listed = [l.split()[0] for l in run_cli("ports").out.splitlines() if l.strip()]
        for line, want in (("%s -p /dev/" % CONFIG.cli, [p for p in listed if p.startswith("/dev/")]),
                           ("f28upgrade compl", ["completions"])):
            with self.subTest(line):
                probe = ('source %s; COMP_WORDS=(%s); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _f28upgrade; '
                         'echo "${COMPREPLY[*]}"' % (script, line))
                out = subprocess.run(["bash", "-c", probe], stdout=subprocess.PIPE, timeout=30).stdout.decode()
                self.assertEqual(out.split(), want)
        if shutil.which("zsh"):
            path = os.path.join(folder, "_f28upgrade")
            with open(path, "w") as f:
                f.write(zsh.out)
            self.assertEqual(subprocess.run(["zsh", "-n", path]).returncode, 0)

    def test_completions_offer_the_words_an_option_or_argument_takes_and_the_globals_a_command_uses(self):
        if CONFIG.runner or not shutil.which("bash"):
            self.skipTest("bash")
        script = os.path.join(tempfile.mkdtemp(prefix="f28cli-"), "f28upgrade.bash")
        self.addCleanup(shutil.rmtree, os.path.dirname(script), True)
        with open(script, "w") as f:
            f.write(run_cli("completions", "bash").out)
        rates = "300 600 1200 2400 4800 9600 14400 19200 38400 57600 115200".split()
        cases = [  # the words typed before the one completed (empty), what is offered, what is not
            ("f28upgrade erase --sector", list("ABCDEFGH"), ["--port"]),
            ("f28upgrade -b", rates, ["fw.img"]),
            ("f28upgrade --baud-index", [str(k) for k in range(11)], []),
            ("f28upgrade image encode a b --addressing", ["auto", "byte", "word"], []),
            ("f28upgrade completions", ["bash", "zsh"], ["--port", "--json"]),
            ("f28upgrade image", ["info", "encode", "--key-file"], ["--port", "-p", "--baud"]),
            ("f28upgrade image info", ["--key-file", "--json"], ["--port", "--progress"]),
            ("f28upgrade ports", ["--json"], ["--port", "--key"]),
            ("f28upgrade flash", ["--port", "--key-file", "--require-signature"], []),
        ]
        for line, offered, not_offered in cases:
            with self.subTest(line):
                probe = ("source %s; COMP_WORDS=(%s ''); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _f28upgrade; "
                         'echo "${COMPREPLY[*]}"' % (script, line))
                out = subprocess.run(["bash", "-c", probe], stdout=subprocess.PIPE, timeout=30).stdout.decode().split()
                for word in offered:
                    self.assertIn(word, out)
                for word in not_offered:
                    self.assertNotIn(word, out)

    def test_usage_errors_exit_2_and_never_echo_a_secret(self):
        cases = [
            ("no subcommand", []),
            ("unknown subcommand", ["frobnicate"]),
            ("bad baud", ["-p", "COM3", "-b", "12345", "test"]),
            ("no port", ["test"]),
            ("short password", ["-p", "COM3", "unlock", "--password", SECRET_PASSWORD[:-1]]),
            ("password where none is taken", ["-p", "COM3", "test", "--password", SECRET_PASSWORD]),
            ("bad key", ["--key", OTHER_KEY + "x", "image", "info", "x.img"]),
            ("sector out of range", ["-p", "COM3", "erase", "--sector", "9"]),
            ("sector letter out of range", ["-p", "COM3", "erase", "--sector", "I"]),
        ]
        for what, args in cases:
            with self.subTest(what):
                r = run_cli(*args, "--json")
                self.assertEqual(r.code, 2, r)
                self.assertNotIn(SECRET_PASSWORD[:20], r.out + r.err)
                self.assertNotIn(OTHER_KEY, r.out + r.err)
                self.assertEqual(r.json()["exit"], 2)


class BaudTests(Workdir):
    def test_programming_commands_refuse_300_and_600_bit_per_second_first(self):
        img = self.image()
        tty = self.path("no-such-tty")
        for rate in ("300", "600"):
            for args in (["upgrade", "--image", img], ["flash", img]):
                with self.subTest(rate=rate, command=args[0]):
                    r = run_cli("-p", tty, "-b", rate, *args, "--json")
                    self.assertEqual(r.code, 2, r)
                    j = r.json()
                    self.assertEqual((j["class"], j["code"]), ("baud", None))  # the tool's own refusal
                    self.assertIn("%s bit/s is too slow to program" % rate, j["explanation"])
                    self.assertIn("1200 bit/s or more (1200 2400 4800 9600 14400 19200 38400 57600 115200)",
                                  j["suggestion"])
        # The other commands take them.
        r = run_cli("-p", tty, "-b", "300", "test", "--json")
        self.assertEqual(r.code, 3, r)

    def test_b_takes_rates_and_baud_index_the_table_index(self):
        tty = self.path("no-such-tty")
        cases = [("-b 10", ["-b", "10"], None, 2, "give --baud-index 10 (115200 bit/s)"),
                 ("--baud-index 10", ["--baud-index", "10"], None, 3, 115200),
                 ("-b 9600", ["-b", "9600"], None, 3, 9600),
                 ("$F28UP_BAUD", [], {"F28UP_BAUD": "19200"}, 3, 19200),
                 ("-b over $F28UP_BAUD", ["-b", "57600"], {"F28UP_BAUD": "19200"}, 3, 57600),
                 ("a wrong $F28UP_BAUD", [], {"F28UP_BAUD": "fast"}, 2, "$F28UP_BAUD takes a bit rate"),
                 ("both", ["-b", "9600", "--baud-index", "5"], None, 2, "not both")]
        for what, args, env, status, want in cases:
            with self.subTest(what):
                r = run_cli("-p", tty, *args, "test", "--json", env=env)
                self.assertEqual(r.code, status, r)
                j = r.json()
                if status == 2:
                    self.assertIn(want, j["explanation"] + " " + j.get("suggestion", ""))
                else:
                    self.assertEqual(j["baud"], want)


class PrecedenceTests(Workdir):
    """The command line wins over the environment, by one rule in every command, gang
    runs included, and the report says where each value came from. The ports do not
    exist: each run ends at its port, after its values were settled and its image checked."""

    DEVICE_COMMANDS = ["test", "version", "stop", "enter", "unlock", "erase", "start", "flash", "upgrade"]

    def runs(self, variable, option, env_value, cli_value):
        """The five cases: (name, the command line's part, the environment)."""
        unset = {variable: None}
        return [("environment only", [], {variable: env_value}),
                ("command line only", [option, cli_value], unset),
                ("both the same", [option, cli_value], {variable: cli_value}),
                ("both different", [option, cli_value], {variable: env_value}),
                ("neither", [], unset)]

    def command(self, name, img):
        return {"flash": ["flash", img], "upgrade": ["upgrade", img]}.get(name, [name])

    def test_the_command_line_wins_over_the_environment_in_every_command(self):
        img = self.image()
        env_ports = [self.path("env-a"), self.path("env-b")]
        cli_ports = [self.path("cli-a"), self.path("cli-b")]
        quiet = {"F28UP_BAUD": None, "F28UP_REQUIRE_SIGNATURE": None}
        for gang in (False, True):
            n = 2 if gang else 1
            env_port, cli_port = ",".join(env_ports[:n]), ",".join(cli_ports[:n])
            for name in self.DEVICE_COMMANDS:
                # The port: $F28UP_PORT or -p.
                for case, args, env in self.runs("F28UP_PORT", "-p", env_port, cli_port):
                    with self.subTest(variable="port", command=name, case=case, gang=gang):
                        r = run_cli(*args, *self.command(name, img), "--json", env=dict(quiet, **env))
                        j = r.json()
                        if case == "neither":
                            self.assertEqual((r.code, j["class"]), (2, "usage"), r)
                            self.assertIn("no port given", j["explanation"])
                            continue
                        self.assertEqual(r.code, 3, r)
                        want = env_port if case == "environment only" else cli_port
                        source = "environment" if case == "environment only" else "command line"
                        self.assertEqual((j["port"], j["port_source"]), (want, source))
                        for entry, port in zip(j.get("ports", [j]), want.split(",")):
                            self.assertEqual((entry["port"], entry["port_source"]), (port, source))
                # The bit rate: $F28UP_BAUD or -b.
                for case, args, env in self.runs("F28UP_BAUD", "-b", "19200", "57600"):
                    with self.subTest(variable="baud", command=name, case=case, gang=gang):
                        r = run_cli("-p", cli_port, *args, *self.command(name, img), "--json",
                                    env=dict(quiet, **env))
                        self.assertEqual(r.code, 3, r)
                        j = r.json()
                        want, source = {"environment only": (19200, "environment"),
                                        "neither": (115200, "default")}.get(case, (57600, "command line"))
                        for entry in [j] + j.get("ports", []):
                            self.assertEqual((entry["baud"], entry["baud_source"]), (want, source))

    def test_the_signature_key_of_the_command_line_wins_in_upgrade_and_flash(self):
        img = self.image()
        openssl_sign("other", img)
        env_key, cli_key = Keys.path("ec.pub"), Keys.path("other.pub")  # the image is signed by other
        for gang in (False, True):
            ports = ",".join([self.path("tty-a"), self.path("tty-b")][:2 if gang else 1])
            for name in ("upgrade", "flash"):
                for case, args, env in self.runs("F28UP_REQUIRE_SIGNATURE", "--require-signature", env_key,
                                                 cli_key):
                    with self.subTest(command=name, case=case, gang=gang):
                        r = run_cli("-p", ports, *self.command(name, img), *args, "--json",
                                    env=dict(env, F28UP_BAUD=None))
                        j = r.json()
                        source = {"environment only": "environment", "neither": "default"}.get(case, "command line")
                        self.assertEqual(j["require_signature_source"], source)
                        if case == "neither":
                            self.assertEqual(r.code, 3, r)
                            self.assertNotIn("signature", j)
                            self.assertNotIn("require_signature", j)
                        elif case == "environment only":
                            self.assertEqual((r.code, j["signature"]), (9, "mismatch"), r)
                            self.assertEqual(j["signature_key_sha256"], key_fingerprint("ec"))
                            # The hint's question keeps its question mark at the end.
                            self.assertTrue(j["suggestion"].startswith("nothing was sent; "), j["suggestion"])
                            self.assertTrue(j["suggestion"].endswith("public key?"), j["suggestion"])
                        else:
                            self.assertEqual((r.code, j["signature"]), (3, "verified"), r)
                            self.assertEqual((j["require_signature"], j["signature_key_sha256"]),
                                             (cli_key, key_fingerprint("other")))
                            for entry in j.get("ports", []):
                                self.assertEqual(entry["require_signature_source"], "command line")


class ImageArgumentTests(Workdir):
    def test_the_image_as_an_argument_or_by_image(self):
        img = self.image()
        other = self.image("other.img")
        tty = self.path("no-such-tty")
        cases = [("upgrade IMAGE", ["upgrade", img], 3, img),
                 ("upgrade --image IMAGE", ["upgrade", "--image", img], 3, img),
                 ("upgrade IMAGE --image IMAGE", ["upgrade", img, "--image", img], 3, img),
                 ("flash IMAGE", ["flash", img], 3, img),
                 ("flash --image IMAGE", ["flash", "--image", img], 3, img),
                 ("two images", ["upgrade", img, "--image", other], 2, "give the image once"),
                 ("flash, two images", ["flash", img, "-i", other], 2, "give the image once"),
                 ("flash, no image", ["flash"], 2, "flash needs an image")]
        for what, args, status, want in cases:
            with self.subTest(what):
                r = run_cli("-p", tty, *args, "--json")
                self.assertEqual(r.code, status, r)
                j = r.json()
                if status == 3:
                    self.assertEqual(j["image"], want)
                else:
                    self.assertIn(want, j["explanation"])


class ReportFieldTests(Workdir):
    def test_the_report_names_the_image_hash_the_versions_and_the_times(self):
        import hashlib
        import re
        img = self.image()
        with open(img, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        version = run_cli("--version").out.strip()
        iso = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        for what, args in (("image info", ["image", "info", img]),
                           ("upgrade", ["-p", self.path("no-such-tty"), "upgrade", img]),
                           ("flash", ["-p", self.path("no-such-tty"), "flash", img])):
            with self.subTest(what):
                j = run_cli(*args, "--json").json()
                self.assertEqual(j["image_sha256"], digest)
                self.assertEqual((j["tool_version"], j["library_version"]), (version, version))
                self.assertRegex(j["started"], iso)
                self.assertRegex(j["ended"], iso)
                self.assertLessEqual(j["started"], j["ended"])
                if what != "image info":
                    self.assertIn("adapter", j)
                    self.assertIsNone(j["adapter"])  # no USB adapter behind it


class ImageTests(Workdir):
    def test_encode_then_decode_gives_the_input_back(self):
        text = sample_hex(password=SECRET_PASSWORD)
        img = self.image(text=text)
        self.assertNotEqual(self.read("fw.img"), text.encode())
        r = run_cli("image", "decode", img, self.path("back.hex"))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.read("back.hex"), text.encode())

    def test_encode_enforces_cr_lf(self):
        text = sample_hex()
        lf = text.replace("\r\n", "\n").rstrip("\n")  # LF ends, no line end after the last
        img = self.image(text=lf)
        r = run_cli("image", "decode", img, self.path("back.hex"))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.read("back.hex"), text.encode())

    def test_info_summarises_without_showing_the_password(self):
        text = sample_hex(password=SECRET_PASSWORD)
        img = self.image(text=text)
        r = run_cli("image", "info", img)
        self.assertEqual(r.code, 0, r)
        self.assertIn("present", r.out)
        self.assertIn("0x338000", r.out)
        self.assertNoSecret(r)
        j = run_cli("image", "info", img, "--json").json()
        s = j["summary"]
        self.assertEqual(j["result"], "ok")
        self.assertEqual(s["data_records"], data_records(text))
        self.assertEqual(s["data_bytes"], data_bytes(text))
        self.assertTrue(s["password_line"])
        self.assertTrue(s["usable"])
        self.assertEqual(s["ranges"][0]["first_word"], 0x338000)
        self.assertNotIn(SECRET_PASSWORD, json.dumps(j).upper())
        # Without a password line.
        img2 = self.image("nopw.img", text=sample_hex())
        self.assertFalse(run_cli("image", "info", img2, "--json").json()["summary"]["password_line"])

    def test_info_refuses_a_wrong_key_a_corrupt_and_a_missing_image(self):
        text = sample_hex(password=SECRET_PASSWORD)
        other = self.image("other.img", text=text, extra=("--key", OTHER_KEY))
        good = self.image(text=text)
        corrupt = bytearray(self.read("fw.img"))
        corrupt[200] ^= 0x04  # one bit of one data digit
        corrupt_path = self.write("corrupt.img", bytes(corrupt))
        cases = [("wrong key", other, "wrong image key"),
                 ("corrupt", corrupt_path, "Intel HEX check"),
                 ("missing", self.path("nothere.img"), "cannot open")]
        for what, path, words in cases:
            with self.subTest(what):
                r = run_cli("image", "info", path, "--json")
                self.assertEqual(r.code, 9, r)
                j = r.json()
                self.assertEqual(j["result"], "failed")
                self.assertEqual(j["class"], "image")
                self.assertIn(words, j["explanation"])
                self.assertNoSecret(r)
        # The right key at run time makes the other image usable; the good one stays so.
        key = self.write("key.txt", OTHER_KEY + "\n")
        self.assertEqual(run_cli("--key-file", key, "image", "info", other).code, 0)
        self.assertEqual(run_cli("image", "info", good).code, 0)

    def test_decode_refuses_an_image_of_another_key_unless_forced(self):
        other = self.image("other.img", extra=("--key", OTHER_KEY))
        r = run_cli("image", "decode", other, self.path("out.hex"), "--json")
        self.assertEqual(r.code, 9, r)
        self.assertIn("wrong image key", r.json()["explanation"])
        self.assertFalse(os.path.exists(self.path("out.hex")))
        r = run_cli("image", "decode", "--force", other, self.path("out.hex"))
        self.assertEqual(r.code, 0, r)
        self.assertTrue(os.path.exists(self.path("out.hex")))
        r = run_cli("image", "decode", other, self.path("no-such-dir/out.hex"), "--key", OTHER_KEY)
        self.assertEqual(r.code, 10, r)

    def test_encode_refuses_unusable_text_unless_forced(self):
        bad = sample_hex() + record(33, 0x9000, 0, [0] * 33)
        src = self.write("bad.hex", bad)
        r = run_cli("image", "encode", src, self.path("bad.img"))
        self.assertEqual(r.code, 9, r)
        self.assertFalse(os.path.exists(self.path("bad.img")))
        r = run_cli("image", "encode", "--force", src, self.path("bad.img"))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(run_cli("image", "info", self.path("bad.img")).code, 9)



class PapercutTests(Workdir):
    """What a new user meets first: a plain hex file where an image goes, '-' for standard
    output."""

    def test_a_plain_intel_hex_file_given_as_an_image_is_named_as_such(self):
        hexfile = self.write("fw.hex", sample_hex(password=SECRET_PASSWORD))
        for args in (("image", "info", hexfile), ("image", "decode", hexfile, self.path("out.hex")),
                     ("-p", self.path("tty"), "upgrade", "--image", hexfile),
                     ("-p", self.path("tty"), "flash", hexfile),
                     ("-p", self.path("tty"), "unlock", "--image", hexfile)):
            with self.subTest(args[-2]):
                r = run_cli(*args, "--json")
                self.assertEqual(r.code, 9, r)
                j = r.json()
                self.assertIn("this is a plain Intel HEX file; make an image with 'f28upgrade image encode'",
                              j["explanation"])
                self.assertNotIn("wrong image key", r.out + r.err)
                self.assertIn("image encode " + hexfile, j["suggestion"])
        # An image of another key is still told so.
        img = self.image()
        r = run_cli("--key", OTHER_KEY, "image", "info", img, "--json")
        self.assertEqual(r.code, 9, r)
        self.assertIn("a wrong image key", r.json()["explanation"])

    def test_the_default_image_is_named_only_where_it_was_looked_for(self):
        tty = self.path("tty")
        r = run_cli("-p", tty, "upgrade", "--json", cwd=self.dir)
        self.assertEqual(r.code, 9, r)
        j = r.json()
        self.assertIn("no image was named, and the default image cannot be read", j["explanation"])
        self.assertIn("'f28upgrade upgrade IMAGE'", j["suggestion"])
        self.assertIn("Radava-Rozar.hex of the current folder", j["suggestion"])
        for args in (["upgrade", self.path("nope.img")], ["upgrade", "--image", self.path("nope.img")],
                     ["flash", self.path("nope.img")]):
            with self.subTest(args):
                r = run_cli("-p", tty, *args, "--json", cwd=self.dir)
                self.assertEqual(r.code, 9, r)
                self.assertIn("the image cannot be read: cannot open", r.json()["explanation"])
                self.assertNotIn("Radava-Rozar", r.out + r.err)

    def test_a_missing_port_is_told_once(self):
        img = self.image()
        for args in (["upgrade", img], ["flash", img], ["test"]):
            with self.subTest(args[0]):
                r = run_cli("-p", self.path("tty"), *args)
                self.assertEqual(r.code, 3, r)
                self.assertEqual((r.out + r.err).count("com connected fail"), 1, r)
                self.assertEqual(r.err.count("there is no port"), 1, r)

    def test_a_hex_file_that_encode_refuses_is_called_a_file(self):
        hexfile = self.write("zero.hex", sample_hex(password="0" * 32))
        r = run_cli("image", "encode", hexfile, self.path("zero.img"), "--json")
        self.assertEqual(r.code, 9, r)
        j = r.json()
        self.assertTrue(j["explanation"].startswith("the file '%s': its CSM password words" % hexfile), j)
        self.assertIn("--password-file", j["suggestion"])
        self.assertNotIn("addresses", j["suggestion"])

    def test_minus_writes_to_standard_output(self):
        text = sample_hex(password=SECRET_PASSWORD)
        img = self.image(text=text)
        r = run_cli("image", "decode", img, "-")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, text)  # the bytes, CR LF and all; nothing else
        self.assertIn("written to standard output", r.err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "-")))
        hexfile = self.write("again.hex", text)
        # The image's bytes as they are (on Windows too: no LF made CR LF).
        cmd = ([CONFIG.runner] if CONFIG.runner else []) + [CONFIG.cli, "image", "encode", hexfile, "-"]
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              cwd=self.dir)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, self.read("fw.img"))  # the image, byte for byte
        self.assertFalse(os.path.exists(os.path.join(self.dir, "-")))
        r = run_cli("--json", "image", "decode", img, "-")
        self.assertEqual((r.code, r.json()["class"]), (2, "usage"), r)

class HostilePathTests(Workdir):
    """Paths that name no regular image file: each refused at once with its reason, never
    read to its end (/dev/zero never ends, a FIFO blocks, a sparse file has gigabytes)."""

    def test_only_regular_files_are_read_and_no_more_than_an_image_holds(self):
        fifo = self.path("fifo.img")
        os.mkfifo(fifo)
        folder = self.path("folder.img")
        os.mkdir(folder)
        sparse = self.path("sparse.img")
        with open(sparse, "wb") as f:
            f.truncate(2 * 1024 ** 3)
        long_hex = self.write("long.hex", sample_hex() + ":00000001FF\r\n" * 40000)
        # (Windows calls a FIFO a pipe.)
        paths = [("/dev/zero", "a character device"), (fifo, "a FIFO" if not CONFIG.runner else "a pipe"),
                 (folder, "a folder"), (sparse, "2147483648 bytes, more than the 409600 an image may have")]
        commands = [("upgrade", ["-p", "/dev/null", "upgrade", "--image"]), ("flash", ["-p", "/dev/null", "flash"]),
                    ("image info", ["image", "info"]), ("image decode", ["image", "decode"]),
                    ("unlock --image", ["-p", "/dev/null", "unlock", "--image"])]
        if CONFIG.runner:
            commands = commands[:1] + commands[2:3]  # every start of a program under Wine takes a second
        for path, words in paths:
            for what, args in commands:
                with self.subTest(path=path, command=what):
                    out = [self.path("out.hex")] if what == "image decode" else []
                    r = run_cli(*args, path, *out, "--json", timeout=20)
                    self.assertEqual(r.code, 9, r)
                    self.assertEqual(r.json()["class"], "image")
                    self.assertIn(words, r.json()["explanation"])
                    self.assertFalse(os.path.exists(self.path("out.hex")))
        r = run_cli("image", "encode", long_hex, self.path("out.img"), "--json", timeout=20)
        self.assertEqual(r.code, 9, r)
        self.assertIn("an image holds at most 409600", r.json()["explanation"])
        # The small files: a key, a password, a password map.
        for what, args in (("--key-file", ["--key-file", "/dev/zero", "image", "info", sparse]),
                           ("--password-file", ["-p", "/dev/null", "unlock", "--password-file", fifo]),
                           ("--password-map", ["-p", "/dev/null", "unlock", "--password-map", "/dev/zero"])):
            with self.subTest(what):
                r = run_cli(*args, "--json", timeout=20)
                self.assertEqual(r.code, 10, r)
                self.assertIn("not a regular file", r.json()["explanation"])


class OutputFileTests(Workdir):
    """Reports and outputs: written beside and renamed into place, every failed write a
    failed run (exit 10)."""

    def run_to(self, stdout_path, *args, preexec=None):
        cmd = ([CONFIG.runner] if CONFIG.runner else []) + [CONFIG.cli] + [str(a) for a in args]
        with open(stdout_path, "wb") as out:
            proc = subprocess.run(cmd, stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60,
                                  preexec_fn=preexec)
        return proc.returncode, proc.stderr.decode("latin-1")

    def test_a_report_or_an_output_that_is_not_written_fails_the_run(self):
        img = self.image()
        hexfile = self.path("fw.img.hex")
        cases = [
            ("--json-file on a full disk", os.devnull, ["image", "info", img, "--json-file", "/dev/full"]),
            ("--json to a full disk", "/dev/full", ["image", "info", img, "--json"]),
            ("the summary to a full disk", "/dev/full", ["image", "info", img]),
            ("the port list to a full disk", "/dev/full", ["ports", "--json"]),
            ("a report of encode", os.devnull, ["image", "encode", hexfile, self.path("x.img"), "--json-file",
                                               "/dev/full"]),
            ("--json-file in no folder", os.devnull, ["image", "info", img, "--json-file",
                                                      self.path("no-such-folder/run.json")]),
        ]
        for what, stdout, args in cases:
            with self.subTest(what):
                code, err = self.run_to(stdout, *args)
                self.assertEqual(code, 10, err)
                self.assertIn("f28upgrade: ", err)
        # The report in a file says why, and its exit.
        code, _ = self.run_to(self.path("stdout.txt"), "image", "info", img, "--json", "--json-file", "/dev/full")
        self.assertEqual(code, 10)
        with open(self.path("stdout.txt")) as f:
            j = json.loads(f.read().strip().splitlines()[-1])
        self.assertEqual((j["exit"], j["class"]), (10, "file"))
        self.assertIn("the report could not be written", j["explanation"])

    def test_an_interrupted_write_leaves_the_old_file_in_place(self):
        if CONFIG.runner:
            self.skipTest("a file size limit (Wine's server would be held to it too)")
        img = self.image(text=sample_hex(records=40, password=SECRET_PASSWORD))
        old = self.write("out.hex", "the old file\n")
        import resource

        def small_files():  # a write past 1000 bytes fails (SIGXFSZ, or EFBIG when ignored)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        code, err = self.run_to(os.devnull, "image", "decode", img, old, preexec=small_files)
        self.assertEqual(code, 10, err)
        self.assertEqual(self.read("out.hex"), b"the old file\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["fw.img", "fw.img.hex", "out.hex"])  # no temporary left

    def test_outputs_replace_the_old_file_whole_and_the_plaintext_is_private(self):
        img = self.image()
        old = self.write("out.hex", "old\n")
        os.chmod(old, 0o644)
        self.assertEqual(run_cli("image", "decode", img, old).code, 0)
        if not CONFIG.runner:  # Windows: the folder's rights
            self.assertEqual(os.stat(old).st_mode & 0o777, 0o600)  # it holds the password record
        self.assertEqual(self.read("out.hex"), sample_hex(password=SECRET_PASSWORD).encode())
        self.assertEqual(run_cli("image", "encode", old, self.path("again.img")).code, 0)
        if not CONFIG.runner:
            self.assertEqual(os.stat(self.path("again.img")).st_mode & 0o777, 0o666 & ~self.umask())
        if CONFIG.runner:
            return  # links are the POSIX tool's
        # A report through a link: the link stays, the file it names is replaced.
        target = self.write("real.json", "old")
        os.symlink(target, self.path("link.json"))
        self.assertEqual(run_cli("image", "info", img, "--json-file", self.path("link.json")).code, 0)
        self.assertTrue(os.path.islink(self.path("link.json")))
        with open(target) as f:
            self.assertEqual(json.load(f)["command"], "image info")
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["again.img", "fw.img", "fw.img.hex", "link.json", "out.hex", "real.json"])

    @staticmethod
    def umask():
        mask = os.umask(0)
        os.umask(mask)
        return mask


class SignatureTests(Workdir):
    """image sign and image verify, with keys and signatures of the openssl command."""

    def verify(self, img, key, *extra):
        return run_cli("image", "verify", img, "--public-key", Keys.path(key + ".pub"), *extra, "--json")

    def test_what_openssl_signed_verifies_and_every_change_is_refused(self):
        img = self.image()
        openssl_sign("ec", img)
        r = self.verify(img, "ec")
        self.assertEqual(r.code, 0, r)
        j = r.json()
        self.assertEqual((j["signature"], j["signature_file"], j["signature_key"]),
                         ("verified", img + ".sig", "ECDSA P-256"))
        self.assertEqual(j["signature_key_sha256"], key_fingerprint("ec"))
        # Other keys openssl makes: the traditional EC form, RSA 2048, the key as DER.
        openssl_sign("ec_trad", img, self.path("trad.sig"))
        openssl_sign("rsa2048", img, self.path("rsa.sig"))
        der = self.path("ec.der")
        with open(der, "wb") as f:
            f.write(openssl("pkey", "-pubin", "-in", Keys.path("ec.pub"), "-outform", "DER"))
        for what, args, kind in (("traditional EC key", ["ec_trad", "--signature", self.path("trad.sig")], "ECDSA P-256"),
                                 ("RSA 2048", ["rsa2048", "--signature", self.path("rsa.sig")], "RSA 2048")):
            with self.subTest(what):
                r = self.verify(img, args[0], *args[1:])
                self.assertEqual((r.code, r.json()["signature_key"]), (0, kind), r)
        r = run_cli("image", "verify", img, "--public-key", der, "--json")
        self.assertEqual((r.code, r.json()["signature_key_sha256"]), (0, key_fingerprint("ec")), r)

        changed = flip_byte(img, 40, self.path("changed.img"))
        longer = self.write("longer.img", self.read("fw.img") + b"\0")
        bad_sig = flip_byte(img + ".sig", os.path.getsize(img + ".sig") - 1, self.path("bad.sig"))
        openssl_sign("rsa1024", img, self.path("rsa1024.sig"))
        openssl_sign("p384", img, self.path("p384.sig"))
        cases = [
            ("a changed image", [changed, "ec", "--signature", img + ".sig"], 9, "mismatch", "does not match"),
            ("a longer image", [longer, "ec", "--signature", img + ".sig"], 9, "mismatch", "does not match"),
            ("a changed signature", [img, "ec", "--signature", bad_sig], 9, "mismatch", "does not match"),
            ("another key", [img, "other"], 9, "mismatch", "another key signed it"),
            ("an RSA key of 1024 bits", [img, "rsa1024", "--signature", self.path("rsa1024.sig")], 9,
             "key-refused", "2048 bits or more"),
            ("a P-384 key", [img, "p384", "--signature", self.path("p384.sig")], 9, "key-refused", "P-256"),
            ("no signature", [changed, "ec"], 9, "missing", "is not signed"),
            ("no signature at all", [img, "ec", "--signature", img], 9, "malformed", "no DER ECDSA signature"),
            ("an RSA signature for an EC key", [img, "ec", "--signature", self.path("rsa.sig")], 9, "malformed",
             "no DER ECDSA signature"),
        ]
        for what, (image, key, *extra), status, verdict, words in cases:
            with self.subTest(what):
                r = self.verify(image, key, *extra)
                self.assertEqual(r.code, status, r)
                j = r.json()
                self.assertEqual((j["class"], j["signature"]), ("signature", verdict))
                self.assertIn(words, r.err)
        r = run_cli("image", "verify", img, "--public-key", self.path("none.pub"), "--json")
        self.assertEqual((r.code, r.json()["class"]), (10, "file"), r)
        # A private key given as the public key is named as such, in each form openssl writes.
        for key in ("ec.pem", "ec_trad.pem", "rsa2048.pem"):
            with self.subTest(key):
                r = run_cli("image", "verify", img, "--public-key", Keys.path(key), "--json")
                self.assertEqual((r.code, r.json()["signature"]), (9, "key-refused"), r)
                self.assertIn("it is a private key, not the public key", r.json()["explanation"])
                self.assertIn("-pubout", r.json()["suggestion"])
                self.assertNotIn("key pair", r.json()["suggestion"])

    def test_a_file_longer_than_an_image_is_refused_though_signed(self):
        # Only the start of it would be read and streamed: neither its hash nor its
        # signature is taken for the file's.
        big = self.write("big.img", self.read(os.path.basename(self.image())) + b"\0" * 409600)
        openssl_sign("ec", big)
        for args in (["image", "verify", big, "--public-key", Keys.path("ec.pub")],
                     ["-p", self.path("no-such-tty"), "upgrade", big, "--require-signature", Keys.path("ec.pub")],
                     ["-p", self.path("no-such-tty"), "flash", big, "--expect-sha256", "0" * 64]):
            with self.subTest(args[1]):
                r = run_cli(*args, "--json")
                self.assertEqual(r.code, 9, r)
                self.assertEqual(r.json()["class"], "image")
                self.assertNotIn("image_sha256", r.json())
                self.assertIn("more than the 409600", r.err)

    def test_what_the_tool_signed_openssl_verifies(self):
        img = self.image()
        if CONFIG.runner:  # the Windows tool leaves signing to Linux and openssl
            r = run_cli("image", "sign", img, "--private-key", Keys.path("ec.pem"))
            self.assertEqual(r.code, 2, r)
            self.assertIn("openssl dgst -sha256 -sign", r.err)
            self.assertFalse(os.path.exists(img + ".sig"))
            return
        for key, out in (("ec", None), ("ec_trad", self.path("trad.sig")), ("rsa2048", self.path("rsa.sig"))):
            with self.subTest(key):
                args = ["image", "sign", img, "--private-key", Keys.path(key + ".pem"), "--json"]
                r = run_cli(*args, *(["-o", out] if out else []))
                self.assertEqual(r.code, 0, r)
                signature = out or img + ".sig"
                self.assertEqual((r.json()["signature_file"], r.json()["signature_key_sha256"]),
                                 (signature, key_fingerprint(key)))
                self.assertEqual(openssl("dgst", "-sha256", "-verify", Keys.path(key + ".pub"), "-signature",
                                         signature, img).strip(), b"Verified OK")
        # Keys it does not take: nothing is written.
        for key in ("rsa1024", "p384"):
            with self.subTest(key):
                r = run_cli("image", "sign", img, "--private-key", Keys.path(key + ".pem"), "-o", self.path("x.sig"))
                self.assertEqual(r.code, 2, r)
                self.assertFalse(os.path.exists(self.path("x.sig")))
        r = run_cli("image", "sign", img, "--private-key", Keys.path("ec.pub"), "-o", self.path("x.sig"))
        self.assertEqual(r.code, 2, r)
        self.assertIn("no private key", r.err)


class DeviceBase(Workdir):
    @classmethod
    def setUpClass(cls):
        if not CONFIG.sim or not os.path.exists(CONFIG.sim):
            raise unittest.SkipTest("no simulator given")

    def cli(self, sim, *args, **kw):
        return run_cli("-p", sim.port, *args, "--json", **kw)

    def assertOutcome(self, r, exit_status, code):
        self.assertEqual(r.code, exit_status, r)
        j = r.json()
        self.assertEqual(j["exit"], exit_status)
        self.assertEqual(j["code"], code)
        self.assertEqual(j["result"], "ok" if exit_status == 0 else "failed")
        self.assertTrue(j["explanation"])
        if exit_status:
            self.assertIn("hint:", r.err)
        return j


class StepTests(DeviceBase):
    """Each step command's success path and its main failure against f28sim."""

    def test_a_port_that_does_not_exist(self):
        for cmd, code in (("test", -19), ("version", -9)):
            with self.subTest(cmd):
                r = run_cli("-p", self.path("no-such-tty"), cmd, "--json")
                self.assertOutcome(r, 3, code)

    def test_application_commands(self):
        with Sim("--version", "1.2.3") as sim:
            r = self.cli(sim, "version")
            j = self.assertOutcome(r, 0, r.json()["version"])
            self.assertEqual((j["version"], j["version_text"]), (123, "1.2.3"))
            r = run_cli("-p", sim.port, "-q", "version")
            self.assertEqual(r.out.strip().splitlines()[-1], j["version_text"])
            self.assertOutcome(self.cli(sim, "stop"), 0, 0)
            self.assertOutcome(self.cli(sim, "enter"), 0, 0)
            self.assertOutcome(self.cli(sim, "test"), 0, 0)  # now in the loader
        with Sim("--mute") as sim:
            self.assertOutcome(self.cli(sim, "stop"), 4, -1)
            self.assertOutcome(self.cli(sim, "enter"), 5, -2)

    def test_loader_commands_step_by_step(self):
        text = sample_hex(password=SECRET_PASSWORD)
        img = self.image(text=text)
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--completion-delay", "200",
                 "--verify", img) as sim:
            self.assertOutcome(self.cli(sim, "test"), 0, 0)
            r = self.cli(sim, "unlock", "--image", img)
            self.assertOutcome(r, 0, 0)
            self.assertEqual(r.json()["password_source"], "image")
            self.assertNoSecret(r)
            self.assertOutcome(self.cli(sim, "erase", "--back"), 0, 0)
            r = self.cli(sim, "flash", img, "--progress", "plain")
            j = self.assertOutcome(r, 0, 0)
            n = data_records(text)
            self.assertEqual((j["lines_done"], j["lines_total"], j["progress_calls"]), (n, n, n))
            self.assertTrue(j["progress_in_order"])
            self.assertEqual((j["bytes_done"], j["bytes_total"]), (data_bytes(text), data_bytes(text)))
            # Plain progress lines on stderr (a pipe), one per line of a small image.
            progress = [l for l in r.err.splitlines() if l.startswith("progress: ")]
            self.assertEqual(len(progress), n)
            self.assertTrue(progress[-1].startswith("progress: %d/%d lines, %d/%d bytes, 100%%" %
                                                    (n, n, data_bytes(text), data_bytes(text))))
            self.assertOutcome(self.cli(sim, "start"), 0, 0)
            self.assertEqual(sim.stop(), 0, sim.output)  # the flash holds the image

    def test_a_sector_by_its_number_or_its_letter(self):
        # A is selector 0 at the top of the flash, H is 7 at 0x300000: what f28sim erases.
        log = self.path("sim.log")
        with Sim("--start-in-loader", "--start-unlocked", "--log", log) as sim:
            for given, letter, number in (("H", "H", 7), ("a", "A", 0), ("2", "C", 2)):
                with self.subTest(given):
                    r = self.cli(sim, "erase", "--sector", given)
                    j = self.assertOutcome(r, 0, 0)
                    self.assertEqual(j["sector"], number)
                    r = run_cli("-p", sim.port, "erase", "--sector", given)
                    self.assertIn("erase: sector %s (%d) erased" % (letter, number), r.out)
        with open(log) as f:
            erased = [l.split("erased sector ")[1].strip() for l in f if "erased sector " in l]
        self.assertEqual(erased, ["H", "H", "A", "A", "C", "C"])

    def test_loader_command_failures(self):
        with Sim("--start-in-loader", "--nak", "unlock", "--nak", "erase", "--nak", "update") as sim:
            r = self.cli(sim, "unlock", "--password", SECRET_PASSWORD)
            self.assertOutcome(r, 6, -3)
            self.assertNoSecret(r)
            self.assertOutcome(self.cli(sim, "erase", "--sector", "2"), 7, -10)
            self.assertOutcome(self.cli(sim, "erase", "--sector", "C"), 7, -10)
            self.assertOutcome(self.cli(sim, "start"), 7, -10)
        with Sim("--mute") as sim:
            self.assertOutcome(self.cli(sim, "test"), 7, -10)
            # A silent line: nothing claims the loader still runs.
            for cmd, words in (("test", "no upgrade loader answered the test command: no answer at all on the line"),
                               ("start", "nothing answered the start of the update: no answer at all on the line"),
                               ("version", "no answer at all on the line")):
                with self.subTest(cmd):
                    r = self.cli(sim, cmd)
                    j = self.assertOutcome(r, 4 if cmd == "version" else 7, -11 if cmd == "version" else -10)
                    self.assertIn(words, j["explanation"])
                    self.assertIn("check the cable, the port and the bit rate", j["suggestion"])
                    self.assertNotIn("still in its upgrade loader", j["suggestion"])
        # A line that brings bytes, none an answer (an application's samples to a loader's
        # command; a wrong bit rate looks the same): the bit rate is the thing to check.
        with Sim("--sample-ms", "20") as sim:
            j = self.assertOutcome(self.cli(sim, "test"), 7, -10)
            self.assertIn("bytes arrived but none was an answer", j["explanation"])
            self.assertIn("check the bit rate", j["suggestion"])

    def test_an_erase_refused_by_a_locked_loader_says_unlock_first(self):
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD) as sim:
            for sector in ("H", "7", "15"):
                with self.subTest(sector):
                    r = self.cli(sim, "erase", "--sector", sector)
                    # The note gives the loader's wait: 5 s for one sector, 20 s for the back ones.
                    self.assertIn("(up to about 20 s)" if sector == "15" else "(up to about 5 s)", r.err)
                    j = self.assertOutcome(r, 7, -10)
                    self.assertEqual(j["loader_status"], 0xE1)
                    self.assertIn("refused the erase (status 0xE1): it is locked; nothing was erased",
                                  j["explanation"])
                    self.assertIn("unlock it first ('f28upgrade unlock')", j["suggestion"])
                    self.assertNotIn("is the loader running", j["suggestion"])
                    self.assertNotIn("0-7", j["explanation"])
        r = run_cli("-p", self.path("tty"), "erase", "--sector", "16", "--json")
        self.assertEqual(r.code, 2, r)
        self.assertIn("0 to 7, the sector's letter A to H, or 15 for the back sectors", r.json()["explanation"])

    def test_flash_stops_reporting_progress_at_a_failed_line(self):
        text = sample_hex(password=SECRET_PASSWORD)
        img = self.image(text=text)
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--silent", "line:4+") as sim:
            self.assertOutcome(self.cli(sim, "unlock", "--password", SECRET_PASSWORD), 0, 0)
            self.assertOutcome(self.cli(sim, "erase"), 0, 0)
            j = self.assertOutcome(self.cli(sim, "flash", img), 8, -5)
            self.assertEqual((j["lines_done"], j["progress_calls"]), (3, 3))
            self.assertEqual(j["lines_total"], data_records(text))
            self.assertTrue(j["progress_in_order"])

    def test_ports_lists_and_reports(self):
        r = run_cli("ports", "--json")
        self.assertEqual(r.code, 0, r)
        self.assertIsInstance(r.json()["ports"], list)


class UpgradeTests(DeviceBase):
    """The whole upgrade against f28sim, the flash compared with the image."""

    def test_whole_upgrade_from_the_running_application(self):
        text = sample_hex(password=SECRET_PASSWORD)
        img = self.image(text=text)
        with Sim("--password", SECRET_PASSWORD, "--completion-delay", "200", "--verify", img) as sim:
            r = self.cli(sim, "upgrade", "--image", img)
            j = self.assertOutcome(r, 0, 0)
            n = data_records(text)
            self.assertEqual((j["lines_done"], j["lines_total"], j["progress_calls"]), (n, n, n))
            self.assertEqual(j["password_source"], "image")
            # The library's messages are kept: with --json on standard error (standard output
            # holds the report alone).
            self.assertIn("send appcode success", r.err)
            self.assertNoSecret(r)
            self.assertEqual(sim.stop(), 0, sim.output)

    def test_whole_upgrade_from_the_default_image_with_a_given_password(self):
        text = sample_hex()  # no password line: the password comes from the command line
        self.image("Radava-Rozar.hex", text=text)
        pwfile = self.write("pw.txt", SECRET_PASSWORD + "\r\n")
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--completion-delay", "100") as sim:
            r = run_cli("-p", sim.port, "upgrade", "--password-file", pwfile, "--json", cwd=self.dir)
            j = self.assertOutcome(r, 0, 0)
            self.assertEqual(j["password_source"], "given")
            self.assertNoSecret(r)

    def test_whole_upgrade_refusals_and_failures(self):
        nopw = self.image("nopw.img", text=sample_hex())
        text = sample_hex(password=SECRET_PASSWORD)
        img = self.image(text=text)
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--log", self.path("sim.log")) as sim:
            # Refused before the device is touched: no password at all, an unusable image.
            r = self.cli(sim, "upgrade", "--image", nopw)
            self.assertEqual(r.code, 6, r)
            r = self.cli(sim, "upgrade", "--image", self.path("missing.img"))
            self.assertEqual(r.code, 9, r)
            self.assertEqual(r.json()["class"], "image")
            time.sleep(0.2)
            with open(self.path("sim.log")) as log:
                self.assertNotIn(" in ", log.read())
            # A wrong password is refused by the device.
            r = self.cli(sim, "upgrade", "--image", img, "--password", "F" * 32)
            self.assertOutcome(r, 6, -3)
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--silent", "line:2+") as sim:
            j = self.assertOutcome(self.cli(sim, "upgrade", "--image", img), 8, -5)
            self.assertEqual((j["lines_done"], j["progress_calls"]), (1, 1))


def run_on_terminal(*args, timeout=120):
    """The tool with its standard error on a pseudo-terminal of 120 columns; returns
    (exit status, stdout, what the terminal received)."""
    import fcntl
    import pty
    import struct
    import termios
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    env = dict(os.environ)
    env.pop("F28UP_PORT", None)
    proc = subprocess.Popen([CONFIG.cli] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=slave,
                            stdin=subprocess.DEVNULL, env=env)
    os.close(slave)
    chunks = []

    def read_terminal():
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:  # the last writer has gone
                break
            if not data:
                break
            chunks.append(data)
    reader = threading.Thread(target=read_terminal)
    reader.start()
    out, _ = proc.communicate(timeout=timeout)
    reader.join(10)
    os.close(master)
    return proc.returncode, out.decode("latin-1"), b"".join(chunks).decode("latin-1")


class RecoveryTests(DeviceBase):
    """An upgrade cut short after the erase: the password words are erased, the same
    upgrade finishes the job, and a refused unlock names the erased password."""

    ERASED = "F" * 32

    def test_a_refused_unlock_names_the_erased_password(self):
        img = self.image()
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--refuse-unlock") as sim:
            for args in (["upgrade", "--image", img], ["unlock", "--password", self.ERASED]):
                with self.subTest(args[0]):
                    j = self.assertOutcome(self.cli(sim, *args), 6, -3)
                    self.assertIn("the code-security unlock was refused by the loader (status 0x", j["explanation"])
                    self.assertIn("cut short past the erase, the password words are erased: give --password " +
                                  self.ERASED, j["suggestion"])

    def test_the_unlock_hint_fits_where_the_password_came_from(self):
        img = self.image()
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--refuse-unlock") as sim:
            mapped = self.write("map.txt", "%s %s\n" % (sim.port, OTHER_PASSWORD))
            other = self.write("other.txt", "%s %s\n" % (self.path("ttyX"), OTHER_PASSWORD))
            cases = [("the map", ["unlock", "--password-map", mapped], "map",
                      "this port's password in the --password-map file", "give this port " + self.ERASED + " in the map"),
                     ("the image", ["upgrade", "--image", img], "image", "the image's password line",
                      "give --password " + self.ERASED),
                     ("given", ["unlock", "--password", OTHER_PASSWORD], "given", "the password given",
                      "give --password " + self.ERASED),
                     ("a map without this port", ["upgrade", "--image", img, "--password-map", other], "image",
                      "the image's password line", "give --password " + self.ERASED)]
            for what, args, source, check, erased in cases:
                with self.subTest(what):
                    r = self.cli(sim, *args)
                    j = self.assertOutcome(r, 6, -3)
                    self.assertEqual(j["password_source"], source)
                    self.assertIn(check, j["suggestion"])
                    self.assertIn(erased, j["suggestion"])
                    if source == "map":
                        self.assertNotIn("--password FFFF", j["suggestion"])
                    if what == "a map without this port":
                        self.assertIn("note: the password map names no password for %s: it is unlocked with the "
                                      "image's password line" % sim.port, r.err)
                    else:
                        self.assertNotIn("names no password", r.err)

    def test_an_upgrade_cut_short_after_the_erase_is_finished_by_the_same_command(self):
        text = sample_hex(password=SECRET_PASSWORD)
        img = self.image(text=text)
        # Every copy of line 10 is lost (three attempts): the stream fails after the erase.
        with Sim("--password", SECRET_PASSWORD, "--completion-delay", "200", "--silent", "line:10", "--silent",
                 "line:11", "--silent", "line:12", "--verify", img) as sim:
            first = self.cli(sim, "upgrade", "--image", img)
            j = self.assertOutcome(first, 8, -5)
            self.assertIn("line 10 of %d" % data_records(text), j["explanation"])
            self.assertIn("give --password " + self.ERASED, j["suggestion"])
            # The password words are erased: the erased password opens the device ...
            self.assertOutcome(self.cli(sim, "unlock", "--password", self.ERASED), 0, 0)
            # ... and the same command as before finishes the upgrade.
            again = self.cli(sim, "upgrade", "--image", img)
            j = self.assertOutcome(again, 0, 0)
            self.assertEqual(j["lines_done"], data_records(text))
            self.assertEqual(sim.stop(), 0, sim.output)
            self.assertIn("VERIFIED", sim.output)
            self.assertNoSecret(first)
            self.assertNoSecret(again)


class VersionTests(DeviceBase):
    """Versions as three digits, and the check after the upgrade that the device runs the
    version expected."""

    def test_the_version_is_three_digits_and_reading_it_stops_sampling(self):
        with Sim("--version", "2.10.255", "--sample-ms", "50") as sim:
            r = run_cli("-p", sim.port, "version")
            self.assertEqual(r.code, 0, r)
            self.assertIn("version 2.10.255 (reading it has stopped the application's sampling)", r.out)
            self.assertNotIn("555", r.out)  # 2*100 + 10*10 + 255: the library's one number
            j = self.cli(sim, "version").json()
            self.assertEqual((j["version"], j["version_text"], j["sampling"]), (555, "2.10.255", "stopped"))

    def test_the_upgrade_checks_the_version_the_device_runs_after_it(self):
        img = self.image()
        cases = [("as expected", [], "1.2.3", 0, "match"),
                 ("another version", [], "1.2.4", 12, "mismatch"),
                 ("no answer", ["--silent", "version"], "1.2.3", 12, "no-answer")]
        for what, faults, expected, status, verdict in cases:
            with self.subTest(what), Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--version", "1.2.3",
                                         "--completion-delay", "200", "--verify", img, *faults) as sim:
                begun = time.monotonic()
                r = self.cli(sim, "upgrade", "--image", img, "--expect-version", expected, "--restart-wait", "2")
                self.assertEqual(r.code, status, r)
                j = r.json()
                self.assertEqual((j["version_check"], j["expected_version"], j["sampling"]),
                                 (verdict, expected, "stopped"))
                self.assertEqual(sim.stop(), 0, sim.output)  # programmed all the same
                if verdict == "match":
                    self.assertEqual((j["version_text"], j["code"]), ("1.2.3", 0))
                elif verdict == "mismatch":
                    self.assertEqual(j["class"], "version")
                    self.assertIn("the device runs version 1.2.3, not 1.2.4 as expected (its sampling is left "
                                  "stopped)", j["explanation"])
                else:
                    self.assertIn("the application did not answer within 2 s", j["explanation"])
                    self.assertLess(time.monotonic() - begun, 30)
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--version", "1.2.3", "--completion-delay",
                 "200") as sim:
            r = run_cli("-p", sim.port, "upgrade", "--image", img, "--expect-version", "1.2.3")
            self.assertEqual(r.code, 0, r)
            self.assertIn("; the device runs 1.2.3 as expected (its sampling is left stopped)", r.out)
        # f28sim --next-version: the new firmware's version, once the update has ended.
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--version", "1.2.3", "--next-version", "1.3.0",
                 "--completion-delay", "200") as sim:
            self.assertEqual(self.cli(sim, "upgrade", "--image", img, "--expect-version", "1.3.0").json()
                             ["version_check"], "match")
            self.assertEqual(self.cli(sim, "version").json()["version_text"], "1.3.0")
        for bad in ("1.2", "1.2.256", "v1.2.3"):
            with self.subTest(bad=bad):
                r = run_cli("-p", self.path("tty"), "upgrade", "--image", img, "--expect-version", bad, "--json")
                self.assertEqual(r.code, 2, r)


def run_on_terminals(*args, timeout=60):
    """The tool with standard output and standard error on one pseudo-terminal; returns
    (exit status, what the terminal received)."""
    import pty
    master, slave = pty.openpty()
    proc = subprocess.Popen([CONFIG.cli] + [str(a) for a in args], stdout=slave, stderr=slave,
                            stdin=subprocess.DEVNULL)
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    proc.wait(timeout)
    os.close(master)
    return proc.returncode, b"".join(chunks).decode("latin-1")


class MessageTests(DeviceBase):
    """Where the library's messages go: shown unless standard output is a terminal (-v
    there), never with -q, to standard error with --json, to a file with --log."""

    LIBRARY = "open serial succeed"

    def test_json_leaves_standard_output_to_the_report_alone(self):
        img = self.image()
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--completion-delay", "100") as sim:
            r = run_cli("-p", sim.port, "upgrade", img, "--json")
            self.assertEqual(r.code, 0, r)
            j = json.loads(r.out)  # one document, nothing else
            self.assertEqual(j["result"], "ok")
            self.assertEqual(r.out.count("\n"), 1)
            self.assertIn("send appcode success", r.err)

    def test_quiet_verbose_and_a_log_file(self):
        log = self.path("library.log")
        with Sim("--version", "1.2.3") as sim:
            cases = [("default, a pipe", [], True, None),
                     ("-q", ["-q"], False, None),
                     ("-v", ["-v"], True, None),
                     ("--log", ["--log", log], False, True),
                     ("--log and -v", ["--log", log, "-v"], True, True)]
            for what, args, shown, logged in cases:
                with self.subTest(what):
                    if os.path.exists(log):
                        os.remove(log)
                    r = run_cli("-p", sim.port, *args, "version")
                    self.assertEqual(r.code, 0, r)
                    self.assertEqual(self.LIBRARY in r.out + r.err, shown, r)
                    self.assertIn("1.2.3", r.out)
                    if logged:
                        with open(log, "rb") as f:
                            self.assertIn(self.LIBRARY.encode(), f.read())
            r = run_cli("-p", sim.port, "-q", "-v", "version")
            self.assertEqual(r.code, 2, r)

    @unittest.skipUnless(sys.platform.startswith("linux"), "a pseudo-terminal")
    def test_a_terminal_gets_the_librarys_messages_with_verbose_only(self):
        with Sim("--version", "1.2.3") as sim:
            code, terminal = run_on_terminals("-p", sim.port, "version")
            self.assertEqual(code, 0, terminal)
            self.assertIn("version 1.2.3", terminal)
            self.assertNotIn(self.LIBRARY, terminal)
            code, terminal = run_on_terminals("-p", sim.port, "-v", "version")
            self.assertEqual(code, 0, terminal)
            self.assertIn(self.LIBRARY, terminal)


class WaitTests(DeviceBase):
    """The waits the bar does not show: the phase, a spinner and the time on a terminal,
    plain lines otherwise."""

    def sim(self, img):
        # The back sectors take 8 x 200 ms, the update 1.2 s.
        return Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--erase-ms", "200", "--completion-delay",
                   "1200", "--verify", img)

    def test_plain_lines_name_each_phase_and_the_time_of_the_long_ones(self):
        img = self.image()
        with self.sim(img) as sim:
            r = run_cli("-p", sim.port, "upgrade", "--image", img, "--progress", "plain")
            self.assertEqual(r.code, 0, r)
        phases = [l for l in r.err.splitlines() if l.startswith("phase: ")]
        expected = ["phase: test", "phase: unlock", "phase: erase", "phase: erase done after 1.", "phase: stream",
                    "phase: start", "phase: completion", "phase: completion done after 1."]
        at = 0
        for line in phases:
            if at < len(expected) and line.startswith(expected[at]):
                at += 1
        self.assertEqual(at, len(expected), phases)
        self.assertFalse(any(l.startswith("phase: test done") for l in phases), phases)  # under a second
        # The probe's test and the upgrade's own tests: one line.
        self.assertEqual(phases.count("phase: test"), 1, phases)
        # With --json the library's messages share standard error with these lines: each
        # of the tool's lines still has a line of its own.
        with self.sim(img) as sim:
            r = run_cli("-p", sim.port, "upgrade", "--image", img, "--progress", "plain", "--json")
            self.assertEqual(r.code, 0, r)
        lines = r.err.splitlines()
        for line in ("phase: test", "phase: unlock", "phase: stream", "phase: completion"):
            self.assertIn(line, lines)
        self.assertFalse([l for l in lines if "phase: " in l and not l.startswith("phase: ")], lines)

    @unittest.skipUnless(sys.platform.startswith("linux"), "a pseudo-terminal")
    def test_a_terminal_shows_the_phase_a_spinner_and_the_time_of_a_wait(self):
        img = self.image()
        with self.sim(img) as sim:
            code, out, terminal = run_on_terminal("-p", sim.port, "upgrade", "--image", img)
        self.assertEqual(code, 0, terminal)
        self.assertRegex(terminal, r"\r[|/\\-] erase  0:0[12], at most 0:1\d more\x1b\[K")
        self.assertRegex(terminal, r"\r[|/\\-] completion  0:01, at most 1:5\d more  \(the device is updating\)")
        self.assertIn("\r\x1b[K", terminal)  # the line is cleared when the wait ends
        self.assertIn("to the device's report)", terminal)  # the time left includes what follows the stream



class PortLostTests(DeviceBase):
    """The device pulled off the line (f28sim ends, its pty goes): the tool says the port
    was lost, in which phase and at which line, soon, with an exit class of its own."""

    def pulled(self, sim_args, when, *extra):
        """Runs the upgrade, ends f28sim once a standard error line satisfies when, and
        returns (exit status, the report, standard error, seconds from the pull to the end)."""
        img = self.image(text=sample_hex(records=100, password=SECRET_PASSWORD))
        report = self.path("run.json")
        sim = Sim("--start-in-loader", "--password", SECRET_PASSWORD, *sim_args)
        try:
            run = Running("-p", sim.port, "upgrade", "--image", img, "--progress", "plain", "--json-file", report,
                          *extra)
            self.assertIsNotNone(run.wait_for_line(when), run.err_lines)
            pulled = time.monotonic()
            sim.stop()
            code, out, err = run.finish()
            took = time.monotonic() - pulled
        finally:
            sim.stop()
        with open(report) as f:
            return code, json.load(f), err, took

    def test_a_pull_mid_stream_and_in_the_completion_wait_is_a_lost_port(self):
        cases = [("mid-stream", ["--baud", "19200"], progress_at_least(10), "the stream, at line ",
                  "the flash is only partly programmed", "stream"),
                 ("completion wait", ["--completion-delay", "30000"], lambda l: l.startswith("phase: completion"),
                  "the wait for the device's report of the update's end",
                  "every line was confirmed and the update started, but its end was not seen", "completion")]
        for what, args, when, during, state, phase in cases:
            with self.subTest(what):
                code, j, err, took = self.pulled(args, when)
                self.assertEqual(code, 13, err)
                self.assertLess(took, 5.0)
                self.assertEqual((j["exit"], j["class"], j["port_lost"], j["phase"]), (13, "port-lost", True, phase))
                self.assertIn("was lost (unplugged or hung up) during " + during, j["explanation"])
                self.assertIn(state, j["explanation"])
                self.assertIn("was lost (unplugged or hung up)", err)
                self.assertNotIn("not answered by the loader", err)
                self.assertNotIn("within about 2 minutes", err)
                if phase == "stream":
                    self.assertIn("at line %d of %d" % (j["lines_done"] + 1, j["lines_total"]), j["explanation"])

    def test_every_report_says_whether_the_port_was_lost(self):
        with Sim("--start-in-loader") as sim:
            for args in (("test",), ("version",), ("image", "info", self.image())):
                with self.subTest(args[0]):
                    self.assertIs(self.cli(sim, *args).json()["port_lost"], False)
        self.assertIs(run_cli("--json", "ports").json()["port_lost"], False)

    @unittest.skipUnless(sys.platform.startswith("linux"), "the children's CPU time")
    def test_a_device_gone_in_the_restart_wait_is_retried_gently_then_a_lost_port(self):
        # The device ends its update and leaves the line (a USB device that re-enumerates):
        # the tool retries a few times a second until --restart-wait is over.
        # The device is named by a link that goes with it: a pty's own name may be another's
        # pty a moment later on a busy machine.
        img = self.image()
        report = self.path("run.json")
        link = self.path("ttyDEVICE")
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--completion-delay", "100",
                 "--exit-after-update", "--link", link):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            begun = time.monotonic()
            r = run_cli("-p", link, "upgrade", "--image", img, "--expect-version", "1.0.0", "--restart-wait", "4",
                        "--json-file", report, "-v")
            took = time.monotonic() - begun
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.assertEqual(r.code, 13, r)
        with open(report) as f:
            j = json.load(f)
        self.assertEqual((j["class"], j["port_lost"], j["version_check"]), ("port-lost", True, "port-lost"))
        self.assertIn("went away", j["explanation"])
        self.assertIn("the version could not be checked", j["explanation"])
        self.assertNotIn("may not start", r.err)
        self.assertGreaterEqual(took, 4.0)
        self.assertLess(took, 20.0)
        self.assertLessEqual(j["version_tries"], 4 * 4 + 2)  # a few tries a second
        self.assertGreaterEqual(j["version_tries"], 4)
        self.assertLess(len((r.out + r.err).splitlines()), 60, r)
        self.assertEqual(r.out.count("com connected fail"), 1, r)
        cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        self.assertLess(cpu, 2.0)  # the tool's and f28sim's together, over a run of seconds

class AdapterLatencyTests(DeviceBase):
    """Lines slowed by a USB serial adapter's latency timer (f28sim --usb-latency): the tool
    says so once, with the remedy; at full speed it says nothing."""

    NOTE = "note: lines on "

    def flash(self, latency, *args, device_rate="115200", records=120):
        img = self.image(text=sample_hex(records=records, password=SECRET_PASSWORD))
        with Sim("--start-in-loader", "--start-unlocked", "--baud", device_rate, "--usb-latency", latency) as sim:
            r = run_cli("-p", sim.port, "-b", "115200", *args, "flash", img)
            self.assertEqual(r.code, 0, r)
            return sim, r

    def test_a_16_ms_adapter_gets_one_note_and_a_direct_line_none(self):
        sim, r = self.flash(16, "--json")
        j = json.loads(r.out)  # standard output holds the report alone
        self.assertEqual(r.err.count(self.NOTE), 1, r)
        self.assertIn(self.NOTE + sim.port + " go at", r.err)
        self.assertIn("latency timer", r.err)
        self.assertIn("/sys/bus/usb-serial/devices/ttyUSB0/latency_timer", r.err)
        self.assertTrue(j["adapter_latency_note"])
        self.assertGreater(j["lines_per_second"], 0)
        _, r = self.flash(0, "--json")
        self.assertNotIn(self.NOTE, r.err, r)
        j = json.loads(r.out)
        self.assertFalse(j["adapter_latency_note"])

    def test_a_device_slower_than_the_tools_rate_is_named_as_the_cause(self):
        # f28sim paces its line at 9600 bit/s, the tool is given 115200: the lines take
        # 9600's wire time, and the note says to give the tool the device's rate.
        sim, r = self.flash(0, "--json", device_rate="9600", records=55)
        self.assertEqual(r.err.count(self.NOTE), 1, r)
        self.assertIn("they take the wire time of 9600 bit/s", r.err)
        self.assertIn("give the tool the device's rate (-b 9600)", r.err)
        # A latency timer's note names the other cause too.
        sim, r = self.flash(16)
        self.assertIn("latency timer is the likely cause", r.err)
        self.assertIn("or the device runs at a lower bit rate than the tool's 115200", r.err)

    def test_quiet_keeps_the_note_to_the_report(self):
        _, r = self.flash(16, "-q", "--json")
        self.assertNotIn(self.NOTE, r.out + r.err, r)
        self.assertTrue(json.loads(r.out)["adapter_latency_note"])


class LineFailureTests(DeviceBase):
    """A stream that fails names its line, the line's word address, and what the loader
    answered."""

    def test_a_failed_line_is_named_with_its_address_and_the_loaders_answer(self):
        text = sample_hex(password=SECRET_PASSWORD)  # 14 data records from word 0x338000
        img = self.image(text=text)
        n = data_records(text)
        cases = [
            ("refused", ["--nak", "line:5+"], ["upgrade", "--image", img],
             "line 5 of %d (word address 0x338040) was refused by the loader (status 0xE0)" % n, 5, 0xE0,
             "run the whole upgrade again"),
            ("not answered", ["--silent", "line:5+"], ["upgrade", "--image", img],
             "line 5 of %d (word address 0x338040) was not answered by the loader" % n, 5, None,
             "check the cable and the bit rate"),
            ("locked", [], ["flash", img],
             "line 1 of %d (word address 0x338000) was refused by the loader (status 0xE1), which is locked" % n, 1,
             0xE1, "unlock the loader first"),
        ]
        for what, faults, args, words, line, status, hint in cases:
            with self.subTest(what), Sim("--start-in-loader", "--password", SECRET_PASSWORD, *faults) as sim:
                r = self.cli(sim, *args)
                j = self.assertOutcome(r, 8, -5)
                self.assertIn(words, j["explanation"])
                self.assertIn("the flash is only partly programmed (%d lines)" % (line - 1), j["explanation"])
                self.assertIn(hint, j["suggestion"])
                if status is not None:
                    self.assertNotIn("cable", j["suggestion"])  # a refusal is no line fault
                self.assertEqual((j["failed_line"], j["failed_word_address"]), (line, 0x338000 + 16 * (line - 1)))
                self.assertEqual(j.get("loader_status"), status)
                self.assertNoSecret(r)


class ResentLineTests(DeviceBase):
    """A line whose first write was lost is confirmed at its resend: the run says so."""

    def test_a_line_confirmed_at_a_resend_is_named_in_the_success_line_and_the_report(self):
        img = self.image()
        with Sim("--start-in-loader", "--start-unlocked", "--password", SECRET_PASSWORD, "--silent", "line:3",
                 "--silent", "line:7", "--verify", img) as sim:
            report = self.path("run.json")
            r = run_cli("-p", sim.port, "flash", img, "--json-file", report)
            self.assertEqual(r.code, 0, r)
            self.assertIn(", 2 lines confirmed only at a resend", r.out)
            with open(report) as f:
                self.assertEqual(json.load(f)["lines_resent"], 2)
            self.assertEqual(sim.stop(), 0, sim.output)
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--completion-delay", "100") as sim:
            r = run_cli("-p", sim.port, "upgrade", "--image", img, "--json")
            self.assertEqual((r.code, r.json()["lines_resent"]), (0, 0), r)
            self.assertNotIn("resend", r.err)


def counting_opens(ports, log):
    """The environment under which the tool notes each open of these ports in log."""
    if not CONFIG.open_counter:
        raise unittest.SkipTest("no open counter given")
    return {"LD_PRELOAD": CONFIG.open_counter, "F28UP_OPEN_WATCH": ":".join(ports), "F28UP_OPEN_LOG": log}


def opens_in(log):
    """The ports opened, one line an open, from the counter's log."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [line.strip() for line in f if line.strip()]


class OpenCountTests(DeviceBase):
    """The whole upgrade probes, wakes and upgrades a device on one open port."""

    def test_the_upgrade_opens_the_port_once(self):
        img = self.image()
        for what, extra in (("application", []), ("loader", ["--start-in-loader"]),
                            ("lines resent", ["--start-in-loader", "--silent", "line:3", "--silent", "line:4",
                                              "--silent", "line:8"])):
            with self.subTest(what):
                log = self.path(what + ".opens")
                with Sim("--password", SECRET_PASSWORD, "--completion-delay", "100", "--verify", img, *extra) as sim:
                    r = self.cli(sim, "upgrade", img, env=counting_opens([sim.port], log))
                    self.assertEqual(r.code, 0, r)
                    self.assertEqual(sim.stop(), 0, sim.output)
                self.assertEqual(len(opens_in(log)), 1, opens_in(log))
                # The resends counted from the library's events: lines 3 (twice) and 7.
                self.assertEqual(r.json()["lines_resent"], 2 if what == "lines resent" else 0)


class PortCauseTests(DeviceBase):
    """Why a port did not open: no such port, no serial port, held by another program,
    no permission; and the library's GBK messages shown in UTF-8."""

    def assertPortCause(self, r, cause, words):
        self.assertEqual(r.code, 3, r)
        j = r.json()
        self.assertEqual((j["class"], j["open_error"]), ("port", cause))
        self.assertIn(words, j["explanation"])
        return j

    def test_a_missing_path_and_no_serial_port(self):
        missing = self.path("no-such-tty")
        for what, port, cause, words in (("missing", missing, "missing", "there is no port " + missing),
                                         ("no serial port", "/dev/null", "not-serial",
                                          "/dev/null is not a serial port")):
            for cmd in ("test", "version"):  # -19 and -9
                with self.subTest(what, command=cmd):
                    self.assertPortCause(run_cli("-p", port, cmd, "--json"), cause, words)

    def test_a_port_held_by_another_program(self):
        import fcntl
        with Sim("--mute") as sim:
            fd = os.open(sim.port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                r = run_cli("-p", sim.port, "test", "--json")
                j = self.assertPortCause(r, "busy", sim.port + " is held by another program")
                if sys.platform.startswith("linux"):
                    self.assertIn("pid %d)" % os.getpid(), j["explanation"])
                self.assertIn("close it", j["suggestion"])
            finally:
                os.close(fd)
            # Another f28upgrade waiting for the device's answer (5 s).
            other = Running("-p", sim.port, "test")
            try:
                time.sleep(0.5)
                r = run_cli("-p", sim.port, "version", "--json")
                j = self.assertPortCause(r, "busy", "held by another program")
                if sys.platform.startswith("linux"):
                    self.assertIn("(f28upgrade, pid %d)" % other.proc.pid, j["explanation"])
            finally:
                other.proc.send_signal(signal.SIGINT)
                other.finish()

    @unittest.skipUnless(hasattr(os, "getuid") and os.getuid() == 0, "needs another user than the port's owner")
    def test_a_port_this_user_may_not_use(self):
        if not others_may_run(CONFIG.cli):
            self.skipTest("the tool lies where another user cannot run it")
        with Sim("--mute") as sim:
            def nobody():
                os.setgid(65534)
                os.setuid(65534)
            proc = subprocess.run([CONFIG.cli, "-p", sim.port, "test", "--json"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, preexec_fn=nobody, timeout=30)
            r = Result(proc)
            j = self.assertPortCause(r, "denied", "you may not use " + sim.port)
            group = __import__("grp").getgrgid(os.stat(sim.port).st_gid).gr_name
            # The port's group (joining root is no advice), and the usual one.
            self.assertIn("sudo usermod -aG %s $USER" % (group if group != "root" else "dialout"), j["suggestion"])
            self.assertIn("dialout", j["suggestion"])

    def test_the_librarys_gbk_messages_are_shown_in_utf8(self):
        missing = self.path("no-such-tty")
        gbk, utf8 = b"com connected fail\xa3\xa1", "com connected fail！".encode("utf-8")
        for what, env, want, not_want in (("a UTF-8 terminal", {"LANG": "C.UTF-8", "LC_ALL": ""}, utf8, gbk),
                                          ("no locale", {"LANG": "", "LC_ALL": "", "LC_CTYPE": ""}, utf8, gbk),
                                          ("a GBK terminal", {"LC_ALL": "zh_CN.GBK"}, gbk, utf8)):
            with self.subTest(what):
                out = run_cli("-p", missing, "test", env=env).out.encode("latin-1")
                self.assertIn(want, out)
                self.assertNotIn(not_want, out)


class SecretTests(DeviceBase):
    """Passwords and keys: warned about on the command line, read from standard input,
    held by a process that cannot be dumped."""

    def test_a_secret_on_the_command_line_gets_a_warning(self):
        img = self.image("other.img", extra=("--key", OTHER_KEY))
        key = self.write("key.txt", OTHER_KEY + "\n")
        pw = self.write("pw.txt", SECRET_PASSWORD + "\n")
        missing = self.path("no-such-tty")
        cases = [("--password", ["-p", missing, "unlock", "--password", SECRET_PASSWORD], "a password"),
                 ("--password=", ["-p", missing, "upgrade", "--image", img, "--key", OTHER_KEY,
                                  "--password=" + SECRET_PASSWORD], "a password"),
                 ("--key", ["--key", OTHER_KEY, "image", "info", img], "an image key"),
                 ("--password-file", ["-p", missing, "unlock", "--password-file", pw], None),
                 ("--key-file", ["--key-file", key, "image", "info", img], None)]
        for what, args, secret in cases:
            with self.subTest(what):
                r = run_cli(*args)
                warnings = [l for l in r.err.splitlines() if l.startswith("f28upgrade: warning: ")]
                if secret is None:
                    self.assertEqual(warnings, [], r)
                else:
                    self.assertTrue(any(w.startswith("f28upgrade: warning: %s on the command line can be read by "
                                                     "other users" % secret) and "-file -" in w for w in warnings),
                                    warnings)
                self.assertNoSecret(r)
        self.assertEqual(len([l for l in run_cli(*cases[1][1]).err.splitlines() if "warning:" in l]), 2)

    def test_secrets_from_standard_input(self):
        img = self.image("other.img", extra=("--key", OTHER_KEY))

        def fed(text, *args):
            cmd = [CONFIG.cli] + [str(a) for a in args]
            proc = subprocess.run(cmd, input=text.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=60)
            return Result(proc)
        r = fed(OTHER_KEY + "\r\n", "--key-file", "-", "image", "info", img, "--json")
        self.assertEqual(r.code, 0, r)
        self.assertNoSecret(r)
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD) as sim:
            r = fed("F" * 32 + "\n", "-p", sim.port, "unlock", "--password-file", "-", "--json")
            self.assertOutcome(r, 6, -3)  # read, and refused by the device
            r = fed(SECRET_PASSWORD + "\n", "-p", sim.port, "unlock", "--password-file", "-", "--json")
            self.assertOutcome(r, 0, 0)
            self.assertEqual(r.json()["password_source"], "given")
            self.assertNoSecret(r)
        cases = [("nothing", "", ["-p", self.path("tty"), "unlock", "--password-file", "-"], 2),
                 ("both from standard input", SECRET_PASSWORD + "\n",
                  ["--key-file", "-", "-p", self.path("tty"), "upgrade", "--image", img, "--password-file", "-"], 2)]
        for what, text, args, status in cases:
            with self.subTest(what):
                r = fed(text, *args, "--json")
                self.assertEqual(r.code, status, r)

    @unittest.skipUnless(sys.platform.startswith("linux"), "Linux: /proc and prctl")
    def test_the_process_cannot_be_dumped_while_it_holds_secrets(self):
        # Run as another user than the one who looks (root may look at anything): the files
        # of a process that cannot be dumped belong to root, not to its user.
        as_user = os.getuid() == 0
        if as_user and not others_may_run(CONFIG.cli):
            self.skipTest("the tool lies where another user cannot run it")
        nobody = 65534

        def drop():
            if as_user:
                os.setgid(nobody)
                os.setuid(nobody)
        img = self.image()
        os.chmod(self.dir, 0o755)
        os.chmod(img, 0o644)
        for what, args, dumpable in (
                ("a password from standard input", ["unlock", "--password-file", "-"], False),
                ("a key from standard input, a password given", ["upgrade", "--image", img, "--key-file", "-",
                                                                "--password", SECRET_PASSWORD], False)):
            with self.subTest(what):
                proc = subprocess.Popen([CONFIG.cli, "-p", "/no-such-tty"] + args, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=drop)
                try:
                    time.sleep(0.5)  # waiting for its standard input
                    self.assertIsNone(proc.poll())
                    status = "/proc/%d/status" % proc.pid
                    with open(status) as f:
                        uid = int(next(l for l in f if l.startswith("Uid:")).split()[1])
                    self.assertNotEqual(uid, 0)
                    self.assertEqual(os.stat(status).st_uid, uid if dumpable else 0)
                    with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                        cmdline = f.read().decode("latin-1")
                    self.assertNotIn(SECRET_PASSWORD[:8], cmdline)  # hidden in its arguments
                finally:
                    proc.communicate((OTHER_KEY if "key" in what else SECRET_PASSWORD).encode() + b"\n", timeout=30)


class InterruptTests(DeviceBase):
    """Ctrl-C (SIGINT), SIGTERM and a reader of the output that goes away, in real time
    against f28sim (seconds each)."""

    # Long enough to be interrupted in the middle: 100 records at 19200 bit/s take
    # about 3 s.
    RECORDS = 100

    def long_image(self):
        self.text = sample_hex(records=self.RECORDS, password=SECRET_PASSWORD)
        self.lines = data_records(self.text)
        return self.image(text=self.text)

    def test_sigint_in_the_stream_stops_between_lines_and_the_same_upgrade_finishes_it(self):
        img = self.long_image()
        log = self.path("sim.log")
        report = self.path("run.json")
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--baud", "19200", "--completion-delay",
                 "200", "--log", log, "--verify", img) as sim:
            run = Running("-p", sim.port, "upgrade", "--image", img, "--progress", "plain", "--json-file", report)
            self.assertIsNotNone(run.wait_for_line(progress_at_least(10)), run.err_lines)
            run.proc.send_signal(signal.SIGINT)
            code, out, err = run.finish()
            self.assertEqual(code, 11, err)
            with open(report) as f:
                j = json.load(f)
            self.assertEqual((j["exit"], j["class"], j["code"]), (11, "interrupted", -22))
            done = j["lines_done"]
            self.assertGreaterEqual(done, 10)
            self.assertLess(done, self.lines)
            # One line: where the device was left and what to run next.
            self.assertIn("f28upgrade upgrade: interrupted: the device is in its upgrade loader with %d of %d "
                          "lines programmed; run the same upgrade again" % (done, self.lines), err)
            # The stream was stopped, not failed.
            self.assertRegex(err, r"phase: stream stopped after \d")
            self.assertNotIn("stream failed", err)
            self.assertNoSecret(Result(subprocess.CompletedProcess([], 0, out.encode(), err.encode())))
            time.sleep(0.3)
            with open(log) as f:
                frames = f.read()
            self.assertNotIn("start-update", frames)  # never started
            # No line after the stop: the one whose answer was awaited at most.
            self.assertIn(frames.count(" in line "), (done, done + 1))
            # The same upgrade again finishes the job.
            r = self.cli(sim, "upgrade", "--image", img)
            self.assertOutcome(r, 0, 0)
            self.assertEqual(sim.stop(), 0, sim.output)
            self.assertIn("VERIFIED", sim.output)

    def test_a_wait_ends_at_its_next_poll(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(sig).name), Sim("--mute") as sim:
                run = Running("-p", sim.port, "test", "--json")
                time.sleep(0.8)  # in the test command's wait (5 s in all)
                begun = time.monotonic()
                run.proc.send_signal(sig)
                code, out, err = run.finish()
                self.assertEqual(code, 11, err)
                self.assertLess(time.monotonic() - begun, 1.0)
                j = Result(subprocess.CompletedProcess([], code, out.encode(), b"")).json()
                self.assertEqual((j["class"], j["code"]), ("interrupted", -22))
                self.assertIn("f28upgrade test: interrupted: nothing on the device was changed", err)

    def test_a_second_signal_ends_the_tool_at_once(self):
        # After the first, the tool stops the call and writes its report into a FIFO that
        # nobody reads: it waits there until the second.
        fifo = self.path("report.fifo")
        os.mkfifo(fifo)
        with Sim("--mute") as sim:
            run = Running("-p", sim.port, "test", "--json-file", fifo)
            time.sleep(0.8)
            run.proc.send_signal(signal.SIGINT)
            time.sleep(0.5)
            self.assertIsNone(run.proc.poll())  # waiting for a reader of the report
            begun = time.monotonic()
            run.proc.send_signal(signal.SIGINT)
            code, _, err = run.finish()
            self.assertEqual(code, -signal.SIGINT, err)  # ended by the signal itself
            self.assertLess(time.monotonic() - begun, 1.0)

    def test_a_reader_that_goes_away_does_not_stop_the_upgrade(self):
        img = self.long_image()
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--baud", "57600", "--completion-delay",
                 "200", "--verify", img) as sim:
            # upgrade ... | head -n 2
            run = Running("-p", sim.port, "upgrade", "--image", img, "--progress", "plain")
            for _ in range(2):
                run.proc.stdout.readline()
            run.proc.stdout.close()
            run.proc.stdout = None
            code, _, err = run.finish()
            self.assertEqual(code, 0, err)  # not killed by SIGPIPE
            self.assertIn("progress: %d/%d lines" % (self.lines, self.lines), err)
            self.assertEqual(sim.stop(), 0, sim.output)
            self.assertIn("VERIFIED", sim.output)


class ImageCopyTests(DeviceBase):
    """The library is handed, in memory, the bytes the tool read and checked: no copy of
    them is written anywhere, and a file changed after the check changes nothing."""

    def wait_for_frame(self, log, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(log):
                with open(log) as f:
                    if " in " in f.read():
                        return True
            time.sleep(0.02)
        return False

    def test_an_image_replaced_after_the_check_is_not_programmed(self):
        img = self.image(text=sample_hex(password=SECRET_PASSWORD))
        other = self.image("other.img", text=sample_hex(records=14, password=SECRET_PASSWORD))
        tmp = self.path("tmp")
        os.mkdir(tmp)
        log = self.path("sim.log")
        before = sorted(os.listdir(self.dir))
        # The device runs its application: the loader steps begin a second or more after
        # the tool's check.
        with Sim("--password", SECRET_PASSWORD, "--completion-delay", "200", "--log", log, "--verify", img) as sim:
            run = Running("-p", sim.port, "upgrade", "--image", img, "--json", env={"TMPDIR": tmp, "TMP": tmp,
                                                                                   "TEMP": tmp})
            self.assertTrue(self.wait_for_frame(log), run.err_lines)
            os.replace(other, img)  # another image in place of the one checked
            # No copy of the image anywhere: not in the temporary folder, not beside it.
            self.assertEqual(os.listdir(tmp), [])
            self.assertEqual(sorted(os.listdir(self.dir)), sorted(set(before) - {"other.img"} | {"sim.log"}))
            code, out, err = run.finish(timeout=120)
            self.assertEqual(code, 0, err)
            self.assertEqual(sim.stop(), 0, sim.output)
            self.assertIn("VERIFIED", sim.output)  # the image checked, not its replacement
        self.assertEqual(os.listdir(tmp), [])

    def test_no_copy_is_left_behind(self):
        img = self.image(text=sample_hex(password=SECRET_PASSWORD))
        tmp = self.path("tmp")
        os.mkdir(tmp)
        env = {"TMPDIR": tmp}
        cases = [("a failed stream", ["--silent", "line:3+"], ["upgrade", "--image", img], 8),
                 ("a refused unlock", ["--refuse-unlock"], ["upgrade", "--image", img], 6),
                 ("flash, locked", [], ["flash", img], 8),
                 ("a success", ["--completion-delay", "100"], ["upgrade", "--image", img], 0)]
        for what, faults, args, status in cases:
            with self.subTest(what), Sim("--start-in-loader", "--password", SECRET_PASSWORD, *faults) as sim:
                r = run_cli("-p", sim.port, *args, "--json", env=env)
                self.assertEqual(r.code, status, r)
                self.assertEqual(os.listdir(tmp), [])
        # Interrupted once, and twice (the second ends the tool at once: it still removes
        # the copy).
        fifo = self.path("report.fifo")
        os.mkfifo(fifo)
        for signals in (1, 2):
            with self.subTest(signals=signals), Sim("--start-in-loader", "--password", SECRET_PASSWORD,
                                                    "--baud", "19200") as sim:
                big = self.image("big.img", text=sample_hex(records=100, password=SECRET_PASSWORD))
                report = fifo if signals == 2 else self.path("run.json")
                run = Running("-p", sim.port, "upgrade", "--image", big, "--progress", "plain", "--json-file",
                              report, env=env)
                self.assertIsNotNone(run.wait_for_line(progress_at_least(5)), run.err_lines)
                run.proc.send_signal(signal.SIGINT)
                if signals == 2:
                    time.sleep(0.5)
                    self.assertIsNone(run.proc.poll())  # waiting for a reader of the report
                    run.proc.send_signal(signal.SIGINT)
                code, _, err = run.finish()
                self.assertEqual(code, 11 if signals == 1 else -signal.SIGINT, err)
                self.assertEqual(os.listdir(tmp), [])


class ReleaseCheckTests(DeviceBase):
    """--expect-sha256 and --require-signature: an image that is not the one released is
    refused before the device is touched; the one released is programmed."""

    def frames(self, log):
        time.sleep(0.2)
        with open(log) as f:
            return [l for l in f.read().splitlines() if " in " in l]

    def test_expect_sha256(self):
        import hashlib
        img = self.image()
        with open(img, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        log = self.path("sim.log")
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--completion-delay", "100", "--log", log,
                 "--verify", img) as sim:
            other = digest[:-1] + ("0" if digest[-1] != "0" else "1")
            for command in ("upgrade", "flash"):
                with self.subTest(command):
                    r = self.cli(sim, command, img, "--expect-sha256", other)
                    j = self.assertOutcome(r, 9, None)
                    self.assertEqual((j["class"], j["expected_sha256"], j["image_sha256"]), ("image", other, digest))
                    self.assertIn("not the one expected", r.err)
            for bad in ("xyz", digest[:-1], digest + "0"):
                with self.subTest(bad):
                    self.assertEqual(self.cli(sim, "upgrade", img, "--expect-sha256", bad).code, 2)
            self.assertEqual(self.frames(log), [])
            r = self.cli(sim, "upgrade", img, "--expect-sha256", digest.upper())
            j = self.assertOutcome(r, 0, 0)
            self.assertEqual(j["expected_sha256"], digest)
            self.assertEqual(sim.stop(), 0, sim.output)
            self.assertIn("VERIFIED", sim.output)

    def test_require_signature(self):
        img = self.image()
        unsigned = self.image("unsigned.img")
        openssl_sign("ec", img)
        bad_sig = flip_byte(img + ".sig", 10, self.path("bad.sig"))
        openssl_sign("other", img, self.path("other.sig"))
        pub = Keys.path("ec.pub")
        log = self.path("sim.log")
        env = {"F28UP_REQUIRE_SIGNATURE": pub}
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--completion-delay", "100", "--log", log,
                 "--verify", img) as sim:
            cases = [
                ("unsigned", ["upgrade", unsigned, "--require-signature", pub], None, 9, "missing"),
                ("unsigned, by the environment", ["upgrade", unsigned], env, 9, "missing"),
                ("unsigned, flash", ["flash", unsigned], env, 9, "missing"),
                ("a changed signature", ["upgrade", img, "--signature", bad_sig], env, 9, None),
                ("another key's signature", ["upgrade", img, "--signature", self.path("other.sig")], env, 9,
                 "mismatch"),
                ("the key file missing", ["upgrade", img, "--require-signature", self.path("none.pub")], None, 10,
                 "no-key"),
            ]
            for what, args, e, status, verdict in cases:
                with self.subTest(what):
                    r = self.cli(sim, *args, env=e)
                    j = self.assertOutcome(r, status, None)
                    if verdict:
                        self.assertEqual(j["signature"], verdict)
                    else:
                        self.assertIn(j["signature"], ("mismatch", "malformed"))
            r = self.cli(sim, "upgrade", img, "--signature", img + ".sig")
            self.assertEqual(r.code, 2, r)  # --signature alone checks nothing
            self.assertEqual(self.frames(log), [])
            r = self.cli(sim, "upgrade", img, env=env)
            j = self.assertOutcome(r, 0, 0)
            self.assertEqual((j["signature"], j["signature_key_sha256"]), ("verified", key_fingerprint("ec")))
            self.assertIn("the image's signature is good", r.err)
            self.assertEqual(sim.stop(), 0, sim.output)
            self.assertIn("VERIFIED", sim.output)


class ClosedStreamsTests(DeviceBase):
    """The tool started with standard output, error or input closed."""

    def test_closed_standard_streams_make_no_noise_on_the_line(self):
        img = self.image(text=sample_hex(password=SECRET_PASSWORD))
        for what, closing in (("stdout", ">&-"), ("stderr", "2>&-"), ("all three", "<&- >&- 2>&-")):
            with self.subTest(what):
                log = self.path("sim-%d.log" % len(closing))
                report = self.path("run-%d.json" % len(closing))
                with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--completion-delay", "200", "--log",
                         log, "--verify", img) as sim:
                    proc = subprocess.Popen(["sh", "-c", 'exec "$@" ' + closing, "sh", CONFIG.cli, "-p", sim.port,
                                             "upgrade", "--image", img, "--json-file", report],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
                    # While it talks to the device, each closed stream is the null device
                    # (no file it opened took the number).
                    self.assertTrue(ImageCopyTests.wait_for_frame(self, log))
                    if sys.platform.startswith("linux"):
                        for fd in (0, 1, 2):
                            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (proc.pid, fd)), "/dev/null")
                    self.assertEqual(proc.wait(120), 0)
                    self.assertEqual(sim.stop(), 0, sim.output)
                with open(log) as f:
                    frames = f.read()
                # The loader sees its own frames and nothing else.
                noise = [l for l in frames.splitlines() if " in noise" in l or " in bad" in l]
                self.assertEqual(noise, [], frames)
                with open(report) as f:
                    self.assertEqual(json.load(f)["exit"], 0)


class WineUpgradeTests(DeviceBase):
    """The Windows program under Wine: a COM port name linked to the simulator's pty."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        prefix = os.environ.get("WINEPREFIX", "")
        if not CONFIG.runner or not prefix or not os.path.isdir(os.path.join(prefix, "dosdevices")):
            raise unittest.SkipTest("needs the Windows program, a runner and an initialised WINEPREFIX")
        cls.dosdevices = os.path.join(prefix, "dosdevices")

    def com_port(self):
        for n in range(41, 90):
            if not os.path.lexists(os.path.join(self.dosdevices, "com%d" % n)):
                return "COM%d" % n
        self.skipTest("no free COM port name in the Wine prefix")

    def test_whole_upgrade_through_a_com_port(self):
        text = sample_hex(password=SECRET_PASSWORD)
        img = self.image(text=text)
        port = self.com_port()
        link = os.path.join(self.dosdevices, port.lower())
        # The completion report must come a poll (100 ms) or more after the start
        # acknowledgement, or both arrive in one read and the report is not seen.
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--completion-delay", "1000",
                 "--verify", img, "--link", link) as sim:
            r = run_cli("-p", port, "upgrade", "--image", img, "--json")
            j = self.assertOutcome(r, 0, 0)
            n = data_records(text)
            self.assertEqual((j["lines_done"], j["progress_calls"]), (n, n))
            self.assertNoSecret(r)
            # The library's relayed lines (standard error, with --json) end in CR LF once.
            self.assertIn("device update success", r.err)
            self.assertNotIn("\r\r\n", r.err)
            self.assertEqual(sim.stop(), 0, sim.output)
        r = run_cli("-p", port, "test", "--json")  # the link is gone with the simulator
        self.assertEqual(r.code, 3, r)


class WineInterruptTests(WineUpgradeTests):
    """Ctrl-C for the Windows program under Wine: a SIGINT to the Wine process reaches the
    program as a console CTRL_C_EVENT."""

    def test_whole_upgrade_through_a_com_port(self):
        pass  # the base class's test, run there

    def leftovers(self):
        import glob
        users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
        return glob.glob(os.path.join(users, "**", "f28upgrade-*"), recursive=True)

    def test_ctrl_c_ends_a_wait_with_the_report(self):
        port = self.com_port()
        with Sim("--mute", "--link", os.path.join(self.dosdevices, port.lower())) as sim:
            run = Running("-p", port, "test", "--json", "--progress", "plain")
            self.assertIsNotNone(run.wait_for_line(lambda l: l == "phase: test"), run.err_lines)
            time.sleep(0.5)
            run.proc.send_signal(signal.SIGINT)
            code, out, err = run.finish()
            self.assertEqual(code, 11, err)
            j = Result(subprocess.CompletedProcess([], code, out.encode("latin-1"), b"")).json()
            self.assertEqual((j["class"], j["code"]), ("interrupted", -22))

    def test_ctrl_c_in_the_stream_then_the_same_upgrade(self):
        text = sample_hex(records=100, password=SECRET_PASSWORD)
        img = self.image(text=text)
        port = self.com_port()
        before = self.leftovers()
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--baud", "19200", "--completion-delay", "1000",
                 "--verify", img, "--link", os.path.join(self.dosdevices, port.lower())) as sim:
            run = Running("-p", port, "upgrade", "--image", img, "--progress", "plain", "--json")
            self.assertIsNotNone(run.wait_for_line(progress_at_least(10)), run.err_lines)
            run.proc.send_signal(signal.SIGINT)
            code, out, err = run.finish()
            self.assertEqual(code, 11, err)
            self.assertIn("interrupted: the device is in its upgrade loader with", err)
            self.assertEqual(self.leftovers(), before)  # the image copy is gone
            r = run_cli("-p", port, "upgrade", "--image", img, "--json")
            self.assertOutcome(r, 0, 0)
            self.assertEqual(sim.stop(), 0, sim.output)
            self.assertIn("VERIFIED", sim.output)


class WineReleaseCheckTests(WineUpgradeTests):
    """--require-signature and --expect-sha256 of the Windows program (CNG) under Wine,
    through a COM port: refused before the device is touched, the good one programmed."""

    def test_whole_upgrade_through_a_com_port(self):
        pass  # the base class's test, run there

    def test_a_signed_image_only(self):
        import hashlib
        img = self.image()
        unsigned = self.image("unsigned.img")
        openssl_sign("ec", img)
        openssl_sign("other", img, self.path("other.sig"))
        openssl_sign("rsa1024", img, self.path("rsa1024.sig"))
        with open(img, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        pub = Keys.path("ec.pub")
        env = {"F28UP_REQUIRE_SIGNATURE": pub}
        port = self.com_port()
        log = self.path("sim.log")
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--completion-delay", "1000", "--log", log,
                 "--verify", img, "--link", os.path.join(self.dosdevices, port.lower())) as sim:
            cases = [
                ("unsigned", ["upgrade", unsigned], env, 9, "missing"),
                ("another key's signature", ["upgrade", img, "--signature", self.path("other.sig")], env, 9,
                 "mismatch"),
                ("RSA 1024", ["upgrade", img, "--signature", self.path("rsa1024.sig"), "--require-signature",
                              Keys.path("rsa1024.pub")], None, 9, "key-refused"),
                ("another hash", ["upgrade", img, "--expect-sha256", "0" * 64], None, 9, None),
            ]
            for what, args, e, status, verdict in cases:
                with self.subTest(what):
                    r = run_cli("-p", port, *args, "--json", env=e)
                    self.assertEqual(r.code, status, r)
                    if verdict:
                        self.assertEqual(r.json()["signature"], verdict)
            time.sleep(0.2)
            with open(log) as f:
                self.assertNotIn(" in ", f.read())
            r = run_cli("-p", port, "upgrade", img, "--expect-sha256", digest.upper(), "--json", env=env)
            j = self.assertOutcome(r, 0, 0)
            self.assertEqual((j["signature"], j["signature_key_sha256"]), ("verified", key_fingerprint("ec")))
            self.assertEqual(sim.stop(), 0, sim.output)
            self.assertIn("VERIFIED", sim.output)

# ---- firmware as the toolchain gives it ----------------------------------------------

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
FIXTURE_KEY = "Fixture-Key-0042"
NEW_PASSWORD = "5A3C960FA5C369F0123456789ABCDEF1"


def loader_words(text):
    """The flash words of a word-addressed Intel HEX text as the library's walk takes
    it: {word: value}, each record's words high byte first."""
    words, upper = {}, 0
    for line in text.split("\r\n"):
        if not line.startswith(":"):
            continue
        count, address, rtype = int(line[1:3], 16), int(line[3:7], 16), line[7:9]
        data = bytes.fromhex(line[9:9 + 2 * count])
        if rtype == "04":
            upper = int(line[9:13], 16) << 16
        elif rtype != "01":
            for k in range(0, count, 2):
                words[upper + address + k // 2] = (data[k] << 8) | data[k + 1]
    return words


def walk_ranges(text):
    """The ranges of words that image info shows: consecutive records merged, cut where
    a sector ends; [(first, last, sector)]."""
    ranges, upper = [], 0
    for line in text.split("\r\n"):
        if not line.startswith(":"):
            continue
        count, address, rtype = int(line[1:3], 16), int(line[3:7], 16), line[8]
        if rtype == "4":
            upper = int(line[9:13], 16) << 16
        elif rtype != "1":
            first, end = upper + address, upper + address + (count + 1) // 2
            if ranges and ranges[-1][1] == first:
                ranges[-1][1] = end
            else:
                ranges.append([first, end])
    out = []
    for first, end in ranges:
        while first < end:
            inside = 0x300000 <= first < 0x340000
            stop = min(end, (first // 0x8000 + 1) * 0x8000) if inside else end
            out.append((first, stop - 1, "HGFEDCBA"[(first - 0x300000) // 0x8000] if inside else None))
            first = stop
    return out


def assert_loader_form(test, text):
    """Word addresses, type 04 alone for addresses, aligned records of at most 32 bytes
    that never cross a 16-word boundary, upper case, CR LF, the password words in a
    record of their own right after :020000040033C7, the end-of-file record last."""
    test.assertTrue(text.endswith(":00000001FF\r\n"), text[-40:])
    lines = text.split("\r\n")[:-1]
    test.assertNotIn("\n", "".join(lines))
    upper = None
    for k, line in enumerate(lines):
        test.assertEqual(line, line.upper())
        count, address, rtype = int(line[1:3], 16), int(line[3:7], 16), line[7:9]
        test.assertIn(rtype, ("00", "01", "04"), line)
        if rtype == "04":
            upper = int(line[9:13], 16)
            continue
        if rtype == "01":
            test.assertEqual(k, len(lines) - 1)
            continue
        test.assertIsNotNone(upper)
        test.assertLessEqual(count, 32)
        test.assertEqual(count % 2, 0)
        first = (upper << 16) + address
        test.assertEqual(first // 16, (first + count // 2 - 1) // 16, line)  # one 16-word block
        in_password = 0x33FFF8 <= first < 0x340000
        test.assertEqual(in_password, (first + count // 2 - 1) >= 0x33FFF8 and first >= 0x33FFF8, line)
        if in_password:
            test.assertEqual(lines[k - 1], ":020000040033C7")
    # A short record only where the data ends, a gap starts or the password words begin.
    words = loader_words(text)
    upper = 0
    for line in lines[:-1]:
        count, address, rtype = int(line[1:3], 16), int(line[3:7], 16), line[7:9]
        if rtype == "04":
            upper = int(line[9:13], 16) << 16
        elif count < 32:
            end = upper + address + count // 2
            test.assertTrue(end not in words or end % 16 == 0 or end == 0x33FFF8, line)
    return words


class ToolchainFiles:
    """Firmware files as a toolchain or srec_cat writes them (for a Workdir)."""

    # 0x45 bytes of code (an odd number: the last word half given) at byte address
    # 0x600000 = word 0x300000, the password at bytes 0x67FFF0 = words 0x33FFF8.
    CODE = b"F28335 toolchain output, code section " * 3

    def expected_words(self, code=None, password=SECRET_PASSWORD, base=0x300000):
        code = self.CODE[:0x45] if code is None else code
        padded = code + (b"\xff" if len(code) % 2 else b"")
        words = {base + k // 2: (padded[k] << 8) | padded[k + 1] for k in range(0, len(padded), 2)}
        pw = bytes.fromhex(password)
        words.update({0x33FFF8 + k: (pw[2 * k] << 8) | pw[2 * k + 1] for k in range(8)})
        return words

    def srec_cat(self, name, *output):
        """srec_cat's byte-addressed output of the code and the password."""
        code = self.write(name + ".bin", self.CODE[:0x45])
        pw = self.write(name + ".pw.bin", bytes.fromhex(SECRET_PASSWORD))
        subprocess.run(["srec_cat", code, "-binary", "-offset", "0x600000", pw, "-binary", "-offset", "0x67FFF0",
                        "-o", self.path(name)] + list(output), check=True)
        return self.path(name)

    def word_hex(self, name, words, block=32, lf=False):
        """Word-addressed Intel HEX of records of block bytes, upper addresses as needed."""
        lines, upper, items = [], None, sorted(words.items())
        k = 0
        while k < len(items):
            first = items[k][0]
            data = b""
            while k < len(items) and items[k][0] == first + len(data) // 2 and len(data) < block \
                    and (items[k][0] >> 16) == (first >> 16):
                data += bytes([items[k][1] >> 8, items[k][1] & 0xFF])
                k += 1
            if first >> 16 != upper:
                upper = first >> 16
                lines.append(record(2, 0, 4, [upper >> 8, upper & 0xFF]))
            lines.append(record(len(data), first & 0xFFFF, 0, data))
        lines.append(record(0, 0, 1, []))
        text = "".join(lines)
        return self.write(name, text.replace("\r\n", "\n") if lf else text)

    def encode(self, src, *extra, code=0):
        out = self.path(os.path.basename(src) + ".img")
        r = run_cli("image", "encode", src, out, "--json", *extra)
        self.assertEqual(r.code, code, r)
        return r, out

    def decoded(self, img):
        r = run_cli("image", "decode", img, img + ".hex")
        self.assertEqual(r.code, 0, r)
        with open(img + ".hex", "rb") as f:
            return f.read().decode("ascii")

    def read_text(self, path):
        with open(path, newline="") as f:
            return f.read()

    def forms(self):
        """(what, file, encode options, the words it must give, addressing) of each form."""
        expected = self.expected_words()
        odd_end = self.expected_words(code=self.CODE[:0x4A])  # words up to 0x300024: an odd word last
        return [
            ("srec_cat Intel HEX, byte-addressed", self.srec_cat("bytes.hex", "-intel", "-crlf"), [], expected, "byte"),
            ("srec_cat S-records (S2), byte-addressed", self.srec_cat("bytes.s28", "-motorola"), [], expected, "byte"),
            ("srec_cat S-records (S3), byte-addressed",
             self.srec_cat("bytes.s37", "-motorola", "-address-length=4"), [], expected, "byte"),
            ("srec_cat 64-byte records", self.srec_cat("long.hex", "-intel", "-output_block_size=64"), [],
             expected, "byte"),
            ("word-addressed, 64-byte records, LF", self.word_hex("words64.hex", expected, block=64, lf=True), [],
             expected, "word"),
            ("word-addressed, 8-byte records", self.word_hex("words8.hex", expected, block=8), [], expected, "word"),
            ("word-addressed, data ending on an odd word", self.word_hex("odd.hex", odd_end, block=64), [], odd_end,
             "word"),
            ("byte-addressed, said so", self.srec_cat("said.hex", "-intel"), ["--addressing", "byte"], expected,
             "byte"),
        ]


class EncodeTests(ToolchainFiles, Workdir):
    """image encode from what the toolchain gives; image info against the flash."""

    def test_each_toolchain_form_becomes_the_loaders_form(self):
        expected = self.expected_words()
        for what, src, extra, words, addressing in self.forms():
            with self.subTest(what):
                r, img = self.encode(src, *extra)
                j = r.json()
                self.assertEqual(j["addressing"], addressing)
                self.assertTrue(j["converted"])
                text = self.decoded(img)
                self.assertEqual(assert_loader_form(self, text), words)
                self.assertIn(":020000040033C7\r\n:10FFF800" + SECRET_PASSWORD, text)
                info = run_cli("image", "info", img, "--json").json()
                self.assertEqual(info["result"], "ok")
                self.assertTrue(info["summary"]["password_line"])
        # The other byte order.
        src = self.srec_cat("low.hex", "-intel")
        r, img = self.encode(src, "--low-byte-first")
        swapped = {w: ((v & 0xFF) << 8) | (v >> 8) for w, v in expected.items()}
        self.assertEqual(loader_words(self.decoded(img)), swapped)

    def test_an_image_in_the_loaders_form_is_enciphered_unchanged(self):
        text = sample_hex(password=SECRET_PASSWORD)
        r, img = self.encode(self.write("fw.hex", text))
        self.assertFalse(r.json()["converted"])
        self.assertEqual(self.decoded(img), text)

    def test_refusals_name_the_line_that_is_wrong(self):
        upper33 = record(2, 0, 4, [0x00, 0x33])
        eof = record(0, 0, 1, [])
        cases = [
            ("outside the flash", upper33 + record(4, 0x8000, 0, [1, 2, 3, 4]) + record(2, 0, 4, [0x00, 0x34]) +
             record(4, 0x0000, 0, [1, 2, 3, 4]) + eof, [], ["line 4", "0x340000", "outside the flash"]),
            ("overlapping", upper33 + record(8, 0x8000, 0, range(8)) + record(4, 0x8002, 0, range(4)) + eof, [],
             ["line 3", "line 2", "overlap"]),
            ("ambiguous", upper33 + record(4, 0x8000, 0, range(4)) + record(2, 0, 4, [0x00, 0x60]) +
             record(4, 0x0000, 0, range(4)) + eof, [], ["line 2", "line 4", "ambiguous", "--addressing"]),
            ("odd, word-addressed", upper33 + record(3, 0x8000, 0, range(3)) + eof, ["--addressing", "word"],
             ["line 2", "even"]),
            ("a checksum", upper33 + record(4, 0x8000, 0, range(4))[:-4] + "00\r\n" + eof, [], ["line 2", "checksum"]),
            ("an all-zero password", self.read_text(self.word_hex("zero.hex", self.expected_words(
                password="0" * 32))), [], ["0x0000", "--allow-permanent-lock"]),
        ]
        for what, text, extra, words in cases:
            with self.subTest(what):
                src = self.write("bad.hex", text)
                r, img = self.encode(src, *extra, code=9)
                j = r.json()
                self.assertEqual(j["class"], "image")
                for w in words:
                    self.assertIn(w, j["explanation"] + " " + (j.get("suggestion") or ""))
                self.assertNotIn("nothing was sent", r.err + r.out)
                self.assertNotIn("cable", r.err + r.out)
                self.assertFalse(os.path.exists(img))
        # --force writes what lies outside the flash all the same; image info then
        # refuses it, and takes it with --force.
        src = self.write("out.hex", cases[0][1])
        r, img = self.encode(src, "--force")
        r = run_cli("image", "info", img, "--json")
        self.assertEqual(r.code, 9, r)
        self.assertIn("line 4 writes word 0x340000", r.json()["explanation"])
        self.assertNotIn("nothing was sent", r.err)
        # The summary's verdict agrees with the exit status, under either policy.
        r = run_cli("image", "info", img)
        self.assertEqual(r.code, 9, r)
        self.assertRegex(r.out, r"\n  usable +no\r?\n")
        r = run_cli("image", "info", img, "--force")
        self.assertEqual(r.code, 0, r)
        self.assertRegex(r.out, r"\n  usable +yes\r?\n")
        # Records at the very top of the address range end too: the last 16-word block
        # ends at 2^32, which must not wrap to 0 (the writer then never finished).
        top = record(2, 0, 4, [0xFF, 0xFF]) + record(32, 0xFFF0, 0, range(32)) + eof
        r = run_cli("image", "encode", self.write("top.hex", top), self.path("top.img"), "--addressing", "word",
                    "--force", timeout=60)
        self.assertEqual(r.code, 0, r)
        self.assertTrue(os.path.exists(self.path("top.img")))
        # The all-zero password, when meant.
        src = self.write("zero.hex", cases[-1][1])
        r, img = self.encode(src, "--allow-permanent-lock")
        self.assertEqual(run_cli("image", "info", img).code, 9)
        self.assertEqual(run_cli("image", "info", img, "--allow-permanent-lock").code, 0)

    def test_password_file_sets_the_password_record(self):
        src = self.srec_cat("bytes.hex", "-intel")
        pw = self.write("new.txt", NEW_PASSWORD.lower() + "\n")
        r, img = self.encode(src, "--password-file", pw)
        self.assertNotIn(NEW_PASSWORD.lower(), (r.out + r.err).lower())
        text = self.decoded(img)
        self.assertIn(":020000040033C7\r\n:10FFF800" + NEW_PASSWORD, text)
        self.assertEqual(loader_words(text), self.expected_words(password=NEW_PASSWORD))
        # All zeros: refused, unless meant.
        zero = self.write("zero.txt", "0" * 32 + "\n")
        r, _ = self.encode(src, "--password-file", zero, code=9)
        self.assertIn("--allow-permanent-lock", r.json()["suggestion"])
        self.encode(src, "--password-file", zero, "--allow-permanent-lock")
        # Not a password.
        self.encode(src, "--password-file", self.write("short.txt", "1234\n"), code=2)
        # No password record at all: a warning, and the image is written.
        code = self.write("code.bin", self.CODE)
        subprocess.run(["srec_cat", code, "-binary", "-offset", "0x600000", "-o", self.path("nopw.hex"), "-intel"],
                       check=True)
        r, img = self.encode(self.path("nopw.hex"))
        self.assertIn("no password record", r.err)
        self.assertTrue(os.path.exists(img))

    def test_info_of_each_fixture_shows_ranges_sectors_and_hashes(self):
        import hashlib
        fixtures = [os.path.join(DATA, "data", "image", n) for n in ("srec_image", "srec_password")]
        fixtures += [os.path.join(DATA, "data", "upgrade", "upgrade_image"), os.path.join(DATA, "win", "data", "upgrade")]
        for base in fixtures:
            with self.subTest(os.path.basename(base)):
                with open(base + ".img", "rb") as f:
                    file_sha = hashlib.sha256(f.read()).hexdigest()
                with open(base + ".hex", "rb") as f:
                    plain = f.read()
                text_sha = hashlib.sha256(plain).hexdigest()
                ranges = walk_ranges(plain.decode("ascii"))
                r = run_cli("--key", FIXTURE_KEY, "image", "info", base + ".img")
                self.assertEqual(r.code, 0, r)
                lines = r.out.splitlines()
                self.assertIn("file sha256: " + file_sha, lines)
                self.assertIn("text sha256: " + text_sha, lines)
                j = run_cli("--key", FIXTURE_KEY, "image", "info", base + ".img", "--json").json()
                s = j["summary"]
                self.assertEqual((j["image_sha256"], j["text_sha256"]), (file_sha, text_sha))
                self.assertEqual((s["file_sha256"], s["text_sha256"]), (file_sha, text_sha))
                self.assertEqual([(x["first_word"], x["last_word"], x["sector"]) for x in s["ranges"]], ranges)
                self.assertEqual(s["sectors"], sorted({x[2] for x in ranges}))
                self.assertEqual(s["outside_flash_records"], 0)
                for first, last, sector in ranges:
                    self.assertIn("0x%06X-0x%06X" % (first, last), r.out)
                self.assertIn("sectors          " + ", ".join(sorted({x[2] for x in ranges})), r.out)
        # The byte-addressed fixture read as words gets its warning.
        r = run_cli("--key", FIXTURE_KEY, "image", "info", fixtures[2] + ".img")
        self.assertIn("every other run of words is empty", r.out)



class EncodeDeviceTests(ToolchainFiles, DeviceBase):
    """Images encoded from each toolchain form, programmed into f28sim and verified."""

    def test_each_form_is_programmed_and_verified(self):
        for what, src, extra, words, _ in self.forms():
            with self.subTest(what):
                r, img = self.encode(src, *extra)
                with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--completion-delay", "100",
                         "--verify", img) as sim:
                    r = self.cli(sim, "upgrade", "--image", img)
                    self.assertOutcome(r, 0, 0)
                    self.assertEqual(r.json()["password_source"], "image")
                    self.assertEqual(sim.stop(), 0, sim.output)
                    self.assertIn("VERIFIED", sim.output)
                    self.assertIn("(%d words)" % len(words), sim.output)

    def test_images_the_flash_map_refuses_never_reach_the_device(self):
        upper33 = record(2, 0, 4, [0x00, 0x33])
        outside = upper33 + record(4, 0x8000, 0, [1, 2, 3, 4]) + record(16, 0xFFF8, 0, bytes.fromhex(SECRET_PASSWORD)) + \
            record(2, 0, 4, [0x00, 0x34]) + record(4, 0x0000, 0, [1, 2, 3, 4]) + record(0, 0, 1, [])
        _, out_img = self.encode(self.write("outside.hex", outside), "--force")
        zero = upper33 + record(4, 0x8000, 0, [1, 2, 3, 4]) + record(16, 0xFFF8, 0, [0] * 16) + record(0, 0, 1, [])
        _, zero_img = self.encode(self.write("zero.hex", zero), "--allow-permanent-lock")
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--log", self.path("sim.log")) as sim:
            for what, img, words in (("outside", out_img, ["line 5 writes word 0x340000", "--force"]),
                                     ("all-zero password", zero_img, ["0x0000", "--allow-permanent-lock"])):
                for command in (["upgrade", "--image", img, "--password-file", self.write("pw", SECRET_PASSWORD)],
                                ["flash", img]):
                    with self.subTest(what=what, command=command[0]):
                        r = self.cli(sim, *command)
                        self.assertEqual(r.code, 9, r)
                        j = r.json()
                        self.assertIsNone(j["code"])
                        for w in words:
                            self.assertIn(w, j["explanation"])
            time.sleep(0.2)
            with open(self.path("sim.log")) as log:
                self.assertNotIn(" in ", log.read())  # not one frame reached the device

    def test_a_new_password_is_set_by_upgrading_with_the_current_one(self):
        src = self.srec_cat("bytes.hex", "-intel")
        r, img = self.encode(src, "--password-file", self.write("new.txt", NEW_PASSWORD + "\n"))
        current = self.write("current.txt", SECRET_PASSWORD + "\n")
        with Sim("--password", SECRET_PASSWORD, "--completion-delay", "100", "--verify", img) as sim:
            # The image's password words are not the device's yet: the image alone is refused.
            self.assertOutcome(self.cli(sim, "upgrade", "--image", img), 6, -3)
            r = self.cli(sim, "upgrade", "--image", img, "--password-file", current)
            self.assertOutcome(r, 0, 0)
            self.assertIn("other than the password given", r.err)
            self.assertNoSecret(r)
            # Now the device holds the image's password, and the image alone upgrades it.
            r = self.cli(sim, "upgrade", "--image", img)
            self.assertOutcome(r, 0, 0)
            self.assertNotIn("other than the password given", r.err)
            self.assertEqual(sim.stop(), 0, sim.output)


# ---- the tool's own values, the device's state, erased lines, the byte order --------

def sim_frames(log):
    """The kinds of the frames the device received, in order."""
    time.sleep(0.2)
    with open(log) as f:
        return [l.split()[3] for l in f.read().splitlines() if not l.startswith("#") and " in " in l]


class EmptyValueTests(DeviceBase):
    """No value of an option or variable is ever empty: an empty one would switch a check
    off (--require-signature '', --expect-sha256 '') or be taken for a default."""

    def test_every_empty_value_is_a_usage_error_and_nothing_is_sent(self):
        img = self.image()
        pw = self.write("pw", SECRET_PASSWORD + "\n")
        log = self.path("sim.log")
        upgrade = ["upgrade", img]
        cases = [
            ("--require-signature", upgrade + ["--require-signature", ""], None),
            ("--require-signature=", upgrade + ["--require-signature="], None),
            ("--expect-sha256", upgrade + ["--expect-sha256", ""], None),
            ("--expect-sha256, flash", ["flash", img, "--expect-sha256", ""], None),
            ("--password-map", upgrade + ["--password-map", ""], None),
            ("--password-map, unlock", ["unlock", "--password-map", ""], None),
            ("--password", upgrade + ["--password", ""], None),
            ("--password-file", upgrade + ["--password-file", ""], None),
            ("--signature", upgrade + ["--require-signature", Keys.path("ec.pub"), "--signature", ""], None),
            ("--expect-version", upgrade + ["--expect-version", ""], None),
            ("the image", ["upgrade", ""], None),
            ("--image", ["upgrade", "--image", ""], None),
            ("--key", upgrade + ["--key", ""], None),
            ("--key-file", upgrade + ["--key-file", ""], None),
            ("--log", ["--log", ""] + upgrade, None),
            ("--json-file", ["--json-file", ""] + upgrade, None),
            ("-b", ["-b", ""] + upgrade, None),
            ("--baud-index", ["--baud-index", ""] + upgrade, None),
            ("$F28UP_REQUIRE_SIGNATURE", upgrade, {"F28UP_REQUIRE_SIGNATURE": ""}),
            ("$F28UP_REQUIRE_SIGNATURE, flash", ["flash", img], {"F28UP_REQUIRE_SIGNATURE": ""}),
            ("$F28UP_BAUD", upgrade, {"F28UP_BAUD": ""}),
            ("$F28UP_BAUD, test", ["test"], {"F28UP_BAUD": ""}),
            ("$F28UP_PORT", upgrade, {"F28UP_PORT": ""}),
        ]
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--log", log) as sim:
            for what, args, env in cases:
                with self.subTest(what):
                    r = self.cli(sim, *args, "--quiet", env=env)
                    self.assertEqual(r.code, 2, r)
                    j = r.json()
                    self.assertEqual((j["class"], j["code"]), ("usage", None))
                    self.assertIn("empty", j["explanation"])
            self.assertEqual(sim_frames(log), [])
            # The same values given are taken (the table's cases are not refused for
            # something else).
            r = self.cli(sim, "upgrade", img, "--password-file", pw, env={"F28UP_BAUD": "115200"})
            self.assertEqual(r.code, 0, r)
        # Image commands read no port nor bit rate: those variables empty do not matter there.
        r = run_cli("image", "info", img, env={"F28UP_BAUD": "", "F28UP_PORT": ""})
        self.assertEqual(r.code, 0, r)
        r = run_cli("image", "verify", img, "--public-key", "")
        self.assertEqual(r.code, 2, r)


class ProbeTests(DeviceBase):
    """A whole upgrade finds the device's state with a short probe: a loader that answers
    is upgraded at once; a running application is woken first."""

    def upgrade(self, sim, img, *extra):
        start = time.monotonic()
        run = Running("-p", sim.port, "upgrade", img, "--progress", "plain", "--json", *extra)
        first = run.wait_for_line(lambda l: l.startswith("progress: "), timeout=60)
        took = time.monotonic() - start
        code, out, err = run.finish(timeout=120)
        return code, out, err, first, took

    def test_from_the_application_and_from_the_loader(self):
        img = self.image()
        for what, start_in_loader in (("application", False), ("loader", True)):
            with self.subTest(what):
                log = self.path(what + ".log")
                args = ["--password", SECRET_PASSWORD, "--completion-delay", "100", "--erase-ms", "25", "--log", log,
                        "--verify", img] + (["--start-in-loader"] if start_in_loader else [])
                with Sim(*args) as sim:
                    code, out, err, first, took = self.upgrade(sim, img)
                    self.assertEqual(code, 0, err)
                    self.assertIsNotNone(first, err)
                    self.assertEqual(sim.stop(), 0, sim.output)
                    self.assertIn("VERIFIED", sim.output)
                frames = sim_frames(log)
                steps = frames[:frames.index("unlock") + 1]
                if start_in_loader:
                    # The probe's test, answered: the unlock follows on the same open port.
                    self.assertEqual(steps, ["test", "unlock"])
                else:
                    # The probe meets the application, which takes no loader frame; once woken,
                    # the loader's one test.
                    self.assertEqual(steps[0], "noise(application)")
                    self.assertEqual(steps[1:], ["stop-sampling"] * 3 + ["enter-upgrade", "test", "unlock"])
                # Measured, not asserted: the time from the tool's start to its first line.
                sys.stderr.write("\n  %s: the first line %.2f s after the tool's start\n" % (what, took))

    def test_a_loader_slower_than_the_probe_is_upgraded(self):
        # The probe hears nothing in its 150 ms, no application confirms the stop: the
        # upgrade's own sequence follows, whose full test hears the loader.
        img = self.image()
        log = self.path("sim.log")
        with Sim("--start-in-loader", "--late", "test=300", "--password", SECRET_PASSWORD, "--completion-delay", "100",
                 "--log", log, "--verify", img) as sim:
            r = self.cli(sim, "upgrade", img)
            self.assertOutcome(r, 0, 0)
            self.assertEqual(sim.stop(), 0, sim.output)
            self.assertIn("VERIFIED", sim.output)
        frames = sim_frames(log)
        steps = frames[:frames.index("unlock") + 1]
        # The probe's test, the stop's frames (no loader's: noise to it), the upgrade's tests.
        self.assertEqual(steps[0], "test")
        self.assertEqual(set(steps[1:steps.index("test", 1)]), {"noise"})
        self.assertEqual(steps[steps.index("test", 1):], ["test", "test", "unlock"])

    def test_an_application_that_refuses_the_stop_ends_with_its_code(self):
        # The upgrade's own test and wake are tried too, as the one-shot upgrade would:
        # they meet the same application, and the upgrade ends with the stop's -1.
        img = self.image()
        log = self.path("sim.log")
        with Sim("--password", SECRET_PASSWORD, "--silent", "stop", "--log", log) as sim:
            r = self.cli(sim, "upgrade", img)
            j = self.assertOutcome(r, 4, -1)
        frames = sim_frames(log)
        self.assertEqual(frames[0], "noise(application)")
        second = frames.index("noise(application)", 1)  # the upgrade's own test
        self.assertEqual(set(frames[1:second]), {"stop-sampling"})
        self.assertEqual(set(frames[second + 1:]), {"stop-sampling"})  # no enter-upgrade, no further test


class ErasedLineTests(DeviceBase):
    """Records of erased words only are left out by image encode; the flash reads erased
    there all the same."""

    def padded_hex(self, data=6, padding=10):
        lines = [record(2, 0, 4, [0x00, 0x33])]
        for k in range(data + padding):
            words = [(k * 7 + j) & 0xFF for j in range(32)] if k < data else [0xFF] * 32
            lines.append(record(32, 0x8000 + 16 * k, 0, words))
        lines.append(record(32, 0x9000, 0, [0xFF] * 30 + [0x12, 0x34]))  # one word not erased: kept
        lines.append(record(16, 0xFFF8, 0, bytes.fromhex(SECRET_PASSWORD)))
        lines.append(record(0, 0, 1, []))
        return "".join(lines)

    def test_a_padded_image_is_encoded_without_its_padding_and_the_flash_verified(self):
        src = self.write("padded.hex", self.padded_hex())
        r = run_cli("image", "encode", src, self.path("lean.img"), "--json")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.json()["erased_records_left_out"], 10)
        self.assertIn("left out 10 data record(s) of erased words only", r.err)
        self.assertIn("--keep-erased", r.err)
        r = run_cli("image", "encode", src, self.path("padded.img"), "--keep-erased", "--json")
        self.assertEqual(r.json()["erased_records_left_out"], 0)
        self.assertNotIn("left out", r.err)
        padded = run_cli("image", "info", self.path("padded.img"), "--json").json()["summary"]
        lean = run_cli("image", "info", self.path("lean.img"), "--json").json()["summary"]
        self.assertEqual((padded["data_records"], padded["erased_records"]), (18, 10))
        self.assertEqual((lean["data_records"], lean["erased_records"]), (8, 0))
        info = run_cli("image", "info", self.path("padded.img"))
        self.assertIn("erased lines     10 of erased words only", info.out)
        self.assertIn("'image encode'", info.out)
        # An all-erased password is kept: the unlock takes the password from its record.
        erased_pw = self.padded_hex().replace(record(16, 0xFFF8, 0, bytes.fromhex(SECRET_PASSWORD)),
                                              record(16, 0xFFF8, 0, [0xFF] * 16))
        r = run_cli("image", "encode", self.write("erased-pw.hex", erased_pw), self.path("e.img"), "--json")
        self.assertEqual(r.json()["erased_records_left_out"], 10)
        self.assertIn(":10FFF800" + "F" * 32, self.decoded(self.path("e.img")))
        # Programmed without the padding, the flash holds the padded image all the same.
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--completion-delay", "100", "--verify",
                 self.path("padded.img")) as sim:
            r = self.cli(sim, "upgrade", self.path("lean.img"))
            j = self.assertOutcome(r, 0, 0)
            self.assertEqual(j["lines_done"], 8)
            self.assertEqual(sim.stop(), 0, sim.output)
            self.assertIn("VERIFIED", sim.output)

    def test_flash_names_its_sectors_and_warns_of_the_words_it_leaves_as_they_were(self):
        # The padding's words were programmed by an older firmware (0x0000): flash erases
        # nothing, so only an erase of the sector gives the image's erased words back.
        src = self.write("padded.hex", self.padded_hex())
        lean, padded = self.path("lean.img"), self.path("padded.img")
        self.assertEqual(run_cli("image", "encode", src, lean).code, 0)
        self.assertEqual(run_cli("image", "encode", src, padded, "--keep-erased").code, 0)
        old = self.image("old.img", "".join([record(2, 0, 4, [0x00, 0x33])] +
                                           [record(32, 0x8060 + 16 * k, 0, [0] * 32) for k in range(10)] +
                                           [record(0, 0, 1, [])]))
        pw = self.write("pw", SECRET_PASSWORD + "\n")
        cases = [  # what, image, erased first, the words left out, the flash as the padded image
            ("records left out, not erased", lean, False, 32648, False),
            ("--keep-erased, not erased: programming 0xFFFF restores nothing", padded, False, 32488, False),
            ("records left out, the sector erased first", lean, True, 32648, True),
        ]
        for what, img, erase, left_out, verified in cases:
            with self.subTest(what):
                with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--verify", padded) as sim:
                    self.assertEqual(self.cli(sim, "unlock", "--password-file", pw).code, 0)
                    self.assertEqual(self.cli(sim, "flash", old).code, 0)
                    if erase:
                        self.assertEqual(self.cli(sim, "erase", "--sector", "A").code, 0)
                    r = self.cli(sim, "flash", img)
                    j = self.assertOutcome(r, 0, 0)
                    self.assertEqual((j["sectors"], j["words_left_out"], j["sectors_with_words_left_out"]),
                                     ("A", left_out, "A"))
                    self.assertIn("flash: the image writes sector A; flash erases nothing", r.err)
                    self.assertIn("warning: the image leaves %d word(s) of sector A unwritten" % left_out, r.err)
                    self.assertIn("only an erase clears words", r.err)
                    self.assertEqual(sim.stop() == 0, verified, sim.output)
        # An image that writes its sectors whole between its first and last word: no warning.
        r = run_cli("-p", self.path("no-such-tty"), "flash", self.image(text=sample_hex()), "--json")
        self.assertEqual((r.json()["sectors"], r.json()["words_left_out"]), ("A", 0))
        self.assertIn("flash: the image writes sector A", r.err)
        self.assertNotIn("unwritten", r.err)

    def decoded(self, img):
        out = self.path("decoded.hex")
        r = run_cli("image", "decode", img, out, "--force")
        self.assertEqual(r.code, 0, r)
        with open(out, newline="") as f:
            return f.read()


class ByteOrderTests(DeviceBase):
    """image info shows what reveals a wrong byte order, and warns when the code-start
    branch at the flash entry point 0x33FFF6 has its bytes exchanged."""

    def byte_addressed(self, low_byte_first, entry=(0x0073, 0x8000)):
        """A byte-addressed file: code in sector A, the code-start branch, the password."""
        words = {0x338000 + k: 0x7600 + k for k in range(20)}
        if entry:
            words[0x33FFF6], words[0x33FFF7] = entry
        pw = bytes.fromhex(SECRET_PASSWORD)
        for k in range(8):
            words[0x33FFF8 + k] = (pw[2 * k] << 8) | pw[2 * k + 1]
        data = {}
        for w, v in words.items():
            hi, lo = v >> 8, v & 0xFF
            data[2 * w], data[2 * w + 1] = (lo, hi) if low_byte_first else (hi, lo)
        lines, upper, addrs, i = [], None, sorted(data), 0
        while i < len(addrs):
            a, chunk = addrs[i], []
            while i < len(addrs) and addrs[i] == a + len(chunk) and len(chunk) < 16:
                chunk.append(data[addrs[i]])
                i += 1
            if a >> 16 != upper:
                upper = a >> 16
                lines.append(record(2, 0, 4, [upper >> 8, upper & 0xFF]))
            lines.append(record(len(chunk), a & 0xFFFF, 0, chunk))
        return "".join(lines) + record(0, 0, 1, [])

    def test_swapped_words_are_told_and_the_password_never_shown(self):
        import hashlib
        print_ = hashlib.sha256(bytes.fromhex(SECRET_PASSWORD)).hexdigest()[:8]
        high = self.write("high.hex", self.byte_addressed(False))
        low = self.write("low.hex", self.byte_addressed(True))
        no_branch = self.write("none.hex", self.byte_addressed(False, entry=(0xFFFF, 0xFFFF)))
        cases = [  # file, --low-byte-first, the byte order told, warned
            ("high byte first, read so", high, False, "as-expected", False),
            ("low byte first, read so", low, True, "as-expected", False),
            ("high byte first, read as low", high, True, "swapped", True),
            ("low byte first, read as high", low, False, "swapped", True),
            ("no code-start branch, read as low", no_branch, True, "unknown", False),
        ]
        for what, src, low_first, order, warned in cases:
            with self.subTest(what):
                img = self.path("out.img")
                r = run_cli("image", "encode", src, img, "--addressing", "byte",
                            *(["--low-byte-first"] if low_first else []))
                self.assertEqual(r.code, 0, r)
                self.assertEqual("look byte-swapped" in r.err, warned, r)
                info = run_cli("image", "info", img)
                j = run_cli("image", "info", img, "--json").json()["summary"]
                self.assertEqual(j["byte_order"], order)
                self.assertEqual("look byte-swapped" in info.out, warned, info)
                code = j["ranges"][0]
                self.assertEqual(len(code["first_words"]), 4)
                for a, b in zip(code["first_words"], code["first_words_exchanged"]):
                    self.assertEqual(a[2:] + a[:2], b)
                shown = ("7600", "7601") if order != "swapped" else ("0076", "0176")
                self.assertIn(" ".join(shown), info.out)
                # The print is the password's only when the words were read in their order.
                read_swapped = (src == low) != low_first
                self.assertEqual(j["password_print"] == print_, not read_swapped)
                self.assertIn("password print   " + j["password_print"], info.out)
                self.assertNoSecret(info)
        # Before an upgrade the warning is given too.
        run_cli("image", "encode", high, self.path("sw.img"), "--addressing", "byte", "--low-byte-first")
        with Sim("--start-in-loader", "--password", SECRET_PASSWORD, "--log", self.path("sim.log")) as sim:
            r = self.cli(sim, "upgrade", self.path("sw.img"), "--password-file", self.write("pw", SECRET_PASSWORD))
            self.assertIn("look byte-swapped", r.err)


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--sim")
    parser.add_argument("--runner")
    parser.add_argument("--open-counter")
    args, rest = parser.parse_known_args()
    CONFIG.cli = os.path.abspath(args.cli)
    CONFIG.sim = os.path.abspath(args.sim) if args.sim else None
    CONFIG.runner = args.runner
    CONFIG.open_counter = os.path.abspath(args.open_counter) if args.open_counter else None
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
