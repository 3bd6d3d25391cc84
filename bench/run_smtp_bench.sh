#!/usr/bin/env bash
# Starts a release-build service in a temporary data folder (SQLite, or PostgreSQL with
# --pg CONNSTRING), runs bench_smtp_load against it with the given arguments, and prints
# the service's CPU time and peak resident set. With --scrape the metrics endpoint is on and
# scraped once a second while the load runs (without it the endpoint is off). With --cert the
# service gets a self-signed certificate made here and offers STARTTLS (bench_smtp_load --tls 1
# uses it).
#   bench/run_smtp_bench.sh [--pg CONN] [--scrape] [--cert] [bench_smtp_load options...]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${KOVA_BIN_DIR:-build/bin}
conn=""
if [ "${1:-}" = "--pg" ]; then conn=$2; shift 2; fi
scrape=0
if [ "${1:-}" = "--scrape" ]; then scrape=1; shift; fi
cert=0
if [ "${1:-}" = "--cert" ]; then cert=1; shift; fi
dir=$(mktemp -d /tmp/kova-bench.XXXXXX)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
metrics=""
[ "$scrape" = 1 ] && metrics="127.0.0.1:$(free_port)"
[ -n "$conn" ] || conn="sqlite:$dir/kova.db"
printf 'Program Folder=%s\nConn String=%s\nMetrics Address=%s\n' "$dir" "$conn" "$metrics" > "$dir/system.conf"
if [ "$cert" = 1 ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  printf 'TLS Certificate File=%s\nTLS Key File=%s\n' "$dir/cert.pem" "$dir/key.pem" >> "$dir/system.conf"
fi
"$bin/kova-admin" --config "$dir/system.conf" init-db
"$bin/kova-admin" --config "$dir/system.conf" set-smtp ServerPort "$port"
"$bin/kova-admin" --config "$dir/system.conf" set-smtp ServerIP 127.0.0.1
mkfifo "$dir/in"
XDG_DATA_HOME="$dir/xdg" "$bin/kovaziruzo4" -config "$dir/system.conf" -debug < "$dir/in" > /dev/null &
pid=$!
exec 3> "$dir/in"
for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
scraper=""
if [ -n "$metrics" ]; then
  # A monitoring system's scrape interval, shortened to one second.
  python3 -c '
import signal, sys, time, urllib.request
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
count, size = 0, 0
try:
    while True:
        size = len(urllib.request.urlopen("http://%s/metrics" % sys.argv[1], timeout=10).read())
        count += 1
        time.sleep(1)
finally:
    print("metrics scrapes: %d (last %d bytes)" % (count, size))
' "$metrics" &
  scraper=$!
fi
"$bin/bench_smtp_load" --port "$port" --conn "$conn" "$@" || true
if [ -n "$scraper" ]; then kill -TERM "$scraper"; wait "$scraper" || true; fi
read -r utime stime < <(awk '{print $14, $15}' /proc/$pid/stat)
hz=$(getconf CLK_TCK)
awk -v u="$utime" -v s="$stime" -v hz="$hz" -v rss="$(awk '/VmHWM/ {print $2, $3}' /proc/$pid/status)" \
  'BEGIN { printf "service CPU: user %.2f s, system %.2f s; peak RSS %s\n", u/hz, s/hz, rss }' 
echo x >&3
exec 3>&-
wait $pid || true
# The service writes where accepted mail spent its time when it stops.
grep -ah "Relay stage times" "$dir"/LogFiles/SMTPR/*.log | cut -d, -f3- || true
rm -rf "$dir"
