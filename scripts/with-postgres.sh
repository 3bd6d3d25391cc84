#!/usr/bin/env bash
# Runs a command with a throw-away PostgreSQL server: a cluster in a temporary folder,
# reached only through a Unix socket in that folder, stopped and removed afterwards.
# The command finds the server in KOVA_TEST_PG (a libpq connection string).
#   scripts/with-postgres.sh ctest --output-on-failure
# A server that cannot be started is an error, and the command does not run: the
# PostgreSQL tests must never pass by being skipped. On a machine without PostgreSQL a
# local run may ask to skip them with KOVA_SKIP_POSTGRES=1; under CI that is refused.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

if [ -n "${KOVA_TEST_PG:-}" ]; then
  exec "$@"  # a server was given from outside
fi

if [ "${KOVA_SKIP_POSTGRES:-}" = "1" ]; then
  if [ -n "${CI:-}" ]; then
    echo "with-postgres: KOVA_SKIP_POSTGRES is not honoured under CI; the PostgreSQL tests must run" >&2
    exit 1
  fi
  echo "with-postgres: KOVA_SKIP_POSTGRES=1: no server is started; the PostgreSQL tests skip" >&2
  exec "$@"
fi

# Ends the run when no server can be had.
no_server() {
  echo "with-postgres: $1; cannot run the PostgreSQL tests (install the packages with" \
    "scripts/install-deps.sh, or, outside CI, set KOVA_SKIP_POSTGRES=1 to skip them)" >&2
  exit 1
}

pgbin=""
for dir in /usr/lib/postgresql/15/bin $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -Vr); do
  if [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ]; then pgbin=$dir; break; fi
done
[ -n "$pgbin" ] || no_server "no PostgreSQL binaries found"

# The server refuses to run as root: as root it runs as the account "postgres".
as_server=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || no_server "running as root without a postgres account"
  as_server=(runuser -u postgres --)
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kova-pg.XXXXXX")
chmod 0755 "$tmp"
[ ${#as_server[@]} -gt 0 ] && chown postgres: "$tmp"

stop_server() {
  "${as_server[@]}" "$pgbin/pg_ctl" -D "$tmp/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

# TCP is off (listen_addresses empty), so the port only names the socket file; a free
# one is still chosen so that a port in use elsewhere never confuses a reader.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 55432)

"${as_server[@]}" "$pgbin/initdb" -D "$tmp/data" -U kova --auth=trust --no-locale -E UTF8 --no-sync >"$tmp/initdb.log" 2>&1 || {
  cat "$tmp/initdb.log" >&2
  no_server "initdb failed"
}
# Durability settings are off: the cluster lives only for this run. Benchmarks set
# KOVA_PG_DURABLE=1 to measure with the server's normal, durable settings.
durability="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
if [ "${KOVA_PG_DURABLE:-}" = 1 ]; then
  durability=""
fi
"${as_server[@]}" "$pgbin/pg_ctl" -D "$tmp/data" -l "$tmp/server.log" -w -t 60 \
  -o "-k $tmp -p $port -c listen_addresses='' $durability -c max_connections=200" \
  start >/dev/null || {
  cat "$tmp/server.log" >&2
  no_server "the server did not start"
}

export KOVA_TEST_PG="host=$tmp port=$port user=kova dbname=postgres"
echo "with-postgres: $("$pgbin/pg_ctl" --version) on $tmp (port $port)" >&2
set +e
"$@"
status=$?
set -e
exit $status
