#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time.
#   scripts/fuzz.sh            10 s a target, about a minute in all (what CI runs)
#   scripts/fuzz.sh 600        ten minutes a target
#   F28UP_FUZZ_BUILD=build/x scripts/fuzz.sh   another build directory
# Seeds come from fuzz/corpus/<target>/ (committed, made from real images by
# fuzz/make_corpus.py); new finds go to <build>/corpus/<target>/, and anything that
# crashes, leaks or hangs to <build>/findings/<target>/ (the script then fails).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${F28UP_FUZZ_BUILD:-build/linux-fuzz}
cmake --preset linux-fuzz -B "$build" >/dev/null
cmake --build "$build"
found=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$work" "$findings"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "== $name: ${seconds}s"
  started=$(mktemp)  # findings of this run are newer than it
  "$target" -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" "${seeds[@]}" 2>&1 |
    grep -E '^(stat::number_of_executed_units|Done|==[0-9]+==ERROR|SUMMARY)' || true
  # libFuzzer stops at the first finding and saves its input: fail loudly. Any one
  # kind of finding counts (a glob per kind, each tested on its own).
  new=$(find "$findings" -maxdepth 1 -newer "$started" \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -print)
  rm -f "$started"
  if [ -n "$new" ]; then
    echo "findings of $name:"; echo "$new"
    found=1
  fi
done
exit "$found"
