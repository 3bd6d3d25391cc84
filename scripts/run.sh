#!/usr/bin/env bash
# Installs what is needed, builds the service, the admin tool and the sender of the release build
# (build/; tests and benchmarks are left for scripts/test.sh), prepares a data folder of
# its own (data/: settings, logs, message stores, the embedded SQLite database) and runs
# the service in console mode in the foreground. Type x and Enter (or press Ctrl+C) to stop.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DKOVA_SANITIZE=OFF >/dev/null
cmake --build build --target kovaziruzo4 kova-admin veduvudaz -j"$(nproc)"
data="$PWD/data"
mkdir -p "$data"
if [ ! -f "$data/system.conf" ]; then
  cat > "$data/system.conf" <<CONF
# Settings of the service that scripts/run.sh starts.
Program Folder=$data
# The embedded SQLite database; a relative path is relative to the program folder.
Conn String=sqlite:kova.db
# The sender that delivers each campaign's queue; it needs a smart host to deliver to.
Sender Program=$PWD/build/bin/veduvudaz
# Smart Host=127.0.0.1:25
CONF
elif ! grep -qxF "Program Folder=$data" "$data/system.conf"; then
  echo "note: data/system.conf names another Program Folder; it is used as it stands." >&2
fi
# Creates the database with its default settings, or upgrades it; operator values stay.
build/bin/kova-admin --config data/system.conf init-db
exec build/bin/kovaziruzo4 -config data/system.conf -debug
