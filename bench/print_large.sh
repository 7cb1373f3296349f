#!/usr/bin/env bash
# One 64 MiB job: POSTed to "/" of the real agent (port 8000) as base64 in
# JSON and printed over raw TCP to a capture sink on 127.0.0.1, against the
# same bytes through `base64 -d | socat` to the same sink. The two alternate
# round by round; each is timed from its start to the sink's last byte of
# its delivery. Also the agent's peak resident memory against the size of
# the request body. Targets: at most 2x the pipeline's time, peak memory at
# most 2x the body.
#   bash bench/print_large.sh          (MIB=64 ROUNDS=3 to change)
set -euo pipefail
mib="${MIB:-64}"
rounds="${ROUNDS:-3}"
SINK_ARGS="--log"
. "$(dirname "${BASH_SOURCE[0]}")/print_common.sh"

head -c $((mib << 20)) /dev/urandom >"$work/job.bin"
base64 -w0 "$work/job.bin" >"$work/job.b64"
{ printf '{"printer_name":"127.0.0.1:%s","raw_data":"' "$sink_port"; cat "$work/job.b64"; printf '"}'; } >"$work/body.json"
body_bytes=$(stat -c %s "$work/body.json")
rss_before=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")
want=$((mib << 20))

# Waits for the sink's next connection line and prints "<seconds since START>".
delivered_since() {
  local start=$1 line=$2
  for _ in $(seq 1200); do [ "$(grep -c '^[0-9]' "$work/sink.out")" -ge "$line" ] && break; sleep 0.05; done
  local got last
  read -r got last < <(grep '^[0-9]' "$work/sink.out" | sed -n "${line}p")
  [ "$got" = "$want" ] || { echo "delivery $line: the sink received ${got:-nothing} of $want bytes" >&2; exit 1; }
  awk -v s="$start" -v e="$last" 'BEGIN { printf "%.3f", (e - s) / 1e9 }'
}

n=0
agent_times="" pipe_times=""
for r in $(seq "$rounds"); do
  start=$(now_ns)
  # -T streams the file as it sends it, as the pipeline streams its input;
  # --request-target keeps the path "/" (-T alone would add the file name).
  answer=$(curl -s -T "$work/body.json" -X POST --request-target / http://127.0.0.1:8000/)
  [ "$answer" = "Printed" ] || { echo "agent answered: $answer" >&2; exit 1; }
  n=$((n + 1)); t=$(delivered_since "$start" "$n")
  echo "round $r, agent: $t s"
  agent_times+="$t"$'\n'

  start=$(now_ns)
  base64 -d <"$work/job.b64" | socat -u - "TCP:127.0.0.1:$sink_port"
  n=$((n + 1)); t=$(delivered_since "$start" "$n")
  echo "round $r, pipeline: $t s"
  pipe_times+="$t"$'\n'
done
peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
a=$(printf '%s' "$agent_times" | median)
p=$(printf '%s' "$pipe_times" | median)
echo
echo "every delivery checked at the sink: $want bytes each"
awk -v a="$a" -v p="$p" -v peak="$peak_kib" -v base="$rss_before" -v body="$body_bytes" 'BEGIN {
  printf "agent: %.3f s (median), peak RSS %.1f MiB (%.1f MiB at idle); body %.1f MiB; peak/body %.2f (target <= 2)\n",
         a, peak / 1024, base / 1024, body / 1048576, peak * 1024 / body
  printf "pipeline base64 -d | socat: %.3f s (median); time ratio %.2f (target <= 2)\n", p, a / p
}'
