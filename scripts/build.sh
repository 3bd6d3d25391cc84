#!/usr/bin/env bash
# Builds into build/ (release with debug info) or, with --sanitize, into build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
args=(-DKOVA_SANITIZE=OFF)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  args=(-DKOVA_SANITIZE=ON)
fi
cmake -S . -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
