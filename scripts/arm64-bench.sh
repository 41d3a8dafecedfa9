#!/usr/bin/env bash
# Streaming on an ARM station, for information: f28bench-host of the aarch64 build
# (linux-arm64) under qemu-user against the native f28sim, paced at 115200 bit/s, and
# the native f28bench-host in the same run. Each runs bench/run_bench.py (its streaming
# part alone); the rows printed at the end are those BENCHMARKS.md records. qemu-user
# translates every instruction, so the figures say what the emulator costs on this
# machine, not what a board does.
#   scripts/arm64-bench.sh [LINES]      (default 4096 lines, about a minute in all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
lines=${1:-4096}
targets=(f28bench-host f28bench-image f28bench-gang f28upgrade_cli f28sim f28sim-image)
for preset in linux linux-arm64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target "${targets[@]}" >/dev/null
done

# A build folder for run_bench.py whose simulator is the native one and whose host
# programs are the aarch64 ones, each run under the emulator.
mixed=$root/build/arm64-bench
rm -rf "$mixed"
mkdir -p "$mixed/tools/sim" "$mixed/bench" "$mixed/bin"
ln -s "$root/build/linux/tools/sim/f28sim" "$root/build/linux/tools/sim/f28sim-image" "$mixed/tools/sim/"
ln -s "$root/build/linux-arm64/CMakeCache.txt" "$mixed/CMakeCache.txt"
for program in bench/f28bench-host bench/f28bench-image bench/f28bench-gang bin/f28upgrade; do
  printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$root/scripts/arm64-run.sh" "$root/build/linux-arm64/$program" \
    >"$mixed/$program"
  chmod +x "$mixed/$program"
done

work=$(mktemp -d /tmp/f28arm64-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
for build in linux arm64-bench; do
  echo "== $build"
  python3 bench/run_bench.py --build "build/$build" --rates 115200 --lines "$lines" \
    --no-gang --no-usb-latency --no-speed --no-upgrade \
    --output "$work/$build.md" --json "$work/$build.json" --command scripts/arm64-bench.sh
done
python3 - "$work/linux.json" "$work/arm64-bench.json" <<'PY'
import json, sys
native, arm = (json.load(open(p))["streams"][0] for p in sys.argv[1:])
print("\n| host | bit/s | lines | lines/s | wall/line ms | ratio to the wire limit | host latency median ms "
      "| CPU % | lines resent | result |")
print("|---|---|---|---|---|---|---|---|---|---|")
for name, s in (("aarch64 .so under qemu-user", arm), (".so (native x86-64)", native)):
    print("| %s | %d | %d | %.1f | %.3f | %.3f | %.3f | %.1f | %d | %s |" % (
        name, s["rate"], s["lines"], s["lines_per_s"], s["ms_per_line"], s["ms_per_line"] / s["wire_ms"],
        s["latency_median"], s["cpu_pct"], s["resent_lines"], "ok" if s["ok"] else "FAILED"))
print("\naarch64 under qemu-user / native: wall/line %.3f, CPU time per line %.2f" % (
    arm["ms_per_line"] / native["ms_per_line"], arm["cpu_us_per_line"] / native["cpu_us_per_line"]))
PY
