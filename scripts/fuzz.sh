#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time.
#   scripts/fuzz.sh            about a minute in all (what CI runs)
#   scripts/fuzz.sh 600        ten minutes a target
# Seeds come from fuzz/corpus/<target>/ (committed); new finds go to build/linux-fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz
bin=build/linux-fuzz/fuzz
for target in "$bin"/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work="build/linux-fuzz/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "== $name: ${seconds}s"
  "$target" -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 "$work" "${seeds[@]}" 2>&1 | grep -E '^(stat::number_of_executed_units|Done|==[0-9]+==ERROR|SUMMARY)' || true
  # libFuzzer exits non-zero on a finding; rerun the crash inputs to fail loudly.
  if ls crash-* leak-* timeout-* >/dev/null 2>&1; then
    echo "findings:"; ls crash-* leak-* timeout-* 2>/dev/null
    exit 1
  fi
done
