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
CLOUD_ONLY=1
source "$(dirname "$0")/cloud_link_common.sh"
port=$cloud_port
g++ -O2 -std=c++20 bench/held_polls_client.cpp -o "$work/held_polls_client" -pthread

for i in $(seq "$printers"); do
  register "p$i"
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
