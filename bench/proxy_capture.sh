#!/usr/bin/env bash
# A 64 MiB capture on the virtual printer of the real relayharbor executable,
# against relayharbor-cloud, beside `base64 | curl` of the same bytes to the
# same cloud, round by round in one run. Both are timed to the cloud's success
# answer: curl's end, and the agent's "[Proxy] Successfully uploaded print
# job!" line; the agent's time runs from the sender's close. Peak memory is
# the agent's VmHWM above its resident size before the first capture.
#   ROUNDS=3 MIB=64 bench/proxy_capture.sh
set -euo pipefail
source "$(dirname "$0")/cloud_link_common.sh"
rounds=${ROUNDS:-3}
mib=${MIB:-64}

code=$(register "Bench capture")
proxy_port=$(free_port)
write_config '{}'
python3 - "$work/agent/relayharbor.config.json" "$proxy_port" "$code" <<'PY'
import json, sys
path, port, code = sys.argv[1], int(sys.argv[2]), sys.argv[3]
c = json.load(open(path))
c["enabled"] = False
c["proxy"] = {"enabled": True, "listen_port": port, "printer_code": code}
json.dump(c, open(path, "w"))
PY
export CUPS_SERVER="$work/no-cups.sock"
start_agent
for _ in $(seq 100); do ss -ltnH "sport = :$proxy_port" | grep -q . && break; sleep 0.1; done

head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/job.bin"
kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$agent/status"; }
rss0=$(kb VmRSS)
seconds() { echo "scale=2; ($2 - $1) / 1000000000" | bc; }

echo "round | base64 | curl | agent: close -> success | ratio | agent peak above start"
for round in $(seq 1 "$rounds"); do
  t0=$(now_ns)
  { printf '{"printer_code":"%s","priority":5,"raw_data":"' "$code"; base64 -w0 "$work/job.bin"
    printf '","source_app":"bench"}'; } |
    curl -s -o "$work/answer" -H 'Content-Type: application/json' --data-binary @- "$base/print.php"
  t1=$(now_ns)
  grep -q '"success":true' "$work/answer" || { echo "the cloud refused the reference upload" >&2; exit 1; }

  before=$(grep -c 'Successfully uploaded print job!' "$work/agent/agent.log" || true)
  socat -u "FILE:$work/job.bin" "TCP:127.0.0.1:$proxy_port"
  t2=$(now_ns)
  until [ "$(grep -c 'Successfully uploaded print job!' "$work/agent/agent.log" || true)" -gt "$before" ]; do
    grep -q 'Upload failed\|spool' "$work/agent/agent.log" && { tail -3 "$work/agent/agent.log" >&2; exit 1; }
    sleep 0.01
  done
  t3=$(now_ns)
  ref=$(seconds "$t0" "$t1")
  ours=$(seconds "$t2" "$t3")
  peak=$(kb VmHWM)
  echo "$round | ${ref} s | ${ours} s | $(echo "scale=2; $ours / $ref" | bc) | $(( (peak - rss0) / 1024 )) MiB = $(echo "scale=2; ($peak - $rss0) / ($mib * 1024)" | bc)x the capture"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
