#!/usr/bin/env bash
# One relayharbor-cloud instance holding N idle long polls (default 5,000):
# a client in bench/held_polls_client.cpp opens N keep-alive connections,
# each with a poll that waits WAIT seconds (default 8, as the agent asks)
# spread over PRINTERS printer codes (default 100), and polls again on each
# answer. No job is uploaded. Prints the cloud's memory (VmRSS) before and
# while the polls are held, and its CPU time over the hold.
#   bench/held_polls.sh        (N=5000 WAIT=8 PRINTERS=100 DURATION=40)
set -euo pipefail
n=${N:-5000}
wait_s=${WAIT:-8}
printers=${PRINTERS:-100}
duration=${DURATION:-40}
# Room for every connection on both sides.
ulimit -n "$(ulimit -Hn)"
CLOUD_ARGS="--max-connections $((n + 100))"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${RH_BENCH_BUILD:-$root/build/release}"
cd "$root"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRH_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" relayharbor-cloud >/dev/null
work="$(mktemp -d)"
cleanup() {
  [ -n "${client:-}" ] && kill "$client" 2>/dev/null
  [ -n "${cloud:-}" ] && kill "$cloud" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
g++ -O2 -std=c++20 bench/held_polls_client.cpp -o "$work/held_polls_client" -pthread

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base_path=/calderine/DeskCourier/cloud
base="http://127.0.0.1:$port$base_path"
# shellcheck disable=SC2086
"$build/cloud-service/relayharbor-cloud" --listen "127.0.0.1:$port" --db "$work/cloud.db" $CLOUD_ARGS \
  >"$work/cloud.log" 2>&1 &
cloud=$!
for _ in $(seq 100); do curl -s -o /dev/null "$base/" && break; sleep 0.1; done

for i in $(seq "$printers"); do
  curl -s -H 'Content-Type: application/json' \
    -d "{\"client_id\":\"bench\",\"printer_name\":\"p$i\",\"printer_type\":\"raw\"}" "$base/smart-register.php" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["printer_code"])'
done >"$work/codes"

tick=$(getconf CLK_TCK)
cpu_ms() { awk -v t="$tick" '{ sub(/^.*\) /, ""); print int(($12 + $13) * 1000 / t) }' "/proc/$cloud/stat"; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$cloud/status"; }
threads() { awk '/^Threads/ { print $2 }' "/proc/$cloud/status"; }

echo "before: VmRSS $(rss) kB, threads $(threads)"
"$work/held_polls_client" "$port" "$base_path" "$work/codes" "$n" "$wait_s" "$duration" >"$work/client.out" &
client=$!
sleep 5  # every connection is open and its poll held by now
cpu0=$(cpu_ms)
t0=$(date +%s%N)
echo "held: VmRSS $(rss) kB, threads $(threads), connections $(ss -tnH state established "( sport = :$port )" | wc -l)"
sleep $((duration - 10))
cpu1=$(cpu_ms)
t1=$(date +%s%N)
echo "held: VmRSS $(rss) kB, threads $(threads), connections $(ss -tnH state established "( sport = :$port )" | wc -l)"
wait "$client"
client=""
cat "$work/client.out"
echo "cpu over $(( (t1 - t0) / 1000000 )) ms of holding: $((cpu1 - cpu0)) ms ($(awk -v c=$((cpu1 - cpu0)) -v t=$(( (t1 - t0) / 1000000 )) 'BEGIN { printf "%.1f", 100 * c / t }')% of one core); load average $(cut -d' ' -f1-3 /proc/loadavg)"
