#!/usr/bin/env bash
# The service's intake beside Postfix's smtp-sink, which stores nothing and so marks what the
# machine and smtp-source can do: REPS interleaved repetitions (sink, then service), each
# printed with the service's rate as a share of the sink's in the same repetition.
#   bench/run_intake_vs_sink.sh [--pg CONN] [--reps N] [--messages N] [smtp-source options]
# e.g. -d (kept connections) or -r 10 (ten recipients per message).
set -euo pipefail
cd "$(dirname "$0")/.."
pg=()
reps=3
messages=20000
while [ $# -gt 0 ]; do
  case "$1" in
    --pg) pg=(--pg "$2"); shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    *) break ;;
  esac
done
user=()
[ "$(id -u)" -eq 0 ] && user=(-u nobody)
sink_run() {
  local port pid start end utime stime
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  smtp-sink "${user[@]}" "127.0.0.1:$port" 256 &
  pid=$!
  for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
  start=$(date +%s.%N)
  smtp-source -s 20 -m "$messages" -l 2048 -f a@example.com -t b@example.com "$@" "127.0.0.1:$port" > /dev/null
  end=$(date +%s.%N)
  read -r utime stime < <(awk '{print $14, $15}' /proc/$pid/stat)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v m="$messages" -v a="$start" -v b="$end" -v u="$utime" -v s="$stime" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f %.3f\n", m / (b - a), (u + s) / hz * 1000 / m }'
}
for rep in $(seq "$reps"); do
  read -r sink_rate sink_cpu < <(sink_run "$@")
  out=$(bench/run_smtp_source.sh "${pg[@]}" --messages "$messages" "$@" 2>&1)
  rate=$(sed -n 's/.* = \([0-9]*\) messages\/s$/\1/p' <<< "$out")
  cpu=$(sed -n 's/.* = \([0-9.]*\) ms per message.*/\1/p' <<< "$out")
  awk -v r="$rep" -v sr="$sink_rate" -v sc="$sink_cpu" -v kr="${rate:-0}" -v kc="${cpu:-0}" 'BEGIN {
    printf "repetition %d: smtp-sink %d/s (%.3f ms CPU per message), service %d/s (%.3f ms), ratio %.2f\n",
           r, sr, sc, kr, kc, kr / sr }'
  grep -a "Relay stage times" <<< "$out" || true
done
