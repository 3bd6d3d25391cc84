#!/usr/bin/env bash
# STARTTLS against plain SMTP on one service build: 20 sessions send 20,000 messages of 2 KB
# over kept plain connections, over kept connections with STARTTLS, and with a new
# connection (and so a new TLS handshake) per message. Each run has a service of its own with
# a certificate (bench/run_smtp_bench.sh --cert), and prints its rate and the service's CPU
# time. Figures only; nothing is asserted.
#   bench/run_tls_bench.sh [--pg CONN] [bench_smtp_load options, e.g. --messages 2000]
set -euo pipefail
cd "$(dirname "$0")/.."
pg=()
if [ "${1:-}" = "--pg" ]; then pg=(--pg "$2"); shift 2; fi
common=(--sessions 20 --messages 20000 --size 2048 "$@")
echo "== plain, kept connections"
bench/run_smtp_bench.sh "${pg[@]}" --cert "${common[@]}" --keep 1
echo "== STARTTLS, kept connections"
bench/run_smtp_bench.sh "${pg[@]}" --cert "${common[@]}" --keep 1 --tls 1
echo "== STARTTLS, a new connection per message"
bench/run_smtp_bench.sh "${pg[@]}" --cert "${common[@]}" --tls 1
