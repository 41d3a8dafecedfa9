#!/usr/bin/env python3
"""Sets two runs of the speed benchmark side by side: before and after.

  python3 bench/compare_bench.py BEFORE.json AFTER.json [--output FILE]

Each file is what `scripts/bench.sh --speed ... --json FILE` (bench/run_bench.py) wrote
for one build. Prints a Markdown table of the speed figures of both, with the ratio
after / before, and appends it to FILE when one is given. A figure one build lacks (a
feature it does not have) is shown as n/a.
"""
import argparse
import json
import sys

WIRE_FRAME_BITS = (40 + 6) * 10  # a full line's frame and its acknowledgement
HOSTS = {"so": ".so", "win32": "32-bit DLL under Wine", "win64": "64-bit DLL under Wine"}


def figures(run):
    """(name, value, unit) of one run's speed figures, in a fixed order."""
    out = []
    speed = run.get("speed") or {}
    for s in speed.get("streams", []):
        wire_ms = WIRE_FRAME_BITS * 1000.0 / s["rate"]
        head = "%s at %d" % (HOSTS.get(s["host"], s["host"]), s["rate"])
        out.append((head + ": wall/line", s["ms_per_line"], "ms"))
        out.append((head + ": ratio to the wire limit", s["ms_per_line"] / wire_ms, ""))
    for label, u in speed.get("upgrades", []):
        if u is None or "missing" in u:
            out.append(("upgrade, %s: total" % label, None, "s"))
            continue
        if label == "whole":
            out.append(("whole upgrade: tool start to first line", u["first_line_s"], "s"))
        out.append(("upgrade, %s: lines sent" % label, u["lines"], ""))
        out.append(("upgrade, %s: total" % label, u["total_s"], "s"))
    probe = speed.get("probe")
    for where in ("application", "loader"):
        p = next((x for x in probe or [] if x["where"] == where), None)
        out.append(("f28up_probe, device in its %s" % where, p["s"] if p else None, "s"))
    return out


def show(value, unit):
    if value is None:
        return "n/a"
    if isinstance(value, int):
        return "%d" % value
    return ("%.3f" % value) + (" " + unit if unit else "")


def table(before, after):
    b = {name: (v, unit) for name, v, unit in figures(before)}
    a = {name: (v, unit) for name, v, unit in figures(after)}
    names = [n for n, _, _ in figures(before)] + [n for n, _, _ in figures(after) if n not in b]
    L = ["Before / after: %s (commit %s) against %s (commit %s)." % (
        before.get("build", "?"), before.get("commit", "?"), after.get("build", "?"), after.get("commit", "?")),
        "", "| figure | before | after | after / before |", "|---|---:|---:|---:|"]
    for n in names:
        vb, unit = b.get(n, (None, ""))
        va, unit = a.get(n, (None, unit))
        ratio = "%.3f" % (va / vb) if vb and va is not None else "n/a"
        L.append("| %s | %s | %s | %s |" % (n, show(vb, unit), show(va, unit), ratio))
    return "\n".join(L) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--output", default=None, help="append the table to this file")
    args = ap.parse_args()
    with open(args.before) as f:
        before = json.load(f)
    with open(args.after) as f:
        after = json.load(f)
    text = table(before, after)
    print(text)
    if args.output:
        with open(args.output, "a") as f:
            f.write("\n" + text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
