#!/usr/bin/env python3
"""The benchmark of record: upgrade time against the serial line's physical limit.

For each bit rate from 9600 to 115200 it starts f28sim with its line paced at that
rate (10 bits a byte, both ways), has f28bench-host unlock and erase the simulated
device and stream generated images of full 32-byte lines through send_app_api, and
reads the simulator's frame log (microsecond time stamps of every frame's first and
last byte). Then it runs one whole upgraded_online_file at 115200 from the device's
application, and times the image load, decipher and dry walk of a full 409600-byte
image. The gang part upgrades benches of 1, 4 and 8 simulated devices (one f28sim
--count N, each device paced at 115200) at once, through the tool with several -p and
through f28bench-gang (one thread a port). The USB-serial adapter part streams the
whole flash at 115200 twice, through f28sim --usb-latency 0 (a direct line) and 16 (an
FTDI adapter's default latency timer), and records the lines per second of both. The
speed part streams at 115200 and 9600 on the .so and, through f28bench-winhost under
Wine, on the 32- and 64-bit DLLs; runs the tool's whole upgrade of a device in its
application (the erase taking 0.2 s) and times its first program line from the tool's
start; and upgrades an image half of erased padding as it stands and after `f28upgrade
image encode`. The results are appended to BENCHMARKS.md as a new dated section.

Every part measures the builds it is given (--build, --win32-build, --win64-build), so
the same harness times an older commit's builds; what such a build lacks is n/a.

Run it through scripts/bench.sh, which builds what it needs first.
"""
import argparse
import datetime
import json
import os
import platform
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# bit/s -> baud index of the library's table; the benchmark of record runs 9600 and up
BAUD_INDEX = {300: 0, 600: 1, 1200: 2, 2400: 3, 4800: 4, 9600: 5, 14400: 6, 19200: 7, 38400: 8,
              57600: 9, 115200: 10}
RATES = [9600, 14400, 19200, 38400, 57600, 115200]

# Lines streamed at each rate: the whole flash (16384 lines of 32 bytes) at 115200,
# fewer where a line takes longer.
LINES_FULL = {115200: 16384, 57600: 2048, 38400: 1024, 19200: 512, 14400: 512, 9600: 256}
LINES_QUICK = {115200: 1024, 57600: 256, 38400: 256, 19200: 128, 14400: 128, 9600: 128}
UPGRADE_LINES_FULL = 4096
UPGRADE_LINES_QUICK = 256
# The gang: benches of these many devices, each taking a whole upgrade of one image.
GANG_SIZES = (1, 4, 8)
GANG_LINES_FULL = 800
GANG_LINES_QUICK = 200
GANG_TARGET = 1.15      # 8 devices in at most this many times the time of one
GANG_TARGET_CORES = 4   # on a machine with this many cores or more
# The USB-serial adapter: the whole flash at 115200 through adapters of these latency
# timers (ms; 0 = a direct line).
ADAPTER_LATENCIES = (0, 16)
ADAPTER_LINES_FULL = 16384
ADAPTER_LINES_QUICK = 1024

FRAME_BYTES = 40        # a full-line frame
ACK_BYTES = 6           # the loader's acknowledgement
BITS_PER_BYTE = 10      # start, eight data bits, stop
LINES_PER_SEGMENT = 4096  # 16 words a line: one 64 K-word segment of the flash
FLASH_BASE_SEGMENT = 0x30  # the flash starts at word address 0x300000
IMAGE_BUFFER = 409600   # the library reads at most this much of an image file
LINE_KINDS = ("line", "short-line")


# ---- images ---------------------------------------------------------------------

def record(count_type_address_data):
    count, address, rtype, data = count_type_address_data
    body = bytes([count, (address >> 8) & 0xFF, address & 0xFF, rtype]) + data
    checksum = (-sum(body)) & 0xFF
    return ":" + body.hex().upper() + "%02X" % checksum + "\r\n"


def linear_address(segment):
    return record((2, 0, 4, bytes([segment >> 8, segment & 0xFF])))


def end_of_file():
    return record((0, 0, 1, b""))


def full_line(address, rng, password_words=False):
    data = bytearray(rng.getrandbits(8) for _ in range(32))
    if password_words:
        # The last line of the flash holds the CSM password words 0x33FFF8-0x33FFFF:
        # keep them erased, as a real image would not lock the device for good.
        data[16:32] = b"\xFF" * 16
    return record((32, address, 0, bytes(data)))


def stream_images(lines, rng):
    """Plain texts of images covering 'lines' full lines from 0x300000 on, one image
    per 64 K-word segment (an image holds at most 409600 bytes of text)."""
    texts = []
    done = 0
    segment = FLASH_BASE_SEGMENT
    while done < lines:
        n = min(LINES_PER_SEGMENT, lines - done)
        parts = [linear_address(segment)]
        for k in range(n):
            last = segment == 0x33 and k == LINES_PER_SEGMENT - 1
            parts.append(full_line(k * 16, rng, password_words=last))
        parts.append(end_of_file())
        texts.append("".join(parts))
        done += n
        segment += 1
    return texts


def upgrade_image(lines, rng):
    """One image for the whole upgrade: full lines from 0x300000 and the password
    record (16 bytes at 0x33FFF8, all FF: the simulator's erased password)."""
    assert lines <= 4096
    parts = [linear_address(FLASH_BASE_SEGMENT)]
    parts += [full_line(k * 16, rng) for k in range(lines)]
    parts.append(linear_address(0x33))
    parts.append(record((16, 0xFFF8, 0, b"\xFF" * 16)))
    parts.append(end_of_file())
    return "".join(parts)


