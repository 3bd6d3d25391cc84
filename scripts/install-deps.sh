#!/usr/bin/env bash
# Installs every Debian package the build, the service and the tests need. Idempotent.
set -euo pipefail
packages=(
  build-essential cmake g++ clang libclang-rt-14-dev clang-format
  libboost-dev libboost-system-dev libboost-thread-dev libboost-date-time-dev
  libsqlite3-dev libpq-dev postgresql libssl-dev zlib1g-dev libxml2-dev uuid-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  media-types python3 swaks procps postfix curl
  wkhtmltopdf qpdf poppler-utils python3-prometheus-client
  pkg-config libc-ares-dev python3-dnslib mblaze
  python3-dkim libmail-dkim-perl libcryptx-perl
  ccache linux-perf
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
