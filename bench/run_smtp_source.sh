#!/usr/bin/env bash
# Runs Postfix's load generator smtp-source (Debian package postfix, installed here when
# missing) against a release-build service in a temporary data folder on SQLite, or on
# PostgreSQL with --pg CONNSTRING, and prints messages/s until every message is stored with
# its queue rows, the service's CPU time per message and its peak resident set.
#   bench/run_smtp_source.sh [--pg CONN] [--messages N] [smtp-source options, e.g. -d]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${KOVA_BIN_DIR:-build/bin}
conn=""
messages=20000
if [ "${1:-}" = "--pg" ]; then conn=$2; shift 2; fi
if [ "${1:-}" = "--messages" ]; then messages=$2; shift 2; fi
if ! command -v smtp-source > /dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q postfix > /dev/null
fi
dir=$(mktemp -d /tmp/kova-bench.XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
[ -n "$conn" ] || conn="sqlite:$dir/kova.db"
printf 'Program Folder=%s\nConn String=%s\nCommand Event=/kova_bench_cmd_%s\nShare Send Limit=/kova_bench_ssl_%s\n' \
  "$dir" "$conn" "$$" "$$" > "$dir/system.conf"
admin() { "$bin/kova-admin" --config "$dir/system.conf" "$@"; }
admin init-db > /dev/null
admin set-smtp ServerPort "$port"
admin set-smtp ServerIP 127.0.0.1
before=$(admin queue | wc -l)
mkfifo "$dir/in"
XDG_DATA_HOME="$dir/xdg" "$bin/kovaziruzo4" -config "$dir/system.conf" -debug < "$dir/in" > /dev/null &
pid=$!
exec 3> "$dir/in"
for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
start=$(date +%s.%N)
TIMEFORMAT="smtp-source CPU: user %U s, system %S s"
time smtp-source -s 20 -m "$messages" -l 2048 -f a@example.com -t b@example.com "$@" "127.0.0.1:$port"
sent=$(date +%s.%N)
rows=0
for _ in $(seq 600); do
  rows=$(( $(admin queue | wc -l) - before ))
  [ "$rows" -ge "$messages" ] && break
  sleep 0.1
done
stored=$(date +%s.%N)
read -r utime stime < <(awk '{print $14, $15}' /proc/$pid/stat)
hz=$(getconf CLK_TCK)
rss=$(awk '/VmHWM/ {print $2, $3}' /proc/$pid/status)
echo x >&3
exec 3>&-
wait $pid || true
awk -v m="$messages" -v r="$rows" -v a="$start" -v b="$sent" -v c="$stored" -v u="$utime" -v s="$stime" \
    -v hz="$hz" -v rss="$rss" 'BEGIN {
  printf "smtp-source done in %.2f s; %d of %d messages stored with rows after %.2f s = %.0f messages/s\n",
         b - a, r, m, c - a, r / (c - a)
  printf "service CPU: user %.2f s, system %.2f s = %.3f ms per message; peak RSS %s\n",
         u / hz, s / hz, (u + s) / hz * 1000 / m, rss }'
rm -f "/dev/shm/sem.kova_bench_cmd_$$" "/dev/shm/sem.kova_bench_ssl_$$"
# The service writes where accepted mail spent its time when it stops.
grep -ah "Relay stage times" "$dir"/LogFiles/SMTPR/*.log | cut -d, -f3- || true
rm -rf "$dir"
