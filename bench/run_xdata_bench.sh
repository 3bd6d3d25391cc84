#!/usr/bin/env bash
# The batch path end to end: a release-build service in a temporary data folder (SQLite, or
# PostgreSQL with --pg CONNSTRING), COUNT messages of about 2 KB with one recipient each,
# uploaded by kova-admin upload and queued by the relay worker. Prints messages/s of the
# upload and of the queueing (from the release until the last queue row), and the raw zlib
# inflate + deflate speed of the same messages on this machine for comparison.
#   bench/run_xdata_bench.sh [--pg CONN] [COUNT (default 100000)]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${KOVA_BIN_DIR:-build/bin}
conn=""
if [ "${1:-}" = "--pg" ]; then conn=$2; shift 2; fi
count=${1:-100000}
dir=$(mktemp -d /tmp/kova-xdata-bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
[ -n "$conn" ] || conn="sqlite:$dir/kova.db"
printf 'Program Folder=%s\nConn String=%s\n' "$dir" "$conn" > "$dir/system.conf"
admin() { "$bin/kova-admin" --config "$dir/system.conf" "$@"; }
admin init-db > /dev/null
admin set-smtp ServerPort "$port"
admin set-smtp ServerIP 127.0.0.1
admin set-smtp AuthLoginId bench
admin set-smtp AuthLoginPwd bench-password

# COUNT messages of about 2 KB: headers and lines of words, different in every message.
python3 - "$dir/outbox" "$count" <<'PY'
import os, random, sys
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
rng = random.Random(7)
words = ["delivery", "campaign", "offer", "account", "invoice", "spring", "customer", "update",
         "your", "the", "and", "with", "order", "number", "today", "service", "thank", "you"]
for i in range(count):
    lines = []
    size = 0
    while size < 1800:
        line = " ".join(rng.choice(words) for _ in range(10)) + " %d" % rng.randrange(10**6)
        lines.append(line)
        size += len(line) + 2
    text = ("From: News <news@example.com>\r\nTo: customer%d@example.com\r\n"
            "Date: Thu, 3 Dec 2026 10:00:00 +0900\r\nSubject: message %d\r\n\r\n" % (i, i)) + "\r\n".join(lines)
    with open(os.path.join(folder, "m%06d.eml" % i), "w") as f:
        f.write(text)
PY

mkfifo "$dir/in"
XDG_DATA_HOME="$dir/xdg" "$bin/kovaziruzo4" -config "$dir/system.conf" -debug < "$dir/in" > /dev/null &
pid=$!
exec 3> "$dir/in"
for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done

rows() {
  if [[ "$conn" == sqlite:* ]]; then
    python3 -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=60); print(c.execute("SELECT COUNT(*) FROM SendQueue").fetchone()[0])' "${conn#sqlite:}"
  else
    psql -X -q -t -A -d "$conn" -c "SELECT COUNT(*) FROM SendQueue"
  fi
}

t0=$(date +%s.%N)
KOVA_SMTP_PASSWORD=bench-password admin upload --to reader@example.com --part-size 33554432 "$dir/outbox" 2> "$dir/progress"
t1=$(date +%s.%N)
first=""
while :; do
  n=$(rows)
  [ -z "$first" ] && [ "$n" -gt 0 ] && first=$(date +%s.%N)
  [ "$n" -ge "$count" ] && break
  sleep 0.2
done
t2=$(date +%s.%N)
awk -v n="$count" -v t0="$t0" -v t1="$t1" -v f="$first" -v t2="$t2" 'BEGIN {
  printf "upload: %d messages in %.2f s: %.0f messages/s\n", n, t1 - t0, n / (t1 - t0)
  printf "queueing: %.2f s from the release to the last row (%.2f s waiting for the worker'\''s cycle): %.0f messages/s; %.0f messages/s from the first row on\n",
         t2 - t1, f - t1, n / (t2 - t1), n / (t2 - f) }'
read -r utime stime < <(awk '{print $14, $15}' /proc/$pid/stat)
hz=$(getconf CLK_TCK)
awk -v u="$utime" -v s="$stime" -v hz="$hz" -v rss="$(awk '/VmHWM/ {print $2, $3}' /proc/$pid/status)" \
  'BEGIN { printf "service CPU: user %.2f s, system %.2f s; peak RSS %s\n", u/hz, s/hz, rss }'
echo x >&3
exec 3>&-
wait $pid || true
"$bin/bench_zlib_raw" "$dir/outbox"
