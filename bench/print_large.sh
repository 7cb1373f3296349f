#!/usr/bin/env bash
# One 64 MiB job: POSTed to "/" as base64 in JSON and printed over raw TCP to
# a capture sink on 127.0.0.1 (wall time, and the agent's peak resident
# memory against the size of the request body); in the same run the same
# bytes through `base64 -d | socat` to the same sink. Targets: at most 2x the
# pipeline's time, peak memory at most 2x the body.
#   bash bench/print_large.sh          (MIB=64 to change the size)
set -euo pipefail
mib="${MIB:-64}"
SINK_ARGS="--log"
. "$(dirname "${BASH_SOURCE[0]}")/print_common.sh"

head -c $((mib << 20)) /dev/urandom >"$work/job.bin"
base64 -w0 "$work/job.bin" >"$work/job.b64"
{ printf '{"printer_name":"127.0.0.1:%s","raw_data":"' "$sink_port"; cat "$work/job.b64"; printf '"}'; } >"$work/body.json"
body_bytes=$(stat -c %s "$work/body.json")
rss_before=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")

wait_sink_lines() { for _ in $(seq 600); do [ "$(wc -l <"$work/sink.out")" -ge "$1" ] && return; sleep 0.05; done; }

start=$(date +%s.%N)
# -T streams the file as it sends it (with -X POST, still a POST), as the
# pipeline streams it; --data-binary @file would first read all 85 MB into
# curl's memory and charge that to the agent.
answer=$(curl -s -T "$work/body.json" -X POST "http://127.0.0.1:$agent_port/")
agent_s=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.3f", e - s }')
wait_sink_lines 1
peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")

start=$(date +%s.%N)
base64 -d <"$work/job.b64" | socat -u - "TCP:127.0.0.1:$sink_port"
wait_sink_lines 2
pipe_s=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.3f", e - s }')

got=$(sed -n 1p "$work/sink.out"); got_pipe=$(sed -n 2p "$work/sink.out")
want=$((mib << 20))
echo "answer: $answer; sink received $got (agent) and $got_pipe (pipeline) of $want bytes"
[ "$got" = "$want" ] && [ "$got_pipe" = "$want" ] || { echo "byte count mismatch" >&2; exit 1; }
awk -v a="$agent_s" -v p="$pipe_s" -v peak="$peak_kib" -v base="$rss_before" -v body="$body_bytes" 'BEGIN {
  printf "agent: %.3f s, peak RSS %.1f MiB (%.1f MiB at idle); body %.1f MiB; peak/body %.2f (target <= 2)\n",
         a, peak / 1024, base / 1024, body / 1048576, peak * 1024 / body
  printf "pipeline base64 -d | socat: %.3f s; time ratio %.2f (target <= 2)\n", p, a / p
}'
