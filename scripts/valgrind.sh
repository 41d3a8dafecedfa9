#!/usr/bin/env bash
# Runs the unit tier under valgrind memcheck: no invalid read or write, no use of
# uninitialised memory, no leak. The unit tier runs on the virtual clock, so this
# takes a few minutes at most.
#   scripts/valgrind.sh                 build in build/valgrind (plain Debug, no sanitizers)
#   scripts/valgrind.sh BUILD_DIR       build in BUILD_DIR (configured the same way when new;
#                                       never a sanitizer build: those cannot run under valgrind)
#   GTEST_FILTER=Stream* scripts/valgrind.sh   a subset of the tests
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/valgrind}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset linux -B "$build" -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build" --target unit_tests
log="$build/valgrind-unit.log"
echo "== valgrind memcheck: unit tier (log: $log)"
status=0
valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
  --track-origins=yes --num-callers=30 --log-file="$log" \
  "$build/tests/unit_tests" --gtest_brief=1 ${GTEST_FILTER:+--gtest_filter="$GTEST_FILTER"} || status=$?
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|All heap blocks' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "valgrind: failed (exit $status); see $log"
  exit "$status"
fi
echo "== valgrind: clean"
