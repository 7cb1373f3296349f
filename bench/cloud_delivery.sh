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
sink_port=$(free_port)
"$work/print_sink" "$sink_port" --log >"$work/sink.out" &
sink=$!

tests/support/cups_rig.sh start "$work/cups"
tests/support/cups_rig.sh add "$work/cups" bench "$sink_port"
eval "$(tests/support/cups_rig.sh env "$work/cups")"

code=$(register bench)
write_config "{\"bench\": \"$code\"}"
start_agent

# upload N: one job of $size bytes, its number in the first line.
upload() {
  local body
  body=$({ printf '{"printer_code":"%s","priority":5,"raw_data":"' "$code"
           { printf 'job %d\n' "$1"; head -c "$size" /dev/zero | tr '\0' 'x'; } | head -c "$size" | base64 -w0
           printf '","source_app":"bench"}'; })
  curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data-binary "$body" "$base/print.php"
}

# wait_delivery N: waits (up to 60 s) for the sink's N-th ended connection and
# prints the time of its last byte.
wait_delivery() {
  for _ in $(seq 6000); do
    if [ "$(wc -l <"$work/sink.out")" -ge "$1" ]; then
      sed -n "${1}p" "$work/sink.out" | awk -v s="$size" -v n="$1" '$1 != s { print "delivery " n " held " $1 " bytes" >"/dev/stderr"; exit 1 } { print $2 }'
      return
    fi
    sleep 0.01
  done
  echo "job $1 did not arrive" >&2
  exit 1
}

: >"$work/latency"
for n in $(seq 0 "$jobs"); do
  [ "$gap" -gt 0 ] && [ "$n" -gt 0 ] && sleep "$gap"
  [ "$jitter" -gt 0 ] && sleep "$(awk -v j="$jitter" -v r="$RANDOM" 'BEGIN { printf "%.3f", j * r / 32768 / 1000 }')"
  start=$(now_ns)
  status=$(upload "$n")
  [ "$status" = 200 ] || { echo "upload $n answered $status" >&2; exit 1; }
  end=$(wait_delivery $((n + 1)))
  if [ "$n" -eq 0 ]; then
    echo "warm-up job: $(( (end - start) / 1000000 )) ms"
  else
    echo $(( (end - start) / 1000 )) >>"$work/latency"
  fi
done

sort -n "$work/latency" | awk -v lp="$long_poll" -v gap="$gap" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
  { v[NR] = $1 / 1000 }
  END {
    med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    i99 = int(NR * 0.99 + 0.999999); if (i99 < 1) i99 = 1
    i90 = int(NR * 0.90 + 0.999999)
    printf "long poll %s, gap %s s, jobs %d: median %.0f ms, p90 %.0f ms, p99 %.0f ms, min %.0f ms, max %.0f ms (load average %s)\n",
           lp, gap, NR, med, v[i90], v[i99], v[1], v[NR], load
  }'