def full_buffer_image(rng):
    """A text of exactly 409600 bytes: full lines over two segments, short records to
    fill the rest."""
    second = linear_address(FLASH_BASE_SEGMENT + 1)
    room = IMAGE_BUFFER - len(linear_address(FLASH_BASE_SEGMENT)) - len(second) - len(end_of_file())
    line_len = len(full_line(0, rng))
    n = room // line_len
    left = room - n * line_len
    # Fill what is left with k short records: a record of c data bytes takes 13 + 2c
    # characters, 0 <= c <= 32.
    k = 1
    while left and not ((left - 13 * k) % 2 == 0 and 0 <= (left - 13 * k) // 2 <= 32 * k):
        k += 1
        if 13 * k > left:
            n, left, k = n - 1, left + line_len, 1
    sizes = []
    data_left = (left - 13 * k) // 2 if left else 0
    for j in range(k if left else 0):
        sizes.append(data_left // (k - j))
        data_left -= sizes[-1]
    parts = [linear_address(FLASH_BASE_SEGMENT)]
    for j in range(n + len(sizes)):
        if j == LINES_PER_SEGMENT:
            parts.append(second)
        address = (j % LINES_PER_SEGMENT) * 16
        if j < n:
            parts.append(full_line(address, rng))
        else:
            c = sizes[j - n]
            parts.append(record((c, address, 0, bytes(rng.getrandbits(8) for _ in range(c)))))
    parts.append(end_of_file())
    text = "".join(parts)
    assert len(text) == IMAGE_BUFFER, len(text)
    return text


def write_image(tools, folder, name, text):
    plain = os.path.join(folder, name + ".hex")
    enciphered = os.path.join(folder, name + ".img")
    with open(plain, "w", newline="") as f:
        f.write(text)
    subprocess.run([tools["sim_image"], "encipher", plain, enciphered], check=True,
                   stdout=subprocess.DEVNULL)
    return enciphered


# ---- the simulator and the host -------------------------------------------------------

class Simulator:
    def __init__(self, tools, args, log, extra=()):
        cmd = [tools["sim"], "--baud", str(args[0]), "--program-us", str(args[1]), "--log", log, "-q"]
        cmd += list(extra)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.path = self.proc.stdout.readline().strip()
        if not self.path:
            raise RuntimeError("f28sim printed no path: " + self.proc.stderr.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=30)
        return self.proc.returncode, out, err

    def wait(self, timeout):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err


def run_host(tools, argv, folder, name, timeout):
    out_json = os.path.join(folder, name + ".json")
    with open(os.path.join(folder, name + ".host.log"), "wb") as messages:
        proc = subprocess.run([tools["host"], argv[0], argv[1], str(argv[2]), out_json] + list(argv[3:]),
                              stdout=messages, stderr=subprocess.STDOUT, timeout=timeout)
    if not os.path.exists(out_json):
        raise RuntimeError("f28bench-host wrote no result (exit %d)" % proc.returncode)
    with open(out_json) as f:
        return json.load(f)


# ---- the frame log -------------------------------------------------------------------

def read_log(path):
    frames = []
    with open(path) as f:
        for raw in f:
            if raw.startswith("#"):
                continue
            p = raw.split()
            if len(p) < 5:
                continue
            frames.append({"first": int(p[0]), "last": int(p[1]), "dir": p[2], "name": p[3],
                           "bytes": " ".join(p[5:])})
    return frames


def analyse_lines(frames, byte_us, chunk_lines):
    """Resends and the host's latency per line.

    Latency: from the last byte of a line's acknowledgement leaving the simulator to
    the first byte of the next line frame starting to arrive (its logged time is when
    it was complete, one byte time after its start). Pairs across two send_app_api
    calls (port closed and opened again, next image loaded) are left out."""
    latencies = []
    periods = []
    sent = {}          # frame bytes -> times sent
    naks = 0
    stretched = 0      # line acknowledgements the simulator wrote out over > 1 ms too long
    resent_after_stretched = 0
    distinct = 0
    last_out = None
    prev_in = None
    for fr in frames:
        if fr["dir"] == "out":
            last_out = fr
            if fr["name"][4:] in LINE_KINDS:
                if fr["name"].startswith("nak-"):
                    naks += 1
                if fr["last"] - fr["first"] > (ACK_BYTES - 1) * byte_us + 1000:
                    stretched += 1
            continue
        if fr["name"] not in LINE_KINDS:
            prev_in = None
            continue
        resend = prev_in is not None and fr["bytes"] == prev_in["bytes"]
        if (resend and last_out is not None and last_out["name"][4:] in LINE_KINDS
                and last_out["last"] - last_out["first"] > (ACK_BYTES - 1) * byte_us + 1000):
            resent_after_stretched += 1
        sent[fr["bytes"]] = sent.get(fr["bytes"], 0) + 1
        if not resend:
            new_call = distinct % chunk_lines == 0
            if (not new_call and last_out is not None and last_out["name"][4:] in LINE_KINDS
                    and prev_in is not None and last_out["first"] >= prev_in["last"]):
                latencies.append((fr["first"] - byte_us - last_out["last"]) / 1000.0)
                periods.append((fr["first"] - prev_in["first"]) / 1000.0)
            distinct += 1
        prev_in = fr
    resent_lines = sum(1 for n in sent.values() if n > 1)
    resends = sum(n - 1 for n in sent.values() if n > 1)
    return {"frames": sum(sent.values()), "distinct": distinct, "resent_lines": resent_lines,
            "resends": resends, "naks": naks, "stretched": stretched,
            "resent_after_stretched": resent_after_stretched, "latencies": latencies, "periods": periods}


def pct(values, q):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(q * (len(v) - 1))))]


def byte_time_us(rate):
    return (BITS_PER_BYTE * 1000000 + rate - 1) // rate  # as the simulator paces


def wire_ms_per_line(rate):
    return (FRAME_BYTES + ACK_BYTES) * BITS_PER_BYTE * 1000.0 / rate


# ---- the runs ------------------------------------------------------------------------

def bench_stream(tools, folder, rate, lines, program_us, rng, usb_latency=None, win=None):
    """Streams 'lines' lines at 'rate' through f28bench-host on the .so, or with 'win'
    (a WineHost) through the Windows bench host on that DLL under Wine."""
    texts = stream_images(lines, rng)
    name = "stream-%d" % rate + ("" if usb_latency is None else "-usb%d" % usb_latency)
    name += "" if win is None else "-" + win.arch
    images = [write_image(tools, folder, "%s-%d" % (name, k), t) for k, t in enumerate(texts)]
    log = os.path.join(folder, name + ".log")
    extra = ["--start-in-loader"] + ([] if usb_latency is None else ["--usb-latency", str(usb_latency)])
    sim = Simulator(tools, (rate, program_us), log, extra)
    try:
        timeout = 60 + lines * 0.2
        if win is None:
            res = run_host(tools, ["stream", sim.path, BAUD_INDEX[rate]] + images, folder, name, timeout)
        else:
            res = win.stream(sim.path, BAUD_INDEX[rate], images, folder, name, timeout)
    finally:
        sim.stop()
    a = analyse_lines(read_log(log), byte_time_us(rate), LINES_PER_SEGMENT)
    call = res["call"]
    wall = call["wall_s"]
    cpu = call["user_s"] + call["sys_s"]
    confirmed = res["lines_confirmed"]
    return {
        "rate": rate, "lines": lines, "confirmed": confirmed, "ok": res["ok"] and confirmed == lines,
        "usb_latency": usb_latency, "host": "so" if win is None else win.arch,
        "lines_per_s": confirmed / wall if wall > 0 else 0.0,
        "results": res["results"], "prepare": res["prepare"],
        "wall_s": wall, "ms_per_line": wall * 1000.0 / max(1, confirmed),
        "wire_ms": wire_ms_per_line(rate),
        "latency_median": pct(a["latencies"], 0.5), "latency_p95": pct(a["latencies"], 0.95),
        "latency_max": max(a["latencies"]) if a["latencies"] else float("nan"),
        "period_median": pct(a["periods"], 0.5),
        "resent_lines": a["resent_lines"], "resends": a["resends"], "naks": a["naks"],
        "stretched": a["stretched"], "resent_after_stretched": a["resent_after_stretched"],
        "cpu_us_per_line": cpu * 1e6 / max(1, confirmed), "cpu_pct": 100.0 * cpu / wall if wall > 0 else 0.0,
        "involuntary": call["involuntary_switches"],
    }


def bench_upgrade(tools, folder, lines, program_us, rng):
    image = write_image(tools, folder, "upgrade", upgrade_image(lines, rng))
    log = os.path.join(folder, "upgrade.log")
    sim = Simulator(tools, (115200, program_us), log, ["--exit-after-update", "--verify", image])
    try:
        res = run_host(tools, ["upgrade", sim.path, BAUD_INDEX[115200], "", image], folder, "upgrade",
                       120 + lines * 0.2)
        code, out, err = sim.wait(60)
    except Exception:
        sim.stop()
        raise
    frames = read_log(log)
    a = analyse_lines(frames, byte_time_us(115200), 1 << 30)
    line_in = [f for f in frames if f["dir"] == "in" and f["name"] in LINE_KINDS]
    first_line = line_in[0]["first"] if line_in else 0
    last_ack = max((f["last"] for f in frames if f["dir"] == "out" and f["name"][4:] in LINE_KINDS), default=0)
    end = max((f["last"] for f in frames), default=0)
    start = frames[0]["first"] if frames else 0
    stream_s = (last_ack - first_line) / 1e6
    n = lines + 1  # the data lines and the password record
    call = res["call"]
    cpu = call["user_s"] + call["sys_s"]
    verified = code == 0 and "VERIFIED" in out
    return {
        "lines": n, "result": res["results"][0], "ok": res["ok"] and verified, "verified": verified,
        "wall_s": call["wall_s"], "before_lines_s": (first_line - start) / 1e6, "stream_s": stream_s,
        "ms_per_line": stream_s * 1000.0 / max(1, n), "after_lines_s": (end - last_ack) / 1e6,
        "resent_lines": a["resent_lines"], "resends": a["resends"],
        "stretched": a["stretched"], "resent_after_stretched": a["resent_after_stretched"],
        "latency_median": pct(a["latencies"], 0.5),
        "cpu_pct": 100.0 * cpu / call["wall_s"] if call["wall_s"] > 0 else 0.0,
        "stream_cpu_pct": (100.0 * (res["streaming"]["user_s"] + res["streaming"]["sys_s"]) /
                           res["streaming"]["wall_s"]) if res.get("streaming", {}).get("wall_s") else 0.0,
        "verdict": out.strip().splitlines()[-1] if out.strip() else err.strip(),
    }


