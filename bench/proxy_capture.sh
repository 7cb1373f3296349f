#!/bin/sh
# A 64 MiB capture on the virtual printer against relayharbor-cloud, beside
# `base64 | curl` of the same bytes to the same cloud, in one run.
#   bench/proxy_capture.sh [build-dir]   (default: build-bench-proxy)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench-proxy}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRH_BUILD_TESTS=OFF -DRH_BUILD_BENCH=ON >/dev/null
ninja -C "$build" relayharbor-cloud proxy_capture

work=$(mktemp -d)
port=${PORT:-18490}
base=http://127.0.0.1:$port/calderine/DeskCourier/cloud
"$build/cloud-service/relayharbor-cloud" --listen 127.0.0.1:$port --db "$work/cloud.db" >/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null "$base/" && break
  sleep 0.1
done
code=$(curl -s -H 'Content-Type: application/json' -d '{"client_id":"bench","printer_name":"Bench"}' \
  "$base/smart-register.php" | sed 's/.*"printer_code":"\([^"]*\)".*/\1/')
head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/job.bin"

for round in 1 2 3; do
  start=$(date +%s.%N)
  { printf '{"printer_code":"%s","priority":5,"raw_data":"' "$code"; base64 -w0 "$work/job.bin"; printf '","source_app":"bench"}'; } |
    curl -s -o "$work/answer" -H 'Content-Type: application/json' --data-binary @- "$base/print.php"
  end=$(date +%s.%N)
  echo "round $round: base64 | curl: $(echo "$end - $start" | bc) s, answer $(cat "$work/answer")"
  echo "round $round: agent: $("$build/bench/proxy_capture" --cloud "$base" --code "$code" --file "$work/job.bin" --port $((port + 1)))"
done
