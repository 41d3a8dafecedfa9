#!/usr/bin/env python3
"""What one lost line frame costs a whole upgrade: builds side by side, one run.

  python3 bench/lost_frame.py --build NAME=DIR [--build NAME=DIR ...] [--lines N] [--repeat K]

For each build (a folder holding f28sim, f28sim-image and f28bench-host, as
scripts/bench.sh builds them), upgrades f28sim at 115200 bit/s K times with a clean
line and K times with one line frame lost (f28sim --silent line:M, M the middle line),
and prints a Markdown table of the streams' medians: the stream's time (from the first
line frame to the last line's answer, f28sim's log), the difference the lost frame
makes, and whether every run ended with the image verified.
"""
import argparse
import os
import random
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench as rb  # noqa: E402


def one_upgrade(tools, folder, image, name, extra):
    log = os.path.join(folder, name + ".log")
    sim = rb.Simulator(tools, (115200, 0), log, ["--exit-after-update", "--verify", image] + extra)
    try:
        res = rb.run_host(tools, ["upgrade", sim.path, rb.BAUD_INDEX[115200], "", image], folder, name, 300)
        code, out, _ = sim.wait(60)
    except Exception:
        sim.stop()
        raise
    frames = rb.read_log(log)
    lines = [f for f in frames if f["dir"] == "in" and f["name"] in rb.LINE_KINDS]
    acks = [f for f in frames if f["dir"] == "out" and f["name"][4:] in rb.LINE_KINDS]
    stream_s = (acks[-1]["last"] - lines[0]["first"]) / 1e6 if lines and acks else float("nan")
    return stream_s, res["results"][0] == 0 and code == 0 and "VERIFIED" in out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, help="NAME=DIR")
    ap.add_argument("--lines", type=int, default=400)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rng = random.Random(28335)
    text = rb.upgrade_image(args.lines, rng)
    lost = "line:%d" % (args.lines // 2)
    rows = []
    with tempfile.TemporaryDirectory(prefix="f28lost.") as folder:
        for spec in args.build:
            name, build = spec.split("=", 1)
            tools = {"sim": os.path.join(build, "tools/sim/f28sim"),
                     "sim_image": os.path.join(build, "tools/sim/f28sim-image"),
                     "host": os.path.join(build, "bench/f28bench-host")}
            image = rb.write_image(tools, folder, name, text)
            clean, faulty, ok = [], [], True
            for k in range(args.repeat):
                s, good = one_upgrade(tools, folder, image, "%s-clean-%d" % (name, k), [])
                clean.append(s)
                ok = ok and good
                s, good = one_upgrade(tools, folder, image, "%s-lost-%d" % (name, k), ["--silent", lost])
                faulty.append(s)
                ok = ok and good
            c, f = statistics.median(clean), statistics.median(faulty)
            rows.append((name, c, f, f - c, ok))
    print("| build | stream, clean line s | stream, one frame lost (%s) s | the lost frame costs s | verified |" % lost)
    print("|---|---:|---:|---:|---|")
    for name, c, f, d, ok in rows:
        print("| %s | %.3f | %.3f | %.3f | %s |" % (name, c, f, d, "yes" if ok else "NO"))
    print("\n%d lines of 32 bytes and the password record at 115200 bit/s, medians of %d runs each."
          % (args.lines, args.repeat))


if __name__ == "__main__":
    main()
