#!/usr/bin/env bash
# Delivery latency of the cloud link in burst mode: a job uploaded to
# relayharbor-cloud (POST print.php) until its last byte reaches a raw TCP
# sink behind a private cupsd queue, printed by the real agent polling the
# cloud. One job at a time, the next uploaded once the previous arrived.
#   bench/cloud_delivery.sh            (JOBS=100 SIZE=1024 by default)
# JITTER=MS waits a random 0..MS ms before each upload, so uploads do not
# all start in the same phase of the agent's poll cycle.
# The first job waits for a slow poll and only wakes burst mode: it is not
# counted.
# LONG_POLL=1 (default): the cloud holds the agent's polls, so each job
# reaches a loop waiting in a held poll. LONG_POLL=0: the cloud answers every
# poll at once (--no-long-poll), as one without long poll.
# GAP=S waits S seconds before each upload: with GAP=31 and LONG_POLL=0 the
# agent is back in slow mode (15 s) for every job.
set -euo pipefail
long_poll=${LONG_POLL:-1}
[ "$long_poll" = 0 ] && CLOUD_ARGS="--no-long-poll"
source "$(dirname "$0")/cloud_link_common.sh"
jobs=${JOBS:-100}
size=${SIZE:-1024}
jitter=${JITTER:-0}
gap=${GAP:-0}

g++ -O2 -std=c++20 bench/print_sink.cpp -o "$work/print_sink" -pthread
g++ -O2 -std=c++20 -I bench bench/delivery_client.cpp -o "$work/delivery_client" -pthread
sink_port=$(free_port)
"$work/print_sink" "$sink_port" --log >"$work/sink.out" &
sink=$!

tests/support/cups_rig.sh start "$work/cups"
tests/support/cups_rig.sh add "$work/cups" bench "$sink_port"
eval "$(tests/support/cups_rig.sh env "$work/cups")"

code=$(register bench)
write_config "{\"bench\": \"$code\"}"
start_agent

# One keep-alive connection uploads the jobs and reads the sink's log, so
# each delivery is timed from its upload's first byte to its last byte at
# the printer, without a process start in between.
"$work/delivery_client" --port "$cloud_port" --base-path "$base_path" --code "$code" --sink-log "$work/sink.out" \
  --jobs "$jobs" --size "$size" --jitter "$jitter" --gap "$gap" >"$work/latency"

sort -n "$work/latency" | awk -v lp="$long_poll" -v gap="$gap" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
  { v[NR] = $1 / 1000 }
  END {
    med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    i99 = int(NR * 0.99 + 0.999999); if (i99 < 1) i99 = 1
    i90 = int(NR * 0.90 + 0.999999)
    printf "long poll %s, gap %s s, jobs %d: median %.0f ms, p90 %.0f ms, p99 %.0f ms, min %.0f ms, max %.0f ms (load average %s)\n",
           lp, gap, NR, med, v[i90], v[i99], v[1], v[NR], load
  }'
