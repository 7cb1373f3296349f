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
install -m 0755 build/release/src/relayharbor "$prefix/relayharbor"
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
  for name in relayharbor-cloud relayharbor; do
    pidfile="/run/$name.pid"
    if [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null; then
      for _ in $(seq 50); do kill -0 "$(cat "$pidfile")" 2>/dev/null || break; sleep 0.1; done
    fi
  done
  (cd "$prefix" && nohup "$prefix/relayharbor-cloud" --db /var/lib/relayharbor-cloud/cloud.db \
      >>/var/log/relayharbor/cloud.log 2>&1 & echo $! >/run/relayharbor-cloud.pid)
  (cd "$prefix" && nohup "$prefix/relayharbor" >>/var/log/relayharbor/agent.log 2>&1 & echo $! >/run/relayharbor.pid)
fi

for _ in $(seq 100); do
  if curl -fsS http://127.0.0.1:8000/ >/dev/null 2>&1; then
    echo "relayHARBOR is up: dashboard at http://127.0.0.1:8000/dashboard"
    echo "cloud service: http://127.0.0.1/calderine/DeskCourier/cloud"
    exit 0
  fi
  sleep 0.1
done
echo "relayHARBOR did not come up; see /var/log/relayharbor/ or journalctl -u relayharbor" >&2
exit 1
