#!/usr/bin/env bash
# Runs N nodes (release-build services, each with its own program folder and port) on one
# PostgreSQL database and Postfix's smtp-source against all of them at once: the sessions and
# messages are split evenly. Prints messages/s until every message is stored with its queue
# rows, and the services' CPU time per message. On one machine the nodes share its processors
# and disk: the figure shows the nodes working side by side, not how separate machines scale.
#   bench/run_nodes.sh --pg CONN [--nodes N] [--messages M] [smtp-source options, e.g. -d]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${KOVA_BIN_DIR:-build/bin}
conn=""
nodes=3
messages=20000
sessions=20
while [ $# -gt 0 ]; do
  case "$1" in
    --pg) conn=$2; shift 2 ;;
    --nodes) nodes=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    *) break ;;
  esac
done
[ -n "$conn" ] || { echo "usage: $0 --pg CONN [--nodes N] [--messages M] [smtp-source options]" >&2; exit 2; }
if ! command -v smtp-source > /dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q postfix > /dev/null
fi
root=$(mktemp -d /tmp/kova-nodes.XXXXXX)
pids=()
ports=()
cleanup() {
  for i in "${!pids[@]}"; do echo x >&"$((10 + i))" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f /dev/shm/sem.kova_nodes_*_$$
  rm -rf "$root"
}
trap cleanup EXIT
for i in $(seq 0 $((nodes - 1))); do
  dir="$root/node$i"
  mkdir -p "$dir"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  ports+=("$port")
  printf 'Program Folder=%s\nConn String=%s\nNode Name=node%d\nSMTP Listen=127.0.0.1:%d\nMetrics Address=\nCommand Event=/kova_nodes_cmd%d_%s\nShare Send Limit=/kova_nodes_ssl%d_%s\nSender Program=/bin/false\n' \
    "$dir" "$conn" "$i" "$port" "$i" "$$" "$i" "$$" > "$dir/system.conf"
  "$bin/kova-admin" --config "$dir/system.conf" init-db > /dev/null
done
admin() { "$bin/kova-admin" --config "$root/node0/system.conf" "$@"; }
admin set-smtp ServerIP 127.0.0.1
before=$(admin queue | wc -l)
for i in $(seq 0 $((nodes - 1))); do
  dir="$root/node$i"
  mkfifo "$dir/in"
  XDG_DATA_HOME="$dir/xdg" "$bin/kovaziruzo4" -config "$dir/system.conf" -debug < "$dir/in" > /dev/null &
  pids+=($!)
  eval "exec $((10 + i))> \"$dir/in\""
  for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/${ports[$i]}") 2>/dev/null && break; sleep 0.1; done
done
start=$(date +%s.%N)
sources=()
for i in $(seq 0 $((nodes - 1))); do
  smtp-source -s $((sessions / nodes)) -m $((messages / nodes)) -l 2048 -f a@example.com -t b@example.com \
    "$@" "127.0.0.1:${ports[$i]}" &
  sources+=($!)
done
for pid in "${sources[@]}"; do wait "$pid"; done
sent=$(date +%s.%N)
total=$(( messages / nodes * nodes ))
rows=0
for _ in $(seq 600); do
  rows=$(( $(admin queue | wc -l) - before ))
  [ "$rows" -ge "$total" ] && break
  sleep 0.1
done
stored=$(date +%s.%N)
hz=$(getconf CLK_TCK)
cpu=0
for pid in "${pids[@]}"; do
  read -r utime stime < <(awk '{print $14, $15}' "/proc/$pid/stat")
  cpu=$(( cpu + utime + stime ))
done
awk -v n="$nodes" -v m="$total" -v r="$rows" -v a="$start" -v b="$sent" -v c="$stored" -v cpu="$cpu" -v hz="$hz" 'BEGIN {
  printf "%d nodes: smtp-source done in %.2f s; %d of %d messages stored with rows after %.2f s = %.0f messages/s\n",
         n, b - a, r, m, c - a, r / (c - a)
  printf "services CPU: %.2f s = %.3f ms per message\n", cpu / hz, cpu / hz * 1000 / m }'
