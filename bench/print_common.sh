# Shared by the printing benchmarks: builds the real relayharbor executable
# (Release) and the capture sink, starts the agent from a copy in a work
# folder (it listens on port 8000 and writes its configuration beside
# itself) and the sink on a free port, and stops both and removes the work
# folder on exit. Source it from bench/print_*.sh with SINK_ARGS set to the
# sink's extra arguments. RH_BENCH_BUILD names the build folder.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${RH_BENCH_BUILD:-$root/build/release-printing}"

if curl -s -o /dev/null http://127.0.0.1:8000/; then
  echo "port 8000 is in use; stop the running agent first" >&2
  exit 1
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRH_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" relayharbor >/dev/null
work="$(mktemp -d)"
g++ -O2 -std=c++20 bench/print_sink.cpp -o "$work/print_sink" -pthread

cleanup() {
  [ -n "${agent:-}" ] && kill "$agent" 2>/dev/null
  [ -n "${sink:-}" ] && kill "$sink" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
sink_port=$(free_port)
# shellcheck disable=SC2086
"$work/print_sink" "$sink_port" ${SINK_ARGS:-} >"$work/sink.out" &
sink=$!
mkdir "$work/agent"
cp "$build/src/app/relayharbor" "$work/agent/"
(cd "$work/agent" && exec ./relayharbor >agent.log 2>&1) &
agent=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8000/api/status && break; sleep 0.1; done
curl -s -o /dev/null http://127.0.0.1:8000/api/status || { echo "the agent did not start" >&2; exit 1; }

now_ns() { date +%s%N; }
# Asks the sink for its counters and prints "<deliveries> <last_ns>" once
# they have stopped moving (the last connection of a round has ended).
sink_settled() {
  local before="" line
  while true; do
    kill -USR1 "$sink"
    local n; n=$(wc -l <"$work/sink.out")
    for _ in $(seq 200); do [ "$(wc -l <"$work/sink.out")" -gt "$n" ] && break; sleep 0.01; done
    line=$(grep '^deliveries' "$work/sink.out" | tail -1)
    [ "$line" = "$before" ] && break
    before=$line
    sleep 0.2
  done
  awk '{print $2, $6}' <<<"$line"
}
