#!/usr/bin/env bash
# Runs every test tier:
#   1. Linux: unit (virtual clock), serial (real ptys), system (against f28sim), tool, images,
#      and the browser page in headless Chromium (after its build, when emscripten is there)
#   2. the same unit, serial and system tiers under AddressSanitizer + UBSan, and the
#      tests that run calls on several threads under ThreadSanitizer
#   3. the unit tier under valgrind memcheck
#   4. every fuzz target for a bounded time (about a minute in all)
#   5. the Windows build (mingw-w64 i686) and its tiers under Wine
#   6. the 64-bit Windows build (mingw-w64 x86-64) and the same tiers under 64-bit Wine,
#      in a prefix of its own (WINEPREFIX64 when set, else a new temporary one)
#   7. the aarch64 Linux build (linux-arm64, an ARM gang bench) under qemu-user: its unit
#      and serial tiers, a whole upgrade and a gang of four of the native f28sim by the
#      aarch64 tool, each flash verified, and its arm64 packages (lintian, their files)
# Stages can be left out: F28UP_SKIP_ASAN=1, F28UP_SKIP_TSAN=1, F28UP_SKIP_VALGRIND=1, F28UP_SKIP_FUZZ=1,
# F28UP_SKIP_WINDOWS=1 (both Windows stages), F28UP_SKIP_WIN64=1, F28UP_SKIP_WEB=1 (the browser
# page's build, whose browser tests, label web, run with the Linux tier when it is there),
# F28UP_SKIP_ARM64=1 (the aarch64 stage).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh all

# The soaks' seed (the unit tier's and the system tier's): fixed, so that every run of
# the suite draws the same faults; set F28UP_SOAK_SEED to draw others.
export F28UP_SOAK_SEED="${F28UP_SOAK_SEED:-20261226}"
echo "== soak seed $F28UP_SOAK_SEED (F28UP_SOAK_SEED=N to draw other faults)"

if [ "${F28UP_SKIP_WEB:-0}" != 1 ] && command -v em++ >/dev/null; then
  echo "== the browser page (emscripten): build"
  cmake --preset web >/dev/null
  cmake --build --preset web
fi

echo "== Linux: build and test"
cmake --preset linux >/dev/null
cmake --build --preset linux
ctest --preset linux

if [ "${F28UP_SKIP_ASAN:-0}" != 1 ]; then
  echo "== Linux under AddressSanitizer and UBSan: unit, serial and system tiers"
  cmake --preset linux-asan >/dev/null
  cmake --build --preset linux-asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --preset linux-asan -L 'unit|serial|system'
fi

if [ "${F28UP_SKIP_TSAN:-0}" != 1 ]; then
  echo "== Linux under ThreadSanitizer: the tests that run calls on several threads"
  cmake --preset linux-tsan >/dev/null
  cmake --build --preset linux-tsan
  ctest --preset linux-tsan
fi

if [ "${F28UP_SKIP_VALGRIND:-0}" != 1 ]; then
  echo "== valgrind memcheck: unit tier"
  scripts/valgrind.sh
fi

if [ "${F28UP_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzzing: each target for a bounded time"
  scripts/fuzz.sh 10
fi

if [ "${F28UP_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== Windows (mingw-w64 i686) under Wine: build and test"
  # shellcheck source=scripts/wine-env.sh
  source scripts/wine-env.sh win32
  cmake --preset win32 -DF28UP_NATIVE_BUILD_DIR="$root/build/linux" >/dev/null
  cmake --build --preset win32
  ctest --preset win32
fi

if [ "${F28UP_SKIP_WINDOWS:-0}" != 1 ] && [ "${F28UP_SKIP_WIN64:-0}" != 1 ]; then
  echo "== Windows (mingw-w64 x86-64) under 64-bit Wine: build and test"
  (
    # A 64-bit prefix: the 32-bit stage's prefix cannot run 64-bit programs.
    if [ -n "${WINEPREFIX64:-}" ]; then export WINEPREFIX=$WINEPREFIX64; else unset WINEPREFIX; fi
    # shellcheck source=scripts/wine-env.sh
    source scripts/wine-env.sh win64
    cmake --preset win64 -DF28UP_NATIVE_BUILD_DIR="$root/build/linux" >/dev/null
    cmake --build --preset win64
    ctest --preset win64
  )
fi
if [ "${F28UP_SKIP_ARM64:-0}" != 1 ]; then
  echo "== Linux aarch64 (cross build) under qemu-user: unit, serial, upgrades of f28sim, packages"
  cmake --preset linux-arm64 >/dev/null
  cmake --build --preset linux-arm64
  ctest --preset linux-arm64
fi
echo "== all tiers passed"
