#!/usr/bin/env bash
# GET /api/status with keep-alive under wrk (2 threads, 64 connections, 10 s),
# beside nginx answering a fixed text on another loopback port in the same run.
# Prints both figures and their ratio. Target: at least 0.7 of nginx's
# requests per second, p99 under 10 ms.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh scripts/packages/core.txt bench/packages.txt
duration="${DURATION:-10s}"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRH_BUILD_TESTS=OFF >/dev/null
ninja -C build/release relayharbor >/dev/null

work="$(mktemp -d)"
cleanup() {
  [ -n "${agent:-}" ] && kill "$agent" 2>/dev/null
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if curl -s -o /dev/null http://127.0.0.1:8000/; then
  echo "port 8000 is in use; stop the running agent first" >&2
  exit 1
fi
cp build/release/src/app/relayharbor "$work/"
(cd "$work" && exec ./relayharbor >/dev/null 2>&1) &
agent=$!

nginx_port=18080
cat >"$work/nginx.conf" <<CONF
daemon on;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '{"last_print":"0001-01-01T00:00:00Z","paused":false}\n'; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"

for _ in $(seq 100); do
  curl -s -o /dev/null http://127.0.0.1:8000/api/status && curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break
  sleep 0.1
done

measure() {  # url -> "rps p99_ms"
  local out
  out=$(wrk -t2 -c64 -d"$duration" --latency "$1")
  echo "$out" >&2
  local rps p99
  rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  # wrk prints units: us, ms or s.
  p99=$(awk -v v="$p99" 'BEGIN { if (v ~ /us$/) { sub(/us$/, "", v); print v / 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v); print v + 0 } else { sub(/s$/, "", v); print v * 1000 } }')
  echo "$rps $p99"
}

read -r agent_rps agent_p99 < <(measure http://127.0.0.1:8000/api/status)
read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$nginx_port/")
ratio=$(awk -v a="$agent_rps" -v n="$nginx_rps" 'BEGIN { printf "%.2f", a / n }')
echo
echo "agent /api/status: $agent_rps req/s, p99 $agent_p99 ms"
echo "nginx return 200:  $nginx_rps req/s, p99 $nginx_p99 ms"
echo "ratio agent/nginx: $ratio (target >= 0.70, agent p99 < 10 ms)"
