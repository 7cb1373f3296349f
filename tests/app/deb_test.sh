#!/usr/bin/env bash
# Builds the .deb from a build folder, installs it, starts both programs the
# way their units do, checks that they answer, then removes the package
# (configuration and database stay) and purges it (nothing stays).
#
# Installs into a throwaway root (dpkg --root) by default. On the machine
# itself only as root and when asked: RH_DEB_SYSTEM_TEST=1.
#   deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/rh-deb.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/*.deb)

if [ "${RH_DEB_SYSTEM_TEST:-}" = 1 ] && [ "$(id -u)" = 0 ]; then
  root=""
  dpkg=(dpkg)
else
  root="$work/root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
  touch "$root/var/lib/dpkg/status"
  # The maintainer scripts run outside the root, told of it by DPKG_ROOT;
  # the libraries the package depends on are the machine's.
  dpkg=(dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root)
fi
"${dpkg[@]}" -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "install"; }

prefix="$root/opt/relayharbor"
for f in "$prefix/relayharbor" "$prefix/relayharbor-cloud" \
  "$root/lib/systemd/system/relayharbor.service" "$root/lib/systemd/system/relayharbor-cloud.service"; do
  [ -e "$f" ] || fail "missing $f"
done
grep -qx 'Type=notify' "$root/lib/systemd/system/relayharbor.service" || fail "agent unit is not Type=notify"
grep -qx 'Restart=on-failure' "$root/lib/systemd/system/relayharbor.service" || fail "agent unit does not restart"

base=/calderine/DeskCourier/cloud
if [ -z "$root" ] && [ -d /run/systemd/system ]; then
  # Started by the package itself.
  systemctl is-active --quiet relayharbor-cloud relayharbor || fail "services not active after install"
  cloud_url="http://127.0.0.1$base"
else
  # Started as the units start them; the cloud on a free port of its own.
  unit_db=$(sed -n 's/^ExecStart=.*--db \([^ ]*\).*/\1/p' "$root/lib/systemd/system/relayharbor-cloud.service")
  "$prefix/relayharbor-cloud" --db "$root$unit_db" --listen 127.0.0.1:0 >"$work/cloud.out" 2>&1 &
  pids+=($!)
  (cd "$prefix" && exec "$prefix/relayharbor") >"$work/agent.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q 'listening on' "$work/cloud.out" && break; sleep 0.1; done
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/cloud.out")
  [ -n "$port" ] || { cat "$work/cloud.out"; fail "cloud service did not listen"; }
  cloud_url="http://127.0.0.1:$port$base"
fi

status=""
for _ in $(seq 100); do
  status=$(curl -s --max-time 2 http://127.0.0.1:8000/api/status || true)
  [ -n "$status" ] && break
  sleep 0.1
done
[ "$status" = '{"last_print":"0001-01-01T00:00:00Z","paused":false}' ] || fail "agent answered '$status'"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$cloud_url/poll.php")
case "$code" in 000 | 404) fail "cloud base path answered $code" ;; esac

for p in "${pids[@]}"; do kill -TERM "$p"; done
for p in "${pids[@]}"; do wait "$p" || fail "a program did not stop cleanly on SIGTERM"; done
pids=()
[ -f "$prefix/relayharbor.config.json" ] || fail "the agent wrote no configuration"
[ -f "$root/var/lib/relayharbor-cloud/cloud.db" ] || fail "the cloud service wrote no database"

"${dpkg[@]}" -r relayharbor >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "remove"; }
[ ! -e "$prefix/relayharbor" ] || fail "executable left after removal"
[ -f "$prefix/relayharbor.config.json" ] || fail "removal deleted the configuration"
[ -f "$root/var/lib/relayharbor-cloud/cloud.db" ] || fail "removal deleted the database"

"${dpkg[@]}" --purge relayharbor >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "purge"; }
for f in "$prefix" "$root/var/lib/relayharbor-cloud" \
  "$root/lib/systemd/system/relayharbor.service" "$root/lib/systemd/system/relayharbor-cloud.service"; do
  [ ! -e "$f" ] || fail "$f left after purge"
done
echo "package installed, answered, removed and purged (${root:-on this machine})"
