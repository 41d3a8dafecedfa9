#!/usr/bin/env python3
"""Drives the DLL through the Windows host program under Wine, against a peer on a pty.

  run_host.py --wine-run scripts/wine-run.sh --host win_host.exe --dll f28upgrade.dll
              --def f28upgrade.def [--program f28sim=PATH ...]
              [--peer 'COMMAND ...'] CASE.json ...

For each case file:
  1. start the case's peer program (if it names one); its first line of output that
     holds a device path (/dev/...) is the pty slave the host is to use;
  2. point the case's COM port names at that slave through symlinks in
     $WINEPREFIX/dosdevices/ (make sure no link exists for the "missing" name);
  3. run the host program under Wine with the case's steps, stdout and stderr
     captured to files (Wine's console would rewrite them);
  4. stop the peer and compare each step's result and output, and the peer's log.

A peer is any program that prints the slave path of its pty first and then plays the
device: here the device simulator f28sim of a native build. Case files name their peer
as "{f28sim}", ... (given with --program); --peer replaces every case's peer command.
A case whose program does not exist is skipped (exit 77).

Case file (JSON):
  {"name": "...", "timeout": 60,
   "peer": ["{f28sim}", "--log", "{log}"],          (optional; no peer when absent)
   "ports": {"{port}": "peer", "{port_long}": "peer"},   (names linked to the slave)
   "steps": [{"call": "open_uart", "port": "{port}", "baud": 10, "args": [],
              "result": 1,
              "output": "exact text the library printed during the step",
              "output_has": ["text it must contain"],
              "output_lacks": ["text that must appear nowhere in the output"]}],
   "peer_log": ["rx A5 5A ...", "tx ..."],          (the frames of {log}, optional)
   "peer_output_has": ["VERIFIED"],                 (texts of the peer's stdout, optional)
   "peer_exit_wait": 5}                 (seconds the peer may take to end by itself)
The peer's log is f28sim's frame log; "peer_log" lists its frames in order, "rx"
for a frame from the host and "tx" for one to it, with their bytes as the log shows
them (its time stamps, frame names, lengths and notes are left out).
Texts are the bytes the library hands to printf, written as JSON strings (\\r, \\n;
GBK bytes as \\u00XX). The Windows C runtime writes stdout in text mode, so each LF
reaches the pipe as CR LF and a message's "\\r\\n" as CR CR LF: the expected texts are
translated the same way before comparing, byte for byte.

Port placeholders: {port} (COM5 unless Wine maps a real serial device there),
{port_long} (a name of 5 characters or more, which the library opens with the \\\\.\\
prefix: COM12 unless taken), {missing} (a COM name that exists nowhere). Other
placeholders: {log} (the peer's log file), {workdir} (the host's working folder, as
a Windows path), {src} and {src_win} (the source tree, as a Unix and a Windows path).
"""
import argparse
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def win_path(path):
    """The Windows name of a Unix path under Wine's default z: drive (z: -> /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def text_mode(data):
    """What the Windows C runtime's text-mode stdout makes of the bytes printed."""
    return data.replace(b"\n", b"\r\n")


def to_bytes(text):
    return text.encode("latin-1")


# A frame line of f28sim's log: first_us last_us in|out name length bytes.
FRAME_LINE = re.compile(r"\d+ \d+ (in|out) .+? \d+((?: [0-9A-F]{2})*(?: \(\d+ bytes not shown\))?)")


def frames_of_log(lines):
    """The frames of f28sim's log as "rx BYTES" (from the host) and "tx BYTES" lines;
    notes are left out, and a line that is neither is kept as it is."""
    frames = []
    for line in lines:
        if line.startswith("#"):
            continue
        m = FRAME_LINE.fullmatch(line)
        if m is None:
            frames.append(line)
        else:
            frames.append(("rx" if m.group(1) == "in" else "tx") + m.group(2))
    return frames