def bench_load(tools, folder, rng, repeat):
    image = write_image(tools, folder, "full-buffer", full_buffer_image(rng))
    proc = subprocess.run([tools["image"], image, str(repeat)], capture_output=True, text=True, timeout=300)
    if proc.returncode != 0:
        raise RuntimeError("f28bench-image failed: " + proc.stderr + proc.stdout)
    return json.loads(proc.stdout)


def bench_adapter(tools, folder, lines, program_us, rng):
    """The whole flash at 115200 through each adapter latency timer."""
    runs = []
    for latency in ADAPTER_LATENCIES:
        print("  %d lines at 115200 through f28sim --usb-latency %d ..." % (lines, latency), flush=True)
        r = bench_stream(tools, folder, 115200, lines, program_us, rng, usb_latency=latency)
        print("    %.1f lines/s, %.3f ms/line, %s" % (r["lines_per_s"], r["ms_per_line"],
                                                    "ok" if r["ok"] else "FAILED"), flush=True)
        runs.append(r)
    return runs


# ---- the speed runs: the DLLs under Wine, the tool's whole upgrade, padded images ------

# The speed mode streams at these rates on the .so and on each DLL.
SPEED_RATES = (115200, 9600)
SPEED_LINES_FULL = {115200: 4096, 9600: 256}
SPEED_LINES_QUICK = {115200: 512, 9600: 64}
SPEED_UPGRADE_LINES_QUICK = 512
# The simulated erase of the whole upgrade: 25 ms for each of the eight sectors the
# back-sectors request erases, 0.2 s in all.
SPEED_ERASE_MS_PER_SECTOR = 25
# What the speed goals ask: wall time per line over the wire limit at 115200 (the .so,
# the DLLs under Wine), and the first program line of the tool's whole upgrade of a
# running device after its start.
SPEED_TARGET_SO = 1.05
SPEED_TARGET_DLL = 1.10
SPEED_TARGET_FIRST_LINE_S = 1.0  # a running device, through the tool: its first program line
# f28up_probe's wait (ms) when the build has it.
PROBE_WAIT_MS = 150
WIN_ARCHES = ("win32", "win64")
WIN_COMPILERS = {"win32": "i686-w64-mingw32-gcc", "win64": "x86_64-w64-mingw32-gcc"}
WIN_NAMES = {"win32": "32-bit DLL under Wine", "win64": "64-bit DLL under Wine"}


def win_path(path):
    """The Windows name of a Unix path under Wine's z: drive (z: -> /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineHost:
    """The Windows bench host on one build's DLL, in a Wine prefix of its own; the
    simulator's pty is the prefix's COM port through a symlink in dosdevices/."""

    def __init__(self, arch, build, prefix, source, folder):
        self.arch = arch
        self.dll = os.path.join(os.path.abspath(build), "f28upgrade.dll")
        if not os.path.exists(self.dll):
            raise RuntimeError("%s: no f28upgrade.dll in %s" % (arch, build))
        self.wine_run = os.path.join(source, "scripts", "wine-run.sh")
        self.env = self._prefix(arch, prefix, source)
        self.exe = os.path.join(os.path.abspath(build), "bench", "f28bench-winhost.exe")
        if not os.path.exists(self.exe):
            # An older build has no bench host of its own: build it here (it loads the
            # DLL by name, so one program serves every build).
            self.exe = os.path.join(folder, "f28bench-winhost-%s.exe" % arch)
            subprocess.run([WIN_COMPILERS[arch], "-std=c11", "-O2", "-Wno-cast-function-type", "-static", "-o",
                            self.exe, os.path.join(source, "bench", "win_bench_host.c")], check=True)
        self.dosdevices = os.path.join(prefix, "dosdevices")
        self.port = self._free_port()

    @staticmethod
    def _prefix(arch, prefix, source):
        env = dict(os.environ, WINEPREFIX=prefix)
        out = subprocess.run([os.path.join(source, "scripts", "wine-env.sh"), arch], env=env, check=True,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("export ") and "=" in line:
                key, value = line[len("export "):].split("=", 1)
                env[key] = value.strip("'\"")
        return env

    def _free_port(self):
        """A COM name of 1-9 that Wine maps to no real serial device."""
        for n in (7, 8, 6, 5, 4, 3, 2):
            path = os.path.join(self.dosdevices, "com%d" % n)
            if not os.path.lexists(path) or (os.path.islink(path) and
                                             os.readlink(path).startswith("/dev/pts/")):
                return "COM%d" % n
        raise RuntimeError("no free COM name in " + self.dosdevices)

    def stream(self, slave, baud_index, images, folder, name, timeout):
        link = os.path.join(self.dosdevices, self.port.lower())
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(slave, link)
        out_json = os.path.join(folder, name + ".json")
        try:
            with open(os.path.join(folder, name + ".host.log"), "wb") as messages:
                proc = subprocess.run([self.wine_run, self.exe, win_path(self.dll), "stream", self.port,
                                       str(baud_index), win_path(out_json)] + [win_path(i) for i in images],
                                      stdout=messages, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      env=self.env, timeout=timeout)
        finally:
            if os.path.islink(link):
                os.unlink(link)
        if not os.path.exists(out_json):
            raise RuntimeError("f28bench-winhost (%s) wrote no result (exit %d)" % (self.arch, proc.returncode))
        with open(out_json) as f:
            return json.load(f)


def padded_image(lines, rng, layout):
    """A plain image of 'lines' full lines from 0x300000 of which half are erased
    padding (every word 0xFFFF): every other record ("alternate"), or the back half
    ("back half"); and a password record of a set password (not erased, so that it is
    no padding; the simulator's device starts with its password erased, which takes any
    key, and is left with this one)."""
    parts = [linear_address(FLASH_BASE_SEGMENT)]
    for k in range(lines):
        pad = (k % 2 == 1) if layout == "alternate" else (k >= lines // 2)
        if pad:
            parts.append(record((32, k * 16, 0, b"\xFF" * 32)))
        else:
            parts.append(full_line(k * 16, rng))
    parts.append(linear_address(0x33))
    parts.append(record((16, 0xFFF8, 0, bytes(0x11 * (k + 1) for k in range(8)) * 2)))
    parts.append(end_of_file())
    return "".join(parts)


def tool_has(tools, argv, word):
    """Whether the tool's help for a command names an option (an older build may lack it)."""
    proc = subprocess.run([tools["cli"]] + argv + ["--help"], capture_output=True, text=True)
    return word in proc.stdout + proc.stderr


def encode_image(tools, folder, name, plain, extra=()):
    """The image `f28upgrade image encode` makes of a plain text, or None and why not."""
    out = os.path.join(folder, name + ".img")
    proc = subprocess.run([tools["cli"], "image", "encode"] + list(extra) + [plain, out], capture_output=True,
                          text=True)
    if proc.returncode != 0:
        return None, "image encode failed (exit %d): %s" % (proc.returncode,
                                                           (proc.stderr + proc.stdout).strip().replace("\n", " "))
    return out, None


