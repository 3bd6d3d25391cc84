#!/usr/bin/env bash
# Builds the Debian package of the service and prints the path of the .deb.
#
#   scripts/package.sh            release build in build-package/, package in build-package/
#   scripts/package.sh BUILD_DIR  packages that build folder as it stands (no build step),
#                                 into a folder of its own in $TMPDIR (tests use this)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ge 1 ]; then
  build=$(cd "$1" && pwd)
  out=$(mktemp -d "${TMPDIR:-/tmp}/kova-package.XXXXXX")
else
  build="$PWD/build-package"
  out="$build"
  cmake -S . -B "$build" -DKOVA_SANITIZE=OFF -DKOVA_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  cmake --build "$build" -j"$(nproc)" >&2
fi
# Progress goes to standard error; standard output is the package's path alone.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >&2
rm -rf "$out/_CPack_Packages"
deb=$(find "$out" -maxdepth 1 -name 'kova-zozadu_*.deb' -newer "$build/CPackConfig.cmake" | sort | tail -n 1)
if [ -z "$deb" ]; then
  echo "package.sh: cpack made no package in $out" >&2
  exit 1
fi
echo "$deb"