class Ports:
    """COM port names of this Wine prefix, chosen clear of Wine's own serial links."""

    def __init__(self, prefix):
        self.dosdevices = os.path.join(prefix, "dosdevices")
        taken = set()
        for entry in os.listdir(self.dosdevices):
            m = re.fullmatch(r"com(\d+)", entry)
            if not m:
                continue
            target = os.readlink(os.path.join(self.dosdevices, entry)) \
                if os.path.islink(os.path.join(self.dosdevices, entry)) else ""
            if not target.startswith("/dev/pts/"):  # Wine's link to a real device
                taken.add(int(m.group(1)))
        chosen = set()

        def pick(preferred, minimum):
            n = preferred
            while n in taken or n in chosen or n < minimum:
                n = max(n + 1, minimum)
            chosen.add(n)
            return "COM%d" % n

        self.names = {"{port}": pick(5, 1), "{port_long}": pick(12, 10), "{missing}": pick(9, 1)}
        self.made = []

    def link(self, placeholder, slave):
        path = os.path.join(self.dosdevices, self.names[placeholder].lower())
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink(slave, path)
        self.made.append(path)

    def clear_missing(self):
        path = os.path.join(self.dosdevices, self.names["{missing}"].lower())
        if os.path.lexists(path):
            os.unlink(path)

    def unlink_all(self):
        for path in self.made:
            if os.path.islink(path):
                os.unlink(path)
        self.made = []


class Peer:
    def __init__(self, argv, workdir):
        self.err_path = os.path.join(workdir, "peer.stderr")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.err,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.lines = []
        self.slave = None
        self.ready = threading.Event()
        self.drained = threading.Event()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            if self.slave is None:
                m = re.search(r"(/dev/\S+)", line)
                if m:
                    self.slave = m.group(1)
                    self.ready.set()
        self.ready.set()
        self.drained.set()

    def wait_slave(self, timeout):
        self.ready.wait(timeout)
        return self.slave

    def stop(self, exit_wait=0):
        """Ends the peer (after up to exit_wait seconds for it to end on its own)."""
        try:
            self.proc.wait(exit_wait)
        except subprocess.TimeoutExpired:
            pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.err.close()
        self.drained.wait(5)
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def step_argument(step, subst):
    parts = [step["call"]]
    if "port" in step:
        parts += [subst(step["port"]), str(step.get("baud", 10))]
    parts += [subst(str(x)) for x in step.get("args", [])]
    return "|".join(parts)


def split_steps(out, steps):
    """The library's output of each step, cut out between the host's markers."""
    pieces = []
    pos = 0
    for i, step in enumerate(steps, 1):
        begin = ("<<<%d %s\r\n" % (i, step["call"])).encode()
        end = (">>>%d %s = " % (i, step["call"])).encode()
        b = out.find(begin, pos)
        if b < 0:
            pieces.append((None, None))
            break
        e = out.find(end, b + len(begin))
        if e < 0:
            pieces.append((out[b + len(begin):], None))
            break
        nl = out.find(b"\r\n", e)
        result = out[e + len(end):nl if nl >= 0 else len(out)]
        pieces.append((out[b + len(begin):e], int(result)))
        pos = nl if nl >= 0 else len(out)
    return pieces