def bench_tool_upgrade(tools, folder, name, image, verify_image, program_us):
    """One whole upgrade through the tool (f28upgrade -p PTY upgrade IMAGE) of a device
    running its application, with an erase of 0.2 s. f28sim's frame log counts from
    its start, which is when it prints its path (within a fraction of a millisecond):
    the tool's start is put on that clock by the monotonic time of both."""
    log = os.path.join(folder, name + ".log")
    sim = Simulator(tools, (115200, program_us), log,
                    ["--erase-ms", str(SPEED_ERASE_MS_PER_SECTOR), "--exit-after-update", "--verify", verify_image])
    sim_epoch = time.monotonic()
    try:
        time.sleep(0.3)  # the simulator settled in its application
        report_path = os.path.join(folder, name + ".json")
        with open(os.path.join(folder, name + ".tool.log"), "wb") as messages:
            started = time.monotonic()
            proc = subprocess.run([tools["cli"], "-p", sim.path, "--progress", "none", "--json-file", report_path,
                                   "upgrade", image], stdout=messages, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, timeout=600)
            ended = time.monotonic()
        # A device whose update never ran would not end by itself.
        code, out, err = sim.wait(60) if proc.returncode == 0 else sim.stop()
    except Exception:
        sim.stop()
        raise
    frames = read_log(log)
    a = analyse_lines(frames, byte_time_us(115200), 1 << 30)
    line_in = [f for f in frames if f["dir"] == "in" and f["name"] in LINE_KINDS]
    erase = [f for f in frames if f["dir"] == "in" and f["name"] == "erase"]
    erase_ack = [f for f in frames if f["dir"] == "out" and f["name"] == "ack-erase"]
    last_ack = max((f["last"] for f in frames if f["dir"] == "out" and f["name"][4:] in LINE_KINDS), default=0)
    offset = sim_epoch - started  # the tool's start on the simulator's clock is -offset

    def since_start(us):
        return us / 1e6 + offset

    first_frame = frames[0]["first"] if frames else 0
    n = a["distinct"]
    stream_s = (last_ack - line_in[0]["first"]) / 1e6 if line_in else 0.0
    verified = code == 0 and "VERIFIED" in out
    return {
        "name": name, "code": proc.returncode, "ok": proc.returncode == 0 and verified, "verified": verified,
        "verdict": out.strip().splitlines()[-1] if out.strip() else err.strip(),
        "lines": n, "frames": a["frames"], "resent_lines": a["resent_lines"],
        "total_s": ended - started,
        "first_frame_s": since_start(first_frame) if frames else float("nan"),
        "first_line_s": since_start(line_in[0]["first"]) if line_in else float("nan"),
        "erase_s": (erase_ack[0]["last"] - erase[0]["last"]) / 1e6 if erase and erase_ack else float("nan"),
        "stream_s": stream_s, "ms_per_line": stream_s * 1000.0 / max(1, n),
        "after_lines_s": (ended - started) - since_start(last_ack) if last_ack else float("nan"),
    }


def so_path(build):
    for name in ("libf28upgrade.so", "lib/libf28upgrade.so"):
        path = os.path.join(build, name)
        if os.path.exists(path):
            return path
    return None


PROBE_SCRIPT = r"""
import ctypes, json, sys, time
lib = ctypes.CDLL(sys.argv[1])
if not hasattr(lib, "f28up_probe"):
    print(json.dumps({"present": False}))
    sys.exit(0)
lib.f28up_probe.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
t = time.monotonic()
r = lib.f28up_probe(sys.argv[2].encode(), int(sys.argv[3]), int(sys.argv[4]))
print(json.dumps({"present": True, "result": r, "s": time.monotonic() - t}))
"""


def bench_probe(tools, build, folder, program_us):
    """f28up_probe on the .so against a device in its application and one in its
    loader, when the build has it."""
    lib = so_path(build)
    runs = []
    for where, extra in (("application", []), ("loader", ["--start-in-loader"])):
        sim = Simulator(tools, (115200, program_us), os.path.join(folder, "probe-%s.log" % where), extra)
        try:
            proc = subprocess.run([sys.executable, "-c", PROBE_SCRIPT, lib or "", sim.path, str(BAUD_INDEX[115200]),
                                   str(PROBE_WAIT_MS)], capture_output=True, text=True, timeout=60)
        finally:
            sim.stop()
        last = [l for l in proc.stdout.splitlines() if l.startswith("{")]
        res = json.loads(last[-1]) if last else {"present": False, "error": proc.stderr.strip()}
        if not res.get("present"):
            return None
        res["where"] = where
        runs.append(res)
    return runs


def say_upgrade(u):
    print("  %d lines, first line after %.2f s, %.2f s in all, exit %d, %s" % (
        u["lines"], u["first_line_s"], u["total_s"], u["code"], "ok" if u["ok"] else "FAILED"), flush=True)


def bench_speed(tools, args, folder, rng):
    quick = args.quick
    plan = SPEED_LINES_QUICK if quick else SPEED_LINES_FULL
    hosts = [None]
    skipped = {}
    for arch in WIN_ARCHES:
        build = getattr(args, arch + "_build")
        if not build:
            skipped[arch] = "no --%s-build given" % arch
            continue
        try:
            hosts.append(WineHost(arch, build, getattr(args, arch + "_prefix"), args.source, folder))
        except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
            skipped[arch] = str(e)
            print("  %s left out: %s" % (arch, e), flush=True)
    streams = []
    for win in hosts:
        for rate in SPEED_RATES:
            lines = args.speed_lines if (args.speed_lines and rate == 115200) else plan[rate]
            print("streaming %d lines at %d bit/s on the %s ..." % (
                lines, rate, ".so" if win is None else WIN_NAMES[win.arch]), flush=True)
            s = bench_stream(tools, folder, rate, lines, args.program_us, rng, win=win)
            print("  %.1f lines/s, %.3f ms/line (ratio %.3f), %d lines resent, %s" % (
                s["lines_per_s"], s["ms_per_line"], s["ms_per_line"] / s["wire_ms"], s["resent_lines"],
                "ok" if s["ok"] else "FAILED"), flush=True)
            streams.append(s)

    lines = SPEED_UPGRADE_LINES_QUICK if quick else UPGRADE_LINES_FULL
    upgrades = []
    whole = write_image(tools, folder, "tool-upgrade", upgrade_image(lines, rng))
    print("whole upgrade through the tool, %d lines, from the application ..." % (lines + 1), flush=True)
    upgrades.append(("whole", bench_tool_upgrade(tools, folder, "tool-upgrade", whole, whole, args.program_us)))
    say_upgrade(upgrades[-1][1])
    plain = os.path.join(folder, "padded.hex")
    with open(plain, "w", newline="") as f:
        f.write(padded_image(lines, rng, args.padding))
    as_it_stands = write_image(tools, folder, "padded", open(plain, newline="").read())
    variants = [("padded as it stands", (as_it_stands, None)),
                ("padded, image encode", encode_image(tools, folder, "padded-encoded", plain))]
    if tool_has(tools, ["image", "encode"], "--keep-erased"):
        variants.append(("padded, image encode --keep-erased",
                         encode_image(tools, folder, "padded-kept", plain, ["--keep-erased"])))
    else:
        variants.append(("padded, image encode --keep-erased", (None, "n/a (this build has no such option)")))
    for label, (image, why) in variants:
        if image is None:
            print("  %s: %s" % (label, why), flush=True)
            upgrades.append((label, {"missing": why, "ok": why.startswith("n/a")}))
            continue
        print("whole upgrade through the tool: %s ..." % label, flush=True)
        upgrades.append((label, bench_tool_upgrade(tools, folder, label.replace(" ", "-").replace(",", ""),
                                                   image, as_it_stands, args.program_us)))
        say_upgrade(upgrades[-1][1])
    print("f28up_probe ...", flush=True)
    probe = bench_probe(tools, os.path.abspath(args.build), folder, args.program_us)
    return {"streams": streams, "skipped": skipped, "upgrades": upgrades, "padding": args.padding,
            "upgrade_lines": lines + 1, "probe": probe}


