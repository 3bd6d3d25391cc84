#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh --sanitize
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build-asan
# PostgreSQL tests run against a throw-away server that the wrapper starts and stops.
../scripts/with-postgres.sh ctest --output-on-failure -j2
../scripts/fuzz.sh "${KOVA_FUZZ_SECONDS:-60}"
