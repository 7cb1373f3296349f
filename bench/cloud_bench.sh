#!/bin/sh
# Benchmarks relayharbor-cloud: builds the service (Release) and the load
# client, runs the service on a fresh database in a temporary folder, then
# the client against it.
#   bench/cloud_bench.sh [build-dir]   (default: build-bench-cloud)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench-cloud}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRH_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" relayharbor-cloud
g++ -std=c++20 -O2 -o "$build/cloud_bench" "$root/bench/cloud_bench.cpp" -pthread

work=$(mktemp -d)
port=${PORT:-18480}
"$build/cloud-service/relayharbor-cloud" --listen 127.0.0.1:$port --db "$work/cloud.db" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
"$build/cloud_bench" --port $port --printers 8 --jobs-per-printer 250 --job-bytes 1024 --samples 1000
