#!/usr/bin/env bash
# Small tickets: 1 KiB ESC/POS-like jobs POSTed to "/" with keep-alive (wrk,
# 2 threads, 16 connections) and printed over raw TCP to a capture sink on
# 127.0.0.1; in the same run, a bare client with the same concurrency opens a
# connection to the sink, writes 1 KiB and closes. Target: the agent reaches
# at least 0.7 of the bare client's rate.
#   bash bench/print_tickets.sh        (DURATION=10 CONNS=16 to change)
set -euo pipefail
duration="${DURATION:-10}"
conns="${CONNS:-16}"
SINK_ARGS=""
. "$(dirname "${BASH_SOURCE[0]}")/print_common.sh"
g++ -O2 -std=c++20 bench/print_bare_client.cpp -o "$work/print_bare_client" -pthread

# A 1 KiB ticket: initialise, 1000 text bytes, feed and cut.
ticket_b64=$(python3 -c '
import base64, sys
t = b"\x1b@" + (b"relayHARBOR receipt line 0123456789\n" * 30)[:1017] + b"\x1dV\x00\x00\x00"
t = t[:1024]
assert len(t) == 1024
print(base64.b64encode(t).decode())')
cat >"$work/ticket.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"printer_name":"127.0.0.1:$sink_port","raw_data":"$ticket_b64"}'
LUA

out=$(wrk -t2 -c"$conns" -d"${duration}s" --latency -s "$work/ticket.lua" "http://127.0.0.1:$agent_port/")
echo "$out" >&2
agent_rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
agent_p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")

read -r _ bare_rps _ bare_p99 < <("$work/print_bare_client" "$sink_port" "$conns" "$duration")
kill "$sink"; wait "$sink" 2>/dev/null || true; sink=
echo "sink: $(cat "$work/sink.out")" >&2

ratio=$(awk -v a="$agent_rps" -v b="$bare_rps" 'BEGIN { printf "%.2f", a / b }')
echo
echo "agent (POST / -> raw TCP): ${agent_rps} req/s, p99 ${agent_p99}${non2xx:+, non-2xx $non2xx}"
echo "bare client (connect, 1 KiB, close): ${bare_rps} req/s, p99 ${bare_p99} ms"
echo "ratio: $ratio (target >= 0.7)"
