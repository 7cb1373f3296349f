#!/bin/sh
# Benchmarks relayharbor-cloud: builds the service (Release) and the load
# client, then measures jobs per second through upload -> poll -> status with
# 8 and 64 printers, in one run, for: one instance on SQLite, one instance on
# PostgreSQL, two instances on one PostgreSQL (each printer uploading through
# one and polling through the other); then the hand-out time of one waiting
# job on SQLite. PostgreSQL is a private server (tests/support/pg_rig.sh)
# with its durability left on, as SQLite's (synchronous = FULL).
#   bench/cloud_bench.sh [build-dir]   (default: build-bench-cloud)
#   JOBS=2000 (per configuration and printer count), SAMPLES=1000
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench-cloud}
jobs=${JOBS:-2000}
samples=${SAMPLES:-1000}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRH_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" relayharbor-cloud
g++ -std=c++20 -O2 -o "$build/cloud_bench" "$root/bench/cloud_bench.cpp" -pthread

work=$(mktemp -d)
chmod 755 "$work"  # the server account reaches its folder through it
pg=$work/pg
pids=
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  sh "$root/tests/support/pg_rig.sh" stop "$pg"
  rm -rf "$work"
}
trap cleanup EXIT
RH_PG_DURABLE=1 sh "$root/tests/support/pg_rig.sh" start "$pg" >/dev/null
[ -d "$pg/data" ] || { echo "PostgreSQL is needed (scripts/install-deps.sh)" >&2; exit 1; }
psql -q "host=$pg user=postgres dbname=postgres" -c "CREATE DATABASE bench"
conn="host=$pg port=5432 user=postgres dbname=bench"

port=${PORT:-18480}
# serve DB...: starts instances over DB on consecutive ports; sets $ports.
serve() {
  db=$1 count=$2 ports=
  for i in $(seq "$count"); do
    p=$((port + i - 1))
    "$build/cloud-service/relayharbor-cloud" --listen 127.0.0.1:$p --db "$db" >/dev/null &
    pids="$pids $!"
    for _ in $(seq 100); do
      curl -s -o /dev/null "http://127.0.0.1:$p/" && break
      sleep 0.1
    done
    ports=${ports:+$ports,}$p
  done
}
stop_all() {
  for p in $pids; do kill "$p"; wait "$p" 2>/dev/null || true; done
  pids=
}
measure() {
  for printers in 8 64; do
    printf '%-24s ' "$1"
    "$build/cloud_bench" --port "$ports" --printers $printers --jobs-per-printer $((jobs / printers)) \
      --job-bytes 1024 --samples 0
  done
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
serve "$work/cloud.db" 1
measure "SQLite, 1 instance"
"$build/cloud_bench" --port "$ports" --printers 1 --jobs-per-printer 1 --job-bytes 1024 --samples "$samples" |
  grep hand-out
stop_all
serve "$conn" 1
measure "PostgreSQL, 1 instance"
stop_all
serve "$conn" 2
measure "PostgreSQL, 2 instances"
stop_all
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
