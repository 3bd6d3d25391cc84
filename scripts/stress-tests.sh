#!/usr/bin/env bash
# Runs the end-to-end tests N times in a row on both engines (build-asan/ must be built, as
# scripts/test.sh builds it) and prints how often each test failed:
#   scripts/stress-tests.sh [N] [ctest regex, default ^e2e\.]
# Each round's output is kept in build-asan/stress/round-K.log. The exit status is 1 when any
# test failed in any round.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-20}
pattern=${2:-'^e2e\.'}
[ -d build-asan ] || { echo "stress-tests: build-asan/ is not built; run scripts/build.sh --sanitize" >&2; exit 2; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p build-asan/stress
failures=build-asan/stress/failures.txt
: >"$failures"
start=$(date +%s)
for round in $(seq 1 "$rounds"); do
  log=build-asan/stress/round-$round.log
  round_start=$(date +%s)
  # One PostgreSQL server per round, as a CI run has.
  (cd build-asan && ../scripts/with-postgres.sh ctest -R "$pattern" -j2 --output-on-failure) >"$log" 2>&1 || true
  # ctest lists what failed after "The following tests FAILED:" as "  NNN - name (Failed)".
  sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' \
    >>"$failures"
  failed=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -c ' - ' || true)
  passed=$(grep -c 'Test *#[0-9]*: .* Passed' "$log" || true)
  echo "round $round of $rounds: $passed passed, $failed failed, $(( $(date +%s) - round_start )) s"
done
echo
echo "failures by test over $rounds rounds ($(( $(date +%s) - start )) s):"
if [ -s "$failures" ]; then
  sort "$failures" | uniq -c | sort -rn
  exit 1
fi
echo "  none"
