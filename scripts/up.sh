#!/usr/bin/env bash
# Builds the agent and the bundled cloud service, installs them under
# /opt/relayharbor and brings both up: as systemd services where systemd runs,
# otherwise as background processes. Safe to run again (it restarts them).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
lists=()
for area in core printing cloud cloud-service; do
  [ -f "scripts/packages/$area.txt" ] && lists+=("scripts/packages/$area.txt")
done
bash scripts/install-deps.sh "${lists[@]}"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRH_BUILD_TESTS=OFF >/dev/null
ninja -C build/release relayharbor relayharbor-cloud

prefix=/opt/relayharbor
install -d "$prefix" /var/lib/relayharbor-cloud /var/log/relayharbor
install -m 0755 build/release/src/app/relayharbor "$prefix/relayharbor"
install -m 0755 build/release/cloud-service/relayharbor-cloud "$prefix/relayharbor-cloud"
for f in icon.ico logo_.png calderine-logo.png; do
  [ -f "packaging/$f" ] && install -m 0644 "packaging/$f" "$prefix/$f"
done

if [ -d /run/systemd/system ]; then
  install -m 0644 packaging/relayharbor.service packaging/relayharbor-cloud.service /etc/systemd/system/
  systemctl daemon-reload
  systemctl enable relayharbor-cloud relayharbor >/dev/null
  systemctl restart relayharbor-cloud relayharbor
else
  # Stop what runs from the installed executables (by path, so that copies
  # started by hand or by an older script stop too), then start them again.
  for name in relayharbor-cloud relayharbor; do
    pattern="^$prefix/$name( |\$)"
    pkill -TERM -f "$pattern" || true
    for _ in $(seq 70); do pgrep -f "$pattern" >/dev/null || break; sleep 0.1; done
    pkill -KILL -f "$pattern" || true
  done
  cd "$prefix"
  nohup "$prefix/relayharbor-cloud" --db /var/lib/relayharbor-cloud/cloud.db >>/var/log/relayharbor/cloud.log 2>&1 &
  echo $! >/run/relayharbor-cloud.pid
  nohup "$prefix/relayharbor" >>/var/log/relayharbor/agent.log 2>&1 &
  echo $! >/run/relayharbor.pid
  cd "$root"
fi

# Up when the agent answers and the cloud service answers at all (any status).
cloud_url=http://127.0.0.1/calderine/DeskCourier/cloud
for _ in $(seq 100); do
  if curl -fsS http://127.0.0.1:8000/ >/dev/null 2>&1 &&
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$cloud_url/poll.php")" != 000 ]; then
    echo "relayHARBOR is up: dashboard at http://127.0.0.1:8000/dashboard"
    echo "cloud service: $cloud_url"
    exit 0
  fi
  sleep 0.1
done
echo "relayHARBOR did not come up; see /var/log/relayharbor/ or journalctl -u relayharbor -u relayharbor-cloud" >&2
exit 1
