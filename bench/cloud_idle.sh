#!/usr/bin/env bash
# Idle cost of the cloud link: the real agent signed in to relayharbor-cloud
# with 10 registered printers and no jobs, polling slowly. Prints its CPU
# time (utime + stime) and memory (VmRSS, VmHWM) every minute and over the
# whole run.
#   DURATION=600 bench/cloud_idle.sh   (seconds; 600 by default)
set -euo pipefail
source "$(dirname "$0")/cloud_link_common.sh"
duration=${DURATION:-600}
step=$(( duration < 60 ? duration : 60 ))

sign_in
printers="{"
for i in $(seq 1 10); do
  name=$(printf 'Shop printer %02d' "$i")
  printers+="\"$name\": \"$(register "$name" "$user_id")\""
  [ "$i" -lt 10 ] && printers+=", "
done
printers+="}"
write_config "$printers"
# No job comes, so nothing prints; a scheduler nobody runs keeps the
# machine's own CUPS out of it all the same.
export CUPS_SERVER="$work/no-cups.sock"
start_agent
grep -q '"logged_in": true' "$work/agent/relayharbor.config.json" || { echo "the agent is not signed in" >&2; exit 1; }

tick=$(getconf CLK_TCK)
cpu_ms() { awk -v t="$tick" '{ sub(/^.*\) /, ""); print int(($12 + $13) * 1000 / t) }' "/proc/$agent/stat"; }
mem() { awk '/^VmRSS|^VmHWM/ { printf "%s %s kB  ", $1, $2 }' "/proc/$agent/status"; }

# The agent's first round has run by now; the counting starts here.
sleep 2
cpu0=$(cpu_ms)
echo "start: cpu ${cpu0} ms since launch, $(mem)"
t=0
while [ "$t" -lt "$duration" ]; do
  s=$(( duration - t < step ? duration - t : step ))
  sleep "$s"
  t=$(( t + s ))
  echo "t=${t}s: cpu $(( $(cpu_ms) - cpu0 )) ms, $(mem) load $(cut -d' ' -f1-3 /proc/loadavg)"
done
cpu=$(( $(cpu_ms) - cpu0 ))
rounds=$(( duration * 1000 / 15000 ))
echo "over ${duration} s: cpu ${cpu} ms ($(awk -v c="$cpu" -v d="$duration" 'BEGIN { printf "%.4f", c / 10 / d }') % of one core)," \
     "about ${rounds} rounds of 10 polls, $(awk -v c="$cpu" -v r="$rounds" 'BEGIN { printf "%.2f", r ? c / r : 0 }') ms per round;" \
     "$(mem) load $(cut -d' ' -f1-3 /proc/loadavg)"

# Proof that the loop was still polling: one job for the first printer is
# handed out within a slow interval (it fails to print: there is no CUPS).
first=$(python3 -c 'import json,sys; print(sorted(json.loads(sys.argv[1]).values())[0])' "$printers")
curl -s -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"printer_code\":\"$first\",\"raw_data\":\"aGk=\",\"source_app\":\"bench\"}" "$base/print.php"
for _ in $(seq 200); do
  state=$(curl -s "$base/api/pending-jobs.php?printer_code=$first" | python3 -c 'import json,sys; print(json.load(sys.stdin)["jobs"][0]["status"])')
  [ "$state" != waiting ] && break
  sleep 0.1
done
echo "a job uploaded after the run: $state"
