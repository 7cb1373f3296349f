# Shared by the cloud link benchmarks (bench/cloud_delivery.sh,
# bench/cloud_idle.sh): builds the real relayharbor and relayharbor-cloud
# executables (Release), starts the cloud on a free port with a fresh
# database, and offers helpers to register printers, write the agent's
# configuration and start the agent from a copy in a work folder (it listens
# on port 8000). Everything started here is stopped, and the work folder
# removed, on exit. RH_BENCH_BUILD names the build folder. CLOUD_ONLY=1:
# the cloud alone (bench/held_polls.sh, bench/long_poll_wake.sh), no agent,
# port 8000 not needed. A caller's own process in $client is stopped too.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${RH_BENCH_BUILD:-$root/build/release}"

targets="relayharbor-cloud"
if [ "${CLOUD_ONLY:-0}" != 1 ]; then
  if ss -ltnH 'sport = :8000' | grep -q .; then
    echo "port 8000 is in use; stop the running agent first" >&2
    exit 1
  fi
  targets="relayharbor $targets"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRH_BUILD_TESTS=OFF >/dev/null
# shellcheck disable=SC2086
ninja -C "$build" $targets >/dev/null
work="$(mktemp -d)"
chmod 755 "$work"  # the private cupsd's backends run as lp and must reach its socket

cleanup() {
  [ -n "${client:-}" ] && kill "$client" 2>/dev/null
  [ -n "${agent:-}" ] && kill "$agent" 2>/dev/null
  [ -n "${sink:-}" ] && kill "$sink" 2>/dev/null
  [ -n "${cloud:-}" ] && kill "$cloud" 2>/dev/null
  [ -d "$work/cups" ] && "$root/tests/support/cups_rig.sh" stop "$work/cups"
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ns() { date +%s%N; }
json_field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

cloud_port=$(free_port)
base_path=/calderine/DeskCourier/cloud
base="http://127.0.0.1:$cloud_port$base_path"
# CLOUD_ARGS: further arguments for the cloud (for example --no-long-poll).
# shellcheck disable=SC2086
"$build/cloud-service/relayharbor-cloud" --listen "127.0.0.1:$cloud_port" --db "$work/cloud.db" ${CLOUD_ARGS:-} \
  >"$work/cloud.log" 2>&1 &
cloud=$!
for _ in $(seq 100); do curl -s -o /dev/null "$base/" && break; sleep 0.1; done

client_id=bench$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')

# register NAME [USER_ID]: prints the printer's code.
register() {
  local user=""
  [ -n "${2:-}" ] && user=",\"user_id\":$2"
  curl -s -H 'Content-Type: application/json' \
    -d "{\"client_id\":\"$client_id\",\"printer_name\":\"$1\",\"printer_type\":\"raw\",\"system_info\":\"bench\"$user}" \
    "$base/smart-register.php" | json_field printer_code
}

# sign_in: creates an account and signs it in; sets user_id and session (the
# agent's "user_session" object, token in the clear: the agent seals it when
# it loads the file).
sign_in() {
  curl -s -H 'Content-Type: application/json' \
    -d '{"email":"bench@example.com","full_name":"Bench","password":"bench-password-1"}' \
    "$base/api/signup.php" >/dev/null
  curl -s -H 'Content-Type: application/json' -d '{"email":"bench@example.com","password":"bench-password-1"}' \
    "$base/api/login.php" >"$work/login.json"
  user_id=$(json_field user_id <"$work/login.json")
  session=$(python3 -c 'import json,sys
l = json.load(open(sys.argv[1]))
print(json.dumps({"logged_in": True, "user_id": l["user_id"], "user_email": l["user_email"],
                  "user_name": l["user_name"], "user_role": l["user_role"],
                  "session_token": l["session_token"], "expires_at": l["expires_at"]}))' "$work/login.json")
}

# write_config PRINTERS_JSON: the agent's configuration, cloud link on.
write_config() {
  local s=${session:-'{"logged_in": false}'}
  mkdir -p "$work/agent"
  cat >"$work/agent/relayharbor.config.json" <<JSON
{
  "enabled": true,
  "cloud_url": "$base",
  "client_id": "$client_id",
  "registered_printers": $1,
  "user_session": $s,
  "proxy": {"enabled": false, "listen_port": 9100, "printer_code": ""}
}
JSON
}

# start_agent: runs the agent from a copy in $work/agent, with CUPS_SERVER
# as the caller set it, and waits until it answers.
start_agent() {
  cp "$build/src/app/relayharbor" "$work/agent/"
  (cd "$work/agent" && exec ./relayharbor >agent.log 2>&1) &
  agent=$!
  for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8000/api/status && break; sleep 0.1; done
  curl -s -o /dev/null http://127.0.0.1:8000/api/status || { echo "the agent did not start" >&2; exit 1; }
}
