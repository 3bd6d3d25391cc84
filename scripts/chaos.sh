#!/usr/bin/env bash
# Runs the chaos test (tests/e2e/test_chaos.py) by hand, longer than the suite does:
#   scripts/chaos.sh [SECONDS] [sqlite|postgresql] [SEED]
# SECONDS defaults to 600, the engine to postgresql (a private cluster the test starts and
# restarts itself), the seed to a new one; the test prints the seed it used, so a run can be
# repeated. KOVA_CHAOS_FAULTS chooses the faults (see tests/e2e/test_chaos.py), e.g.
# KOVA_CHAOS_FAULTS=kill,kill-sender also kills the sender with SIGKILL (its duplicates are
# reported, not failed). The binaries come from build-asan/ unless KOVA_BUILD_DIR names
# another build folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KOVA_BUILD_DIR:-$root/build-asan}
seconds=${1:-600}
engine=${2:-postgresql}
case "$engine" in
  sqlite | postgresql) ;;
  *) echo "usage: $0 [SECONDS] [sqlite|postgresql] [SEED]" >&2; exit 2 ;;
esac
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "SECONDS must be a whole number" >&2; exit 2; }
if [ ! -x "$build/bin/kovaziruzo4" ]; then
  echo "no $build/bin/kovaziruzo4: build first (scripts/build.sh --sanitize)" >&2
  exit 1
fi

export KOVA_CHAOS_SECONDS=$seconds KOVA_E2E_ENGINE=$engine KOVA_BIN_DIR=$build/bin \
  KOVA_SOURCE_DIR=$root PYTHONDONTWRITEBYTECODE=1
if [ -n "${3:-}" ]; then
  export KOVA_CHAOS_SEED=$3
fi
cd "$root/tests/e2e"
exec python3 -m unittest -v test_chaos
