#!/usr/bin/env bash
# The benchmark of record: builds the library, f28sim and the bench programs (tests
# left out) and runs bench/run_bench.py, which appends a dated section to BENCHMARKS.md.
#   scripts/bench.sh            full run (about 17 minutes: the whole flash at 115200, the
#                               gang of 1, 4 and 8 devices at once, the whole flash
#                               through a USB-serial adapter of 16 ms and of 0 ms, and the
#                               speed runs)
#   scripts/bench.sh --quick    fewer lines at every rate, no gang (about 40 seconds)
#   scripts/bench.sh --gang     the gang alone (about 3 minutes)
#   scripts/bench.sh --usb-latency  the USB-serial adapter alone (about 6 minutes)
#   scripts/bench.sh --speed    the speed runs alone (about 4 minutes): streaming at 115200
#                               and 9600 on the .so and on the 32- and 64-bit DLLs under
#                               Wine, the tool's whole upgrade of a running device (time
#                               to its first line), a half-padded image
#   scripts/bench.sh --help     every option (rates, lines, programming time per word)
# F28UP_BENCH_BUILD names the Linux build folder (default build/bench-rel); the full and
# the speed runs also build the DLLs (build/bench-win32, build/bench-win64) when mingw-w64
# and Wine are there (F28UP_BENCH_NO_WINDOWS=1 leaves them out). The Wine prefixes are
# /tmp/wine-bench-32 and /tmp/wine-bench-64 (--win32-prefix, --win64-prefix).
#
# Given --build DIR, nothing is built: the builds named are measured as they are
# (--win32-build DIR, --win64-build DIR for the DLLs), an older commit's builds too:
#   scripts/bench.sh --speed --build BASE/build/bench-rel \
#       --win32-build BASE/build/win32 --win64-build BASE/build/win64 \
#       --output before.md --json before.json
set -euo pipefail
cd "$(dirname "$0")/.."
build=${F28UP_BENCH_BUILD:-build/bench-rel}

given_build=0
speed=0
quick=0
only_other=0
for a in "$@"; do
  case "$a" in
    --build|--build=*) given_build=1 ;;
    --speed) speed=1 ;;
    --quick) quick=1 ;;
    --gang|--usb-latency|--no-speed) only_other=1 ;;
  esac
done
if [ "$given_build" = 1 ]; then
  exec python3 bench/run_bench.py --command "scripts/bench.sh${*:+ $*}" "$@"
fi

cmake --preset linux -B "$build" -DF28UP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target f28sim f28sim-image f28bench-host f28bench-gang f28bench-image f28upgrade_cli >/dev/null

# The DLLs, for the speed runs (the full run has them too).
windows=()
if [ "$speed" = 1 ] || { [ "$quick" = 0 ] && [ "$only_other" = 0 ]; }; then
  if [ -n "${F28UP_BENCH_NO_WINDOWS:-}" ]; then
    :
  elif command -v i686-w64-mingw32-gcc >/dev/null && command -v x86_64-w64-mingw32-gcc >/dev/null &&
       command -v wine >/dev/null; then
    for arch in win32 win64; do
      cmake --preset "$arch" -B "build/bench-$arch" -DF28UP_BUILD_TESTS=OFF \
        -DF28UP_WIN32_BUILD_DIR="$PWD/build/bench-win32" >/dev/null
      cmake --build "build/bench-$arch" --target f28upgrade f28bench-winhost >/dev/null
      windows+=("--$arch-build" "build/bench-$arch")
    done
  else
    echo "bench: mingw-w64 or Wine missing: the DLLs are left out" >&2
  fi
fi
exec python3 bench/run_bench.py --build "$build" "${windows[@]}" --command "scripts/bench.sh${*:+ $*}" "$@"
