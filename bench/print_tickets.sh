#!/usr/bin/env bash
# Small tickets: 1 KiB ESC/POS-like jobs POSTed to "/" of the real agent
# (port 8000) with keep-alive (wrk, 2 threads) and printed over raw TCP to a
# capture sink on 127.0.0.1, against a bare client with the same number of
# connections that opens a connection to the sink, writes 1 KiB and closes.
# The two alternate round by round (agent, bare, agent, bare, ...). A round's
# rate is the deliveries the sink completed (whole 1 KiB tickets) over the
# time from the round's start to the last byte of its last delivery.
# Target: the agent reaches at least 0.9 of the bare client's rate at 16 and
# at 64 connections.
#   bash bench/print_tickets.sh      (CONNS="16 64" ROUNDS=3 DURATION=10 to change)
set -euo pipefail
duration="${DURATION:-10}"
rounds="${ROUNDS:-3}"
conns_list="${CONNS:-16 64}"
SINK_ARGS="--expect 1024"
. "$(dirname "${BASH_SOURCE[0]}")/print_common.sh"
g++ -O2 -std=c++20 bench/print_bare_client.cpp -o "$work/print_bare_client" -pthread

# A 1 KiB ticket: initialise, 1000 text bytes, feed and cut.
ticket_b64=$(python3 -c '
import base64
t = b"\x1b@" + (b"relayHARBOR receipt line 0123456789\n" * 30)[:1017] + b"\x1dV\x00\x00\x00"
t = t[:1024]
assert len(t) == 1024
print(base64.b64encode(t).decode())')
cat >"$work/ticket.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"printer_name":"127.0.0.1:$sink_port","raw_data":"$ticket_b64"}'
LUA

to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us$/, "", v); print v / 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v); print v + 0 } else { sub(/s$/, "", v); print v * 1000 } }'; }

# round agent|bare CONNS -> "deliveries/s p99_ms note"
round() {
  local who=$1 conns=$2 d0 d1 last start out p99 note
  read -r d0 _ < <(sink_settled)
  start=$(now_ns)
  if [ "$who" = agent ]; then
    out=$(wrk -t2 -c"$conns" -d"${duration}s" --latency -s "$work/ticket.lua" http://127.0.0.1:8000/)
    echo "$out" >&2
    p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
    note="non-2xx $(awk '/Non-2xx/ {print $NF}' <<<"$out")"
    [ "$note" = "non-2xx " ] && note="non-2xx 0"
  else
    out=$("$work/print_bare_client" "$sink_port" "$conns" "$duration")
    echo "$out" >&2
    p99=$(awk '{print $6}' <<<"$out")
    note="failed $(awk '{print $4}' <<<"$out")"
  fi
  read -r d1 last < <(sink_settled)
  awk -v n=$((d1 - d0)) -v s="$start" -v e="$last" -v p="$p99" -v note="$note" \
    'BEGIN { printf "%.0f %.3f %s\n", n / ((e - s) / 1e9), p, note }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

summary=""
for conns in $conns_list; do
  agent_rates="" bare_rates=""
  for r in $(seq "$rounds"); do
    read -r rate p99 note < <(round agent "$conns")
    echo "$conns conns, round $r, agent: $rate deliveries/s, p99 $p99 ms, $note"
    agent_rates+="$rate"$'\n'
    read -r rate p99 note < <(round bare "$conns")
    echo "$conns conns, round $r, bare:  $rate deliveries/s, p99 $p99 ms, $note"
    bare_rates+="$rate"$'\n'
  done
  a=$(printf '%s' "$agent_rates" | median)
  b=$(printf '%s' "$bare_rates" | median)
  summary+=$(awk -v c="$conns" -v a="$a" -v b="$b" \
    'BEGIN { printf "%s connections: agent %.0f/s, bare client %.0f/s (medians); ratio %.2f (target >= 0.9)", c, a, b, a / b }')$'\n'
done
echo
printf '%s' "$summary"