def speed_report(speed):
    L = []
    L.append("Speed, streaming: `send_app_api` of generated images of full 32-byte lines after an unlock and an "
             "erase, on the .so (`f28bench-host`) and on each DLL under Wine (`f28bench-winhost`, the simulator's "
             "pty mapped as a COM port of the prefix); wall time over the `send_app_api` calls, wire limit and "
             "resends from f28sim's frame log.")
    L.append("")
    L.append("| host | bit/s | lines | lines/s | wall/line ms | wire limit ms | ratio | line period median ms (ratio) "
             "| lines resent (resends, NAKs) | result |")
    L.append("|---|---:|---:|---:|---:|---:|---:|---|---|---|")
    for s in speed["streams"]:
        result = "ok" if s["ok"] else "FAILED %s (%d of %d lines)" % (s["results"] or s["prepare"],
                                                                    s["confirmed"], s["lines"])
        L.append("| %s | %d | %d | %.1f | %.3f | %.3f | %.3f | %.3f (%.3f) | %d (%d, %d) | %s |" % (
            ".so" if s["host"] == "so" else WIN_NAMES[s["host"]], s["rate"], s["lines"], s["lines_per_s"],
            s["ms_per_line"], s["wire_ms"], s["ms_per_line"] / s["wire_ms"], s["period_median"],
            s["period_median"] / s["wire_ms"], s["resent_lines"], s["resends"], s["naks"], result))
    for arch, why in sorted(speed["skipped"].items()):
        L.append("| %s | – | – | n/a | n/a | – | n/a | n/a | – | not run: %s |" % (WIN_NAMES[arch], why))
    L.append("")
    L.append("Speed, whole upgrade through the tool: `f28upgrade -p PTY upgrade IMAGE` at 115200 against f28sim "
             "in its application (erase %.1f s, 1 s completion delay, flash verified at exit); times from the "
             "tool's start (f28sim's frame log put on the same clock). Padded: an image of %d lines of which half "
             "are erased padding (%s), streamed as the loader's form holds it, and after `image encode`."
             % (8 * SPEED_ERASE_MS_PER_SECTOR / 1000.0, speed["upgrade_lines"], speed["padding"]))
    L.append("")
    L.append("| image | lines sent | first frame s | first line s | erase s | lines s (ms/line, ratio) "
             "| after the last line s | total s | exit | flash |")
    L.append("|---|---:|---:|---:|---:|---|---:|---:|---|---|")
    for label, u in speed["upgrades"]:
        if "missing" in u:
            L.append("| %s | n/a | n/a | n/a | n/a | n/a | n/a | n/a | %s | – |" % (label, u["missing"]))
            continue
        L.append("| %s | %d | %.3f | %.3f | %.3f | %.2f (%.3f, %.3f) | %.2f | %.2f | %d | %s |" % (
            label, u["lines"], u["first_frame_s"], u["first_line_s"], u["erase_s"], u["stream_s"],
            u["ms_per_line"], u["ms_per_line"] / wire_ms_per_line(115200), u["after_lines_s"], u["total_s"],
            u["code"], "verified" if u["verified"] else "NOT VERIFIED: " + u["verdict"]))
    L.append("")
    if speed["probe"] is None:
        L.append("f28up_probe: n/a (this build's .so has no such export).")
    else:
        L.append("f28up_probe (the .so, %d ms wait, 115200): %s." % (PROBE_WAIT_MS, "; ".join(
            "device in its %s: %.3f s, result %d" % (p["where"], p["s"], p["result"]) for p in speed["probe"])))
    L.append("")
    return L


def speed_targets(speed):
    L = []
    for s in speed["streams"]:
        if s["rate"] != 115200:
            continue
        target = SPEED_TARGET_SO if s["host"] == "so" else SPEED_TARGET_DLL
        ratio = s["ms_per_line"] / s["wire_ms"]
        L.append("- speed, 115200 on the %s: %.3f × the wire limit (goal ≤ %.2f: %s)" % (
            ".so" if s["host"] == "so" else WIN_NAMES[s["host"]], ratio, target, verdict(ratio <= target)))
    whole = dict(speed["upgrades"]).get("whole")
    if whole:
        L.append("- speed, whole upgrade through the tool: first line %.2f s after its start (goal ≤ %.1f s: %s), "
                 "%.2f s in all" % (whole["first_line_s"], SPEED_TARGET_FIRST_LINE_S,
                                    verdict(whole["first_line_s"] <= SPEED_TARGET_FIRST_LINE_S), whole["total_s"]))
    up = dict(speed["upgrades"])
    a, b = up.get("padded as it stands"), up.get("padded, image encode")
    if a and b and "missing" not in b:
        L.append("- speed, half-padded image: %.2f s as it stands (%d lines), %.2f s after image encode (%d lines; "
                 "%.2f × the time)" % (a["total_s"], a["lines"], b["total_s"], b["lines"],
                                       b["total_s"] / a["total_s"] if a["total_s"] else float("nan")))
    return L


# ---- the gang ---------------------------------------------------------------------------

PEAK_POLL_S = 0.05  # how often the peak resident set of a running host is read


def peak_memory_kib(pid):
    """The process's peak resident set so far (VmHWM), or 0 once it has gone. Its
    getrusage ru_maxrss would be no good here: Linux carries the figure over exec, so a
    child of this Python process starts with Python's."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def usage_of_child(proc):
    """Waits for a child and returns its exit status, its resource use (all its threads)
    and its peak resident set, read while it runs."""
    peak = [0]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], peak_memory_kib(proc.pid))
            done.wait(PEAK_POLL_S)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        # Reaped only after the watcher has stopped, so that the pid still names it.
        os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
        peak[0] = max(peak[0], peak_memory_kib(proc.pid))
    finally:
        done.set()
        watcher.join()
    _, status, ru = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, ru, peak[0]


def gang_once(tools, folder, image, devices, host, program_us):
    """One bench of devices upgraded at once; host is "tool" or "threads"."""
    name = "gang-%s-%d" % (host, devices)
    sim = subprocess.Popen([tools["sim"], "--count", str(devices), "--baud", "115200", "--program-us",
                            str(program_us), "--exit-after-update", "--verify", image, "-q"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ports = [sim.stdout.readline().strip() for _ in range(devices)]
    if not all(ports):
        sim.kill()
        raise RuntimeError("f28sim --count printed no paths: " + sim.stderr.read())
    messages = open(os.path.join(folder, name + ".host.log"), "wb")
    try:
        if host == "tool":
            cmd = [tools["cli"], "--progress", "none", "--json", "upgrade", "--image", image]
            for p in ports:
                cmd += ["-p", p]
        else:
            cmd = [tools["gang"], os.path.join(folder, name + ".json"), "", image] + ports
        report_path = os.path.join(folder, name + ".out")
        with open(report_path, "wb") as stdout:
            began = time.monotonic()
            proc = subprocess.Popen(cmd, stdout=stdout if host == "tool" else messages, stderr=messages)
            code, ru, peak_kib = usage_of_child(proc)
            wall = time.monotonic() - began
        with open(report_path, encoding="latin-1") as f:
            out = f.read()
        sim_code = sim.wait(120)
        verdicts = sim.stdout.read()
    except Exception:
        sim.kill()
        raise
    finally:
        messages.close()
    if host == "tool":
        lines = [l for l in out.splitlines() if l.startswith("{")]
        report = json.loads(lines[-1]) if lines else {}
        entries = report.get("ports", [report] if report else [])
        results = [e.get("code") for e in entries]
        per_device = [e.get("seconds", 0.0) for e in entries]
    else:
        with open(os.path.join(folder, name + ".json")) as f:
            res = json.load(f)
        results = res["results"]
        per_device = res["call_wall_s"]
        wall = res["wall_s"]  # from the start line to the last return, inside the process
    verified = sim_code == 0 and verdicts.count("VERIFIED") == devices
    return {
        "devices": devices, "host": host, "wall_s": wall, "per_device": per_device, "results": results,
        "ok": code == 0 and all(r == 0 for r in results) and verified, "verified": verified,
        "cpu_s": ru.ru_utime + ru.ru_stime, "peak_kib": peak_kib,
    }


def bench_gang(tools, folder, lines, program_us, rng):
    image = write_image(tools, folder, "gang", upgrade_image(lines, rng))
    runs = []
    for host in ("tool", "threads"):
        for devices in GANG_SIZES:
            print("  %d device(s) through the %s ..." % (devices, "tool" if host == "tool" else "threaded host"),
                  flush=True)
            r = gang_once(tools, folder, image, devices, host, program_us)
            print("    %.2f s, %s" % (r["wall_s"], "ok" if r["ok"] else "FAILED %s" % r["results"]), flush=True)
            runs.append(r)
    return {"lines": lines + 1, "runs": runs}


# ---- the report ----------------------------------------------------------------------

def machine():
    cpu = platform.processor() or ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    slack = ""
    try:
        with open("/proc/self/timerslack_ns") as f:
            slack = f.read().strip()
    except OSError:
        pass
    return {"host": socket.gethostname(), "cpu": cpu, "cpus": os.cpu_count(),
            "kernel": platform.release(), "load": os.getloadavg(), "slack_ns": slack}


def git_commit(source):
    try:
        head = subprocess.run(["git", "-C", source, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", source, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return head + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def build_source(build):
    """The source tree a CMake build folder was configured from (its cache says)."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return build


