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
# The unit tier is two executables: unit_tests, and port_allocation_tests, which
# replaces the global operator new (valgrind puts its own in its place, so that test
# skips the cases it cannot arm there).
cmake --build "$build" --target unit_tests port_allocation_tests
# The unit soak's upgrades cost some fifty times as much under memcheck: fewer of them.
export F28UP_SOAK_RUNS="${F28UP_SOAK_RUNS:-150}"
status=0
for program in unit_tests port_allocation_tests; do
  log="$build/valgrind-${program%_tests}.log"
  echo "== valgrind memcheck: $program (log: $log)"
  run=0
  valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --track-origins=yes --num-callers=30 --log-file="$log" \
    "$build/tests/$program" --gtest_brief=1 ${GTEST_FILTER:+--gtest_filter="$GTEST_FILTER"} || run=$?
  grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|All heap blocks' "$log" || true
  if [ "$run" -ne 0 ]; then
    echo "valgrind: $program failed (exit $run); see $log"
    status=$run
  fi
done
if [ "$status" -ne 0 ]; then
  exit "$status"
fi
echo "== valgrind: clean"
