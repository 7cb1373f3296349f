#!/usr/bin/env bash
# Delivery latency of the cloud link: a job uploaded to relayharbor-cloud
# (POST print.php) until its last byte reaches a raw TCP sink behind a
# private cupsd queue, printed by the real agent polling the cloud. One job
# at a time, the next uploaded once the previous arrived.
#
#   bench/cloud_delivery.sh      (ROUNDS=4 JOBS=25 SIZE=1024 IDLE=31)
# compares long poll with the agent's intervals in one run: each round has a
# phase with long poll and one without (the cloud restarted on the same port
# and database with --no-long-poll), the phases alternating. A phase sends a
# warm-up job, not counted, then JOBS jobs. The phase without long poll first
# leaves the printer idle for IDLE seconds, so its warm-up job meets the
# agent in its slow poll: that job is the old design's idle printer.
#
#   LONG_POLL=1 (or 0) bench/cloud_delivery.sh   (JOBS=100)
# one phase in that mode only. JITTER=MS waits a random 0..MS ms before each
# upload; GAP=S waits S seconds before each.
set -euo pipefail
single=${LONG_POLL:-}
[ "$single" = 0 ] && CLOUD_ARGS="--no-long-poll"
source "$(dirname "$0")/cloud_link_common.sh"
jobs=${JOBS:-$([ -n "$single" ] && echo 100 || echo 25)}
rounds=${ROUNDS:-4}
idle=${IDLE:-31}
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
# phase NAME: one warm-up job and $jobs jobs; latencies (us) to $work/NAME,
# the warm-up's (ms) to $work/NAME.warm-up.
phase() {
  "$work/delivery_client" --port "$cloud_port" --base-path "$base_path" --code "$code" \
    --sink-log "$work/sink.out" --jobs "$jobs" --size "$size" --jitter "$jitter" --gap "$gap" \
    >>"$work/$1" 2>>"$work/$1.log"
  sed -n 's/^warm-up job: \([0-9]*\) ms$/\1/p' "$work/$1.log" | tail -1 >>"$work/$1.warm-up"
}

# restart_cloud [ARGS]: the same port and database, other arguments.
restart_cloud() {
  kill "$cloud"
  wait "$cloud" 2>/dev/null || true
  "$build/cloud-service/relayharbor-cloud" --listen "127.0.0.1:$cloud_port" --db "$work/cloud.db" "$@" \
    >>"$work/cloud.log" 2>&1 &
  cloud=$!
  for _ in $(seq 100); do curl -s -o /dev/null "$base/" && return; sleep 0.1; done
  echo "the cloud did not restart" >&2
  exit 1
}

summary() {
  sort -n "$work/$1" | awk -v name="$2" '
    { v[NR] = $1 / 1000 }
    END {
      med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      i99 = int(NR * 0.99 + 0.999999); if (i99 < 1) i99 = 1
      i90 = int(NR * 0.90 + 0.999999)
      printf "%s, %d jobs: median %.0f ms, p90 %.0f ms, p99 %.0f ms, min %.0f ms, max %.0f ms\n",
             name, NR, med, v[i90], v[i99], v[1], v[NR]
    }'
}

if [ -n "$single" ]; then
  phase single
  summary single "long poll $single, gap $gap s"
else
  for r in $(seq "$rounds"); do
    [ "$r" -gt 1 ] && restart_cloud
    phase long-poll
    sleep "$idle"
    restart_cloud --no-long-poll
    phase intervals
    echo "round $r: long poll warm-up $(tail -1 "$work/long-poll.warm-up") ms; without, after ${idle} s idle: $(tail -1 "$work/intervals.warm-up") ms"
  done
  summary long-poll "long poll"
  summary intervals "without long poll (burst mode after the warm-up)"
  echo "idle printer without long poll (each phase's warm-up job): $(sort -n "$work/intervals.warm-up" | tr '\n' ' ')ms"
fi
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