def verdict(ok):
    return "met" if ok else "MISSED"


def gang_report(gang, m):
    L = []
    L.append("Gang: benches of simulated devices upgraded at once, each device of one `f28sim --count N` "
             "paced at 115200 and taking a whole `upgraded_online_file` of the same image (%d lines: data and "
             "the password record) from its running application (1 s completion delay, flash verified at exit), (a) through the tool "
             "(`f28upgrade -p … -p … upgrade`, one thread a port) and (b) through `f28bench-gang` (one thread "
             "a port calling the library). × one: the wall time over the one-device run of the same host in "
             "this run. CPU: user and system time of the host process (all its threads, getrusage of the "
             "child) per device. Memory: its peak resident set, VmHWM read while it runs (its ru_maxrss would "
             "start at the figure of the Python parent that spawned it, which Linux carries over exec)."
             % gang["lines"])
    L.append("")
    L.append("| host | devices | wall s | × one | per device s (min / median / max) | CPU per device ms "
             "| peak memory MiB | result | flash |")
    L.append("|---|---:|---:|---:|---|---:|---:|---|---|")
    one = {}
    for r in gang["runs"]:
        if r["devices"] == 1:
            one[r["host"]] = r["wall_s"]
    for r in gang["runs"]:
        base = one.get(r["host"])
        ratio = r["wall_s"] / base if base else float("nan")
        per = sorted(r["per_device"]) or [0.0]
        L.append("| %s | %d | %.2f | %.2f | %.2f / %.2f / %.2f | %.1f | %.1f | %s | %s |" % (
            "tool" if r["host"] == "tool" else "threads (f28bench-gang)", r["devices"], r["wall_s"], ratio,
            per[0], statistics.median(per), per[-1], 1000.0 * r["cpu_s"] / r["devices"], r["peak_kib"] / 1024.0,
            "ok" if all(x == 0 for x in r["results"]) else "FAILED %s" % r["results"],
            "verified" if r["verified"] else "NOT VERIFIED"))
    L.append("")
    return L


def gang_targets(gang, m):
    L = []
    cores = m["cpus"] or 0
    for host in ("tool", "threads"):
        runs = {r["devices"]: r for r in gang["runs"] if r["host"] == host}
        if 1 in runs and max(GANG_SIZES) in runs:
            n = max(GANG_SIZES)
            ratio = runs[n]["wall_s"] / runs[1]["wall_s"]
            note = "" if cores >= GANG_TARGET_CORES else " (fewer than %d cores: the target does not apply)" % (
                GANG_TARGET_CORES)
            L.append("- gang through the %s: %d devices in %.2f × the time of one on %d cores (target ≤ %.2f: %s)%s"
                     % ("tool" if host == "tool" else "threaded host", n, ratio, cores, GANG_TARGET,
                        verdict(ratio <= GANG_TARGET), note))
    return L


def adapter_report(adapter):
    L = []
    L.append("USB-serial adapter: `send_app_api` of %d full lines at 115200 (one image per 64 K-word segment) "
             "against f28sim `--usb-latency MS`, which hands what the device sends to the host only at the "
             "adapter's flush every MS ms (0: a direct line; 16: an FTDI adapter's default latency timer); "
             "wall time over the `send_app_api` calls." % adapter[0]["lines"])
    L.append("")
    L.append("| latency timer ms | lines | wall s | lines/s | wall/line ms | ratio to the wire limit | lines resent "
             "| result |")
    L.append("|---:|---:|---:|---:|---:|---:|---:|---|")
    for r in adapter:
        L.append("| %d | %d | %.2f | %.1f | %.3f | %.3f | %d | %s |" % (
            r["usb_latency"], r["lines"], r["wall_s"], r["lines_per_s"], r["ms_per_line"],
            r["ms_per_line"] / r["wire_ms"], r["resent_lines"],
            "ok" if r["ok"] else "FAILED %s (%d of %d lines)" % (r["results"] or r["prepare"], r["confirmed"],
                                                                 r["lines"])))
    L.append("")
    return L


def adapter_targets(adapter):
    by = {r["usb_latency"]: r for r in adapter}
    if 0 not in by or 16 not in by or not by[0]["lines_per_s"]:
        return []
    slow, fast = by[16]["lines_per_s"], by[0]["lines_per_s"]
    return ["- USB-serial adapter at 115200: %.1f lines/s through a 16 ms latency timer, %.1f lines/s direct "
            "(%.2f × the direct pace; the whole flash in %.0f s instead of %.0f s)" % (
                slow, fast, slow / fast, 16384 / slow, 16384 / fast)]


def report(args, m, started, finished, streams, upgrade, load, gang, adapter=None, speed=None):
    L = []
    L.append("## %s — %s" % (started.strftime("%Y-%m-%d %H:%M UTC"), m["host"]))
    L.append("")
    mode = ("gang, quick" if args.quick else "gang") if args.gang else ("quick" if args.quick else "full")
    if args.usb_latency:
        mode = "usb-latency, quick" if args.quick else "usb-latency"
    if args.speed:
        mode = "speed, quick" if args.quick else "speed"
    L.append("- Command: `%s` (%s mode), commit %s" % (args.command, mode, git_commit(args.source)))
    L.append("- Builds measured: %s" % "; ".join(
        "%s `%s` (commit %s)" % (what, d, git_commit(build_source(d)))
        for what, d in (("Linux", args.build), ("win32", args.win32_build), ("win64", args.win64_build)) if d))
    L.append("- Machine: %s, %s CPUs, Linux %s; load average %.2f / %.2f / %.2f at the start; "
             "default timer slack %s ns" % (m["cpu"], m["cpus"], m["kernel"], *m["load"], m["slack_ns"]))
    L.append("- Simulator: f28sim on a pseudo-terminal, paced at the bit rate both ways (10 bits a byte), "
             "programming time %s µs per word; run took %.0f s" % (args.program_us,
                                                                   (finished - started).total_seconds()))
    L.append("")
    if streams or load:
        L += single_report(streams, upgrade, load)
    if gang:
        L += gang_report(gang, m)
    if adapter:
        L += adapter_report(adapter)
    if speed:
        L += speed_report(speed)
    L.append("Targets:")
    if streams or load:
        L += single_targets(streams, load)
    if gang:
        L += gang_targets(gang, m)
    if adapter:
        L += adapter_targets(adapter)
    if speed:
        L += speed_targets(speed)
    L.append("")
    return "\n".join(L) + "\n"


