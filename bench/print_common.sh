# Shared by the printing benchmarks: builds the agent's routes on a free port
# (bench/print_agent.cpp) and the capture sink, starts both, and stops them
# and removes the work folder on exit. Source it from bench/print_*.sh with
# SINK_ARGS set to the sink's extra arguments.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${RH_BENCH_BUILD:-$root/build/release-printing}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRH_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" rh_core >/dev/null
work="$(mktemp -d)"
# The agent's routes and transport on a free port (port 8000 may be taken).
g++ -O2 -std=c++20 -Isrc bench/print_agent.cpp "$build/librh_core.a" -lcups -pthread -o "$work/print_agent"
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
agent_port=$(free_port)
# shellcheck disable=SC2086
"$work/print_sink" "$sink_port" ${SINK_ARGS:-} >"$work/sink.out" &
sink=$!
"$work/print_agent" "$agent_port" &
agent=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$agent_port/" && break; sleep 0.1; done