def run_case(path, a, programs, prefix):
    with open(path, encoding="utf-8") as f:
        case = json.load(f)
    name = case.get("name", os.path.basename(path))
    workdir = tempfile.mkdtemp(prefix="f28up-winhost.")
    log = os.path.join(workdir, "peer.log")
    ports = Ports(prefix)
    values = dict(ports.names)
    values["{log}"] = log
    values["{workdir}"] = win_path(workdir)
    values["{src_win}"] = win_path(SOURCE_DIR)
    values["{src}"] = SOURCE_DIR
    for key, value in programs.items():
        values["{%s}" % key] = value

    def subst(text):
        for key, value in values.items():
            text = text.replace(key, value)
        return text

    peer_argv = None
    if a.peer:
        peer_argv = [subst(x) for x in shlex.split(a.peer)]
    elif case.get("peer"):
        m = re.fullmatch(r"\{(\w+)\}", case["peer"][0])
        if m and m.group(1) not in programs:
            print("SKIP %s: no program given for %s" % (name, case["peer"][0]))
            shutil.rmtree(workdir, ignore_errors=True)
            return SKIP
        peer_argv = [subst(x) for x in case["peer"]]
    if peer_argv and not os.path.exists(peer_argv[0]):
        print("SKIP %s: %s is not built" % (name, peer_argv[0]))
        shutil.rmtree(workdir, ignore_errors=True)
        return SKIP

    failures = []
    peer = None
    peer_err = ""
    peer_lines = []
    try:
        ports.clear_missing()
        if peer_argv:
            peer = Peer(peer_argv, workdir)
            slave = peer.wait_slave(10)
            if slave is None:
                print("FAIL %s: the peer printed no device path" % name)
                print(peer.stop())
                return 1
            for placeholder, what in case.get("ports", {"{port}": "peer"}).items():
                if what == "peer":
                    ports.link(placeholder, slave)
        host_argv = [a.wine_run, a.host, "--def", win_path(a.def_file), win_path(a.dll)]
        host_argv += [step_argument(s, subst) for s in case["steps"]]
        out_path = os.path.join(workdir, "host.stdout")
        err_path = os.path.join(workdir, "host.stderr")
        started = time.monotonic()
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            try:
                rc = subprocess.run(host_argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                    cwd=workdir, timeout=case.get("timeout", 120)).returncode
            except subprocess.TimeoutExpired:
                rc = None
                failures.append("the host did not finish within %ss" % case.get("timeout", 120))
        took = time.monotonic() - started
        if peer:
            peer_err = peer.stop(case.get("peer_exit_wait", 0))
            peer_lines = peer.lines
            peer = None
    finally:
        if peer:
            peer_err = peer.stop()
        ports.unlink_all()

    with open(out_path, "rb") as f:
        out = f.read()
    with open(err_path, "rb") as f:
        err_text = f.read().decode("utf-8", "replace")

    if rc is not None and rc != 0:
        failures.append("the host exited with %s" % rc)
    if b"exports resolved" not in out:
        failures.append("the host did not resolve the exports")
    for i, (step, (piece, result)) in enumerate(zip(case["steps"], split_steps(out, case["steps"])), 1):
        label = "step %d %s" % (i, step["call"])
        if piece is None or result is None:
            failures.append("%s: no result (host output ends early)" % label)
            break
        if "result" in step and result != step["result"]:
            failures.append("%s: result %d, expected %d" % (label, result, step["result"]))
        if "output" in step:
            want = text_mode(to_bytes(step["output"]))
            if piece != want:
                failures.append("%s: output\n      got  %r\n      want %r" % (label, piece, want))
        for has in step.get("output_has", []):
            want = text_mode(to_bytes(has))
            if want not in piece:
                failures.append("%s: output lacks %r\n      got %r" % (label, want, piece))
    peer_out = "\n".join(peer_lines)
    for has in case.get("peer_output_has", []):
        if has not in peer_out:
            failures.append("peer output lacks %r" % has)
    for i, step in enumerate(case["steps"], 1):
        for lacks in step.get("output_lacks", []):
            if to_bytes(lacks) in out:
                failures.append("step %d %s: the host's output holds %r" % (i, step["call"], lacks))
    if "peer_log" in case:
        try:
            with open(log, encoding="ascii") as f:
                got_log = frames_of_log(line.rstrip("\n") for line in f)
        except OSError:
            got_log = None
        if got_log != case["peer_log"]:
            failures.append("peer log\n      got  %r\n      want %r" % (got_log, case["peer_log"]))

    ports_used = ", ".join("%s=%s" % kv for kv in ports.names.items())
    if failures:
        print("FAIL %s (%.1fs; %s)" % (name, took, ports_used))
        for f in failures:
            print("  - " + f)
        print("  host stdout: %r" % out)
        if err_text.strip():
            # Wine's server dumps its objects when a pty it holds hangs up: keep it short.
            tail = err_text.strip().splitlines()[-20:]
            print("  host stderr (last lines):\n    " + "\n    ".join(tail))
        if os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            print("  peer log (last lines):\n    " + "\n    ".join(lines[-40:]))
        if peer_lines:
            print("  peer stdout:\n    " + "\n    ".join(peer_lines))
        if peer_err.strip():
            print("  peer stderr:\n" + peer_err)
        print("  files kept in %s" % workdir)
        return 1
    print("PASS %s (%.1fs; %s)" % (name, took, ports_used))
    shutil.rmtree(workdir, ignore_errors=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--host", required=True)
    ap.add_argument("--dll", required=True)
    ap.add_argument("--def", dest="def_file", required=True)
    ap.add_argument("--program", action="append", default=[], metavar="NAME=PATH")
    ap.add_argument("--peer", help="peer command for every case (replaces the cases' own)")
    ap.add_argument("cases", nargs="+")
    a = ap.parse_args()
    for attr in ("wine_run", "host", "dll", "def_file"):
        setattr(a, attr, os.path.abspath(getattr(a, attr)))

    prefix = os.environ.get("WINEPREFIX")
    if not prefix or not os.path.isfile(os.path.join(prefix, "system.reg")):
        print("WINEPREFIX is not set to an initialised Wine prefix; "
              "run 'source scripts/wine-env.sh' first")
        return 1
    programs = {}
    for item in a.program:
        key, _, value = item.partition("=")
        programs[key] = os.path.abspath(value)

    results = [run_case(c, a, programs, prefix) for c in a.cases]
    if any(r == 1 for r in results):
        return 1
    if all(r == SKIP for r in results):
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