def single_report(streams, upgrade, load):
    L = []
    L.append("Streaming: `send_app_api` of generated images of full 32-byte lines (one image per 64 K-word "
             "segment) after an unlock and an erase; wall and CPU time of the host process over the "
             "`send_app_api` calls (image loads and port opens included).")
    L.append("")
    L.append("| bit/s | lines | wall/line ms | wire limit ms | ratio | host latency median / p95 / max ms "
             "| line period median ms | lines resent (resends, NAKs) | acks stretched (resends after one) "
             "| result | CPU µs/line | CPU % |")
    L.append("|---:|---:|---:|---:|---:|---|---:|---|---|---|---:|---:|")
    for s in streams:
        result = "ok" if s["ok"] else "FAILED %s (%d of %d lines)" % (s["results"] or s["prepare"],
                                                                    s["confirmed"], s["lines"])
        L.append("| %d | %d | %.3f | %.3f | %.3f | %.3f / %.3f / %.3f | %.3f | %d (%d, %d) | %d (%d) | %s "
                 "| %.1f | %.2f |" % (
                     s["rate"], s["lines"], s["ms_per_line"], s["wire_ms"], s["ms_per_line"] / s["wire_ms"],
                     s["latency_median"], s["latency_p95"], s["latency_max"], s["period_median"],
                     s["resent_lines"], s["resends"], s["naks"], s["stretched"], s["resent_after_stretched"],
                     result, s["cpu_us_per_line"], s["cpu_pct"]))
    L.append("")
    if upgrade:
        u = upgrade
        L.append("Whole upgrade: `upgraded_online_file` at 115200 from the running application (wake, unlock "
                 "with the image's password, erase, stream, start update, 1 s completion delay), flash "
                 "compared with the image by the simulator at exit.")
        L.append("")
        L.append("| lines | total s | before the first line s | lines s (ms/line, ratio) | after the last line s "
                 "| lines resent (after a stretched ack) | result | flash | CPU % (whole call / streaming) |")
        L.append("|---:|---:|---:|---|---:|---|---|---|---|")
        L.append("| %d | %.2f | %.2f | %.2f (%.3f, %.3f) | %.2f | %d (%d) | %d | %s | %.2f / %.2f |" % (
            u["lines"], u["wall_s"], u["before_lines_s"], u["stream_s"], u["ms_per_line"],
            u["ms_per_line"] / wire_ms_per_line(115200), u["after_lines_s"], u["resent_lines"],
            u["resent_after_stretched"], u["result"],
            "verified" if u["verified"] else "NOT VERIFIED: " + u["verdict"], u["cpu_pct"],
            u["stream_cpu_pct"]))
        L.append("")
    L.append("Image: load and decipher (`loadImageFile`) and dry walk (`checkImageText`) of a full %d-byte "
             "image (%d data records), %d times; messages formatted but not written." % (
                 load["text_bytes"], load["data_records"], load["repeat"]))
    L.append("")
    L.append("| part | median ms | min ms | max ms |")
    L.append("|---|---:|---:|---:|")
    for key, name in (("load_and_decipher", "load + decipher"), ("decipher_only", "of which decipher"),
                      ("dry_walk", "dry walk"), ("total", "total")):
        p = load[key]
        L.append("| %s | %.3f | %.3f | %.3f |" % (name, p["median_us"] / 1000, p["min_us"] / 1000,
                                                  p["max_us"] / 1000))
    L.append("")
    return L


def single_targets(streams, load):
    # The targets, as ratios of one run.
    L = []
    top = next((s for s in streams if s["rate"] == 115200), None)
    if top:
        ratio = top["ms_per_line"] / top["wire_ms"]
        whole = top["lines"] == 16384
        L.append("- 115200, %d lines%s: %.3f × the wire-time limit (target ≤ 1.30: %s); host latency median "
                 "%.3f ms (target ≤ 5.5: %s)" % (top["lines"], "" if whole else " (not the whole flash)", ratio,
                                                 verdict(ratio <= 1.30), top["latency_median"],
                                                 verdict(top["latency_median"] <= 5.5)))
    worst_cpu = max((s["cpu_pct"] for s in streams), default=0.0)
    L.append("- host CPU while streaming: at most %.2f %% of one core (target ≤ 2 %%: %s)" % (
        worst_cpu, verdict(worst_cpu <= 2.0)))
    total = load["total"]["median_us"] / 1000
    L.append("- full image load + decipher + dry walk: %.3f ms median (target ≤ 5 ms: %s)" % (
        total, verdict(total <= 5.0)))
    failed = [str(s["rate"]) for s in streams if not s["ok"]]
    resent = ["%d at %d (%d after a stretched acknowledgement)" % (s["resent_lines"], s["rate"],
                                                                 s["resent_after_stretched"])
              for s in streams if s["resent_lines"]]
    L.append("- every rate: %s; lines resent: %s" % (
        "all streams succeeded" if not failed else "FAILED at " + ", ".join(failed),
        ", ".join(resent) if resent else "none"))
    return L


