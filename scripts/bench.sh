#!/usr/bin/env bash
# The benchmark of record: builds the library, f28sim and the bench programs (tests
# left out) and runs bench/run_bench.py, which appends a dated section to BENCHMARKS.md.
#   scripts/bench.sh            full run (about 13 minutes: the whole flash at 115200, the
#                               gang of 1, 4 and 8 devices at once, and the whole flash
#                               through a USB-serial adapter of 16 ms and of 0 ms)
#   scripts/bench.sh --quick    fewer lines at every rate, no gang (about 40 seconds)
#   scripts/bench.sh --gang     the gang alone (about 3 minutes)
#   scripts/bench.sh --usb-latency  the USB-serial adapter alone (about 6 minutes)
#   scripts/bench.sh --help     every option (rates, lines, programming time per word)
# F28UP_BENCH_BUILD names the build folder (default build/bench-rel).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${F28UP_BENCH_BUILD:-build/bench-rel}

cmake --preset linux -B "$build" -DF28UP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target f28sim f28sim-image f28bench-host f28bench-gang f28bench-image f28upgrade_cli >/dev/null
exec python3 bench/run_bench.py --build "$build" --command "scripts/bench.sh${*:+ $*}" "$@"
