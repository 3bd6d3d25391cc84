#!/usr/bin/env bash
# Installs what is needed, builds the service, the admin tool and the sender of the release build
# (build/; tests and benchmarks are left for scripts/test.sh), prepares a data folder of
# its own (data/: settings, logs, message stores, the embedded SQLite database) and runs
# the service in console mode in the foreground. Type x and Enter (or press Ctrl+C) to stop.
#
# For a run beside another one (the tests run it so), three variables change where things are:
#   KOVA_BIN_DIR=DIR    use the programs already built in DIR; nothing is installed or built
#   KOVA_DATA_DIR=DIR   the data folder instead of data/
#   KOVA_SMTP_PORT=N    the receiver's port (ServerPort) instead of the database's, 6700 at first
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${KOVA_BIN_DIR:-}" ]; then
  bin=$(cd "$KOVA_BIN_DIR" && pwd)
else
  scripts/install-deps.sh
  cmake -S . -B build -DKOVA_SANITIZE=OFF >/dev/null
  cmake --build build --target kovaziruzo4 kova-admin veduvudaz -j"$(nproc)"
  bin="$PWD/build/bin"
fi
data="${KOVA_DATA_DIR:-$PWD/data}"
mkdir -p "$data"
data=$(cd "$data" && pwd -P)
if [ ! -f "$data/system.conf" ]; then
  # Readable by its owner only, as the settings file may later hold a database password.
  (umask 077 && : > "$data/system.conf")
  cat > "$data/system.conf" <<CONF
# Settings of the service that scripts/run.sh starts.
Program Folder=$data
# The embedded SQLite database; a relative path is relative to the program folder.
Conn String=sqlite:kova.db
# The sender that delivers each campaign's queue.
Sender Program=$bin/veduvudaz
# Delivered mail is written into the Maildir data/Outbox (new/ holds one file per
# recipient). To hand it to a smart host instead: Delivery=smarthost and Smart Host=HOST:PORT.
Delivery=outbox
CONF
elif ! grep -qxF "Program Folder=$data" "$data/system.conf"; then
  echo "note: data/system.conf names another Program Folder; it is used as it stands." >&2
fi
# Creates the database with its default settings, or upgrades it; operator values stay.
# The settings path is absolute: the sender is started in the program folder and reads it too.
"$bin/kova-admin" --config "$data/system.conf" init-db
if [ -n "${KOVA_SMTP_PORT:-}" ]; then
  "$bin/kova-admin" --config "$data/system.conf" set-smtp ServerPort "$KOVA_SMTP_PORT" >/dev/null
fi
port=$("$bin/kova-admin" --config "$data/system.conf" settings 2>/dev/null |
  awk -F'\t' '$1 == "smtp" && $2 == "ServerPort" {print $3}')
cat <<TEXT
Listening on 127.0.0.1:${port:-6700}. Try:
  swaks --server 127.0.0.1:${port:-6700} --from shop@example.com --to you@example.org
Delivered mail: $data/Outbox/new/   Logs: $data/LogFiles/
TEXT
exec "$bin/kovaziruzo4" -config "$data/system.conf" -debug