HEADER = """# Benchmarks

Upgrade time of the library against the serial line's physical limit, measured by one
command (not part of the tests):

    scripts/bench.sh            # about 17 minutes: the whole flash at 115200, the gang, the
                                # adapter and the speed runs
    scripts/bench.sh --quick    # about 40 seconds: fewer lines at every rate, no gang
    scripts/bench.sh --gang     # about 3 minutes: the gang alone (1, 4 and 8 devices at once)
    scripts/bench.sh --usb-latency  # about 6 minutes: the whole flash at 115200 through
                                    # f28sim --usb-latency 0 and 16 (a USB-serial adapter)
    scripts/bench.sh --speed    # about 4 minutes: the speed runs alone (below), the .so and
                                # both DLLs under Wine

A run from a fresh clone records the commit it measured. Each run appends a dated
section; older ones stay for comparison.

What the columns mean:

- Wire limit: a full line's 40-byte frame out and 6-byte acknowledgement back at
  10 bits a byte, 46 × 10 / rate (3.99 ms at 115200: 65 s for the 16384 lines of the
  whole flash). The ratio is the host's wall time per line over that limit.
- The protocol's rhythm sets the best achievable: the host sleeps 5 ms before each
  read of a line's acknowledgement, so a line costs the first multiple of the poll
  (5 ms and the sleep's lateness) after its acknowledgement is complete: about 5.1 ms
  at 115200 (ratio 1.27), 10.2 ms at 57600 and 15.2 ms at 38400 (both about 1.27).
- Host latency: the time the line stands idle between the last byte of an
  acknowledgement and the first byte of the next frame, from the simulator's time
  stamps (its logged arrival time less one byte time). Line period: from one frame
  to the next as the simulator sees it.
- Lines resent: lines the host had to write again. The loader's acknowledgement must
  arrive whole within one poll and its 5 ms top-up read; bytes of a poll that holds
  fewer than six are discarded and the attempt waits out its 0.5 s. On a loaded
  machine the simulator itself is sometimes late writing an acknowledgement out
  (stretched: its six bytes take more than 1 ms longer than their wire time), which
  splits it across polls; "resends after one" counts the resends that followed such
  an acknowledgement. A resend that follows no stretched acknowledgement is the host's.
- CPU: user and system time of the host process (getrusage) over its streaming calls.
- Gang: benches of 1, 4 and 8 devices upgraded at once, through the tool and through a
  threaded host; × one is the wall time of N devices over that of one in the same run.
- USB-serial adapter: f28sim `--usb-latency MS` holds what the device sends until the
  adapter's flush every MS ms, as an FTDI-style adapter's latency timer does; lines/s
  over the `send_app_api` calls, through 16 ms (the adapters' default) and 0 (direct).
- Speed, streaming: 4096 lines at 115200 and 256 at 9600 on the .so (`f28bench-host`)
  and on the 32- and 64-bit DLLs under Wine (`f28bench-winhost`, which loads the DLL by
  name; f28sim's pty is a COM port of the prefixes /tmp/wine-bench-32 and -64 through a
  symlink in dosdevices/). Lines/s and wall/line over the `send_app_api` calls, the
  ratio to the wire limit as above, and the median line period of f28sim's frame log
  over the same limit. The goals: 1.05 on the .so, 1.10 on the DLLs.
- Speed, whole upgrade through the tool: `f28upgrade -p PTY upgrade IMAGE` against
  f28sim in its application, the erase taking 0.2 s (`--erase-ms 25`, eight sectors).
  Times count from the tool's start: f28sim's frame log counts from when it prints its
  path, which puts both on one clock (to a fraction of a millisecond). First frame: the
  first byte the device heard; first line: the first program-line frame (the goal:
  within 2.5 s); erase: from the erase frame to its acknowledgement; after the last
  line: the start update, the 1 s completion delay and the tool's end; total: the
  tool's run. Lines sent: the distinct line frames the device took.
- Speed, a half-padded image: the same upgrade of an image whose every other 16-word
  record (or, with `--padding back-half`, the back half) is all 0xFFFF, erased flash:
  as it stands (the loader's form written directly) and after `f28upgrade image
  encode`, which may leave the padding out (`--keep-erased` keeps it). A build without
  a feature (`--keep-erased`, `f28up_probe`, which is timed through the .so against a
  device in its application and in its loader) shows n/a.
- Older builds: `--build DIR` (and `--win32-build DIR`, `--win64-build DIR`) measure
  those builds as they are, built from any commit; the Windows bench host is built on
  the spot when a build has none. `--json FILE` keeps the figures, and
  `bench/compare_bench.py BEFORE.json AFTER.json` sets two runs side by side.

"""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder holding f28sim and the bench programs")
    ap.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--quick", action="store_true", help="fewer lines at every rate")
    ap.add_argument("--program-us", type=float, default=0, help="simulated programming time per flash word")
    ap.add_argument("--rates", default=",".join(str(r) for r in RATES), help="comma-separated bit rates")
    ap.add_argument("--lines", type=int, default=0, help="lines at every rate (default: by rate)")
    ap.add_argument("--no-upgrade", action="store_true", help="leave out the whole upgrade")
    ap.add_argument("--gang", action="store_true",
                    help="only the gang: benches of 1, 4 and 8 devices upgraded at once (the full run has it too)")
    ap.add_argument("--no-gang", action="store_true", help="leave out the gang")
    ap.add_argument("--usb-latency", action="store_true",
                    help="only the USB-serial adapter: the whole flash at 115200 through f28sim --usb-latency 0 "
                         "and 16 (the full run has it too)")
    ap.add_argument("--no-usb-latency", action="store_true", help="leave out the USB-serial adapter")
    ap.add_argument("--speed", action="store_true",
                    help="only the speed runs: streaming at 115200 and 9600 on the .so and on both DLLs under "
                         "Wine, the whole upgrade through the tool from a running device, a half-padded image "
                         "(the full run has them too)")
    ap.add_argument("--no-speed", action="store_true", help="leave out the speed runs")
    ap.add_argument("--win32-build", default=None,
                    help="the win32 build whose f28upgrade.dll is measured under Wine (default: none)")
    ap.add_argument("--win64-build", default=None,
                    help="the win64 build whose f28upgrade.dll is measured under Wine (default: none)")
    ap.add_argument("--win32-prefix", default="/tmp/wine-bench-32", help="Wine prefix of the 32-bit runs")
    ap.add_argument("--win64-prefix", default="/tmp/wine-bench-64", help="Wine prefix of the 64-bit runs")
    ap.add_argument("--speed-lines", type=int, default=0,
                    help="lines streamed at 115200 in the speed runs (default 4096; quick 512)")
    ap.add_argument("--padding", choices=("alternate", "back-half"), default="alternate",
                    help="where the half-padded image's erased records are: every other record, or the back half")
    ap.add_argument("--json", default=None, help="also write the measurements to this file, as JSON")
    ap.add_argument("--output", default=None, help="file to append the section to (default BENCHMARKS.md)")
    ap.add_argument("--command", default="scripts/bench.sh", help="the command recorded in the report")
    ap.add_argument("--keep", action="store_true", help="keep the work folder (images, logs)")
    ap.add_argument("--seed", type=int, default=28335)
    args = ap.parse_args()

    b = os.path.abspath(args.build)
    tools = {"sim": os.path.join(b, "tools/sim/f28sim"), "sim_image": os.path.join(b, "tools/sim/f28sim-image"),
             "host": os.path.join(b, "bench/f28bench-host"), "image": os.path.join(b, "bench/f28bench-image"),
             "gang": os.path.join(b, "bench/f28bench-gang"), "cli": os.path.join(b, "bin/f28upgrade")}
    # The quick run leaves the gang and the adapter out unless asked for; --gang and
    # --usb-latency run them alone.
    run_single = not (args.gang or args.usb_latency or args.speed)
    run_gang = args.gang or (run_single and not (args.quick or args.no_gang))
    run_adapter = args.usb_latency or (run_single and not (args.quick or args.no_usb_latency))
    run_speed = args.speed or (run_single and not (args.quick or args.no_speed))
    for name, path in tools.items():
        if not os.access(path, os.X_OK):
            sys.exit("run_bench: %s not built (%s)" % (name, path))
    rates = [int(r) for r in args.rates.split(",") if r]
    for r in rates:
        if r not in BAUD_INDEX:
            sys.exit("run_bench: %d is not a rate of the library's table" % r)
    plan = LINES_QUICK if args.quick else LINES_FULL
    output = args.output or os.path.join(args.source, "BENCHMARKS.md")

    rng = random.Random(args.seed)
    m = machine()
    started = datetime.datetime.now(datetime.timezone.utc)
    folder = tempfile.mkdtemp(prefix="f28bench-")
    load, streams, upgrade, gang, adapter, speed = None, [], None, None, None, None
    try:
        if run_single:
            print("image load ...", flush=True)
            load = bench_load(tools, folder, rng, 50 if args.quick else 200)
        for rate in (rates if run_single else []):
            lines = args.lines or plan.get(rate, 64)
            print("streaming %d lines at %d bit/s ..." % (lines, rate), flush=True)
            s = bench_stream(tools, folder, rate, lines, args.program_us, rng)
            print("  %.3f ms/line (ratio %.3f), latency median %.3f ms, %d lines resent, CPU %.2f %%, %s" % (
                s["ms_per_line"], s["ms_per_line"] / s["wire_ms"], s["latency_median"], s["resent_lines"],
                s["cpu_pct"], "ok" if s["ok"] else "FAILED"), flush=True)
            streams.append(s)
        if run_single and not args.no_upgrade:
            lines = UPGRADE_LINES_QUICK if args.quick else UPGRADE_LINES_FULL
            print("whole upgrade of %d lines at 115200 ..." % lines, flush=True)
            upgrade = bench_upgrade(tools, folder, lines, args.program_us, rng)
            print("  %.2f s, result %d, %s" % (upgrade["wall_s"], upgrade["result"],
                                             "verified" if upgrade["verified"] else "NOT verified"), flush=True)
        if run_gang:
            lines = GANG_LINES_QUICK if args.quick else GANG_LINES_FULL
            print("gang of %s devices, %d lines each, at 115200 ..." % ("/".join(map(str, GANG_SIZES)), lines),
                  flush=True)
            gang = bench_gang(tools, folder, lines, args.program_us, rng)
        if run_adapter:
            lines = ADAPTER_LINES_QUICK if args.quick else ADAPTER_LINES_FULL
            print("USB-serial adapter, %d lines at 115200 ..." % lines, flush=True)
            adapter = bench_adapter(tools, folder, lines, args.program_us, rng)
        if run_speed:
            speed = bench_speed(tools, args, folder, rng)
    finally:
        if args.keep:
            print("work folder kept: " + folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    finished = datetime.datetime.now(datetime.timezone.utc)

    section = report(args, m, started, finished, streams, upgrade, load, gang, adapter, speed)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"started": started.isoformat(), "commit": git_commit(build_source(b)), "build": b,
                       "streams": streams, "upgrade": upgrade, "load": load, "gang": gang, "adapter": adapter,
                       "speed": speed}, f, indent=1, default=str)
    new = not os.path.exists(output)
    with open(output, "a") as f:
        if new:
            f.write(HEADER)
        f.write(section)
    print()
    print(section)
    print("appended to " + output)
    ok = all(s["ok"] for s in streams) and (upgrade is None or upgrade["ok"]) and (
        gang is None or all(r["ok"] for r in gang["runs"])) and (adapter is None or all(r["ok"] for r in adapter)) and (
        speed is None or (all(s["ok"] for s in speed["streams"]) and all(u["ok"] for _, u in speed["upgrades"])))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
