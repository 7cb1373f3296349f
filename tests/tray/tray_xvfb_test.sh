#!/usr/bin/env bash
# The Win32 tray under Wine on a private X server: Xvfb on a display of its
# own choosing, a Wine prefix of its own (its desktop process must start with
# that display), and a screenshot of the open tray menu kept as
#   BUILD/tests/tray/tray-menu.xwd
# The test asks for the screenshot by creating tray-menu.request beside it.
#   bash tests/tray/tray_xvfb_test.sh TEST_EXE ARTIFACT_DIR [gtest args...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
exe=$1
shots=$2
shift 2
for tool in Xvfb xwd; do
  command -v "$tool" >/dev/null || { echo "tray_xvfb_test.sh: $tool missing (packages xvfb, x11-apps)" >&2; exit 2; }
done
mkdir -p "$shots"
rm -f "$shots/tray-menu.request" "$shots/tray-menu.xwd"

work=$(mktemp -d "${TMPDIR:-/tmp}/rh-tray.XXXXXX")
export WINEPREFIX="$work/prefix"
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
xvfb=""
watcher=""
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null || true
  "$wineserver" -k >/dev/null 2>&1 || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 200); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 2; }
  sleep 0.05
done
[ -s "$work/display" ] || { echo "tray_xvfb_test.sh: Xvfb did not start" >&2; exit 2; }
export DISPLAY=":$(head -n1 "$work/display")"

# Takes the screenshot when the test asks for it.
(
  while [ ! -e "$shots/tray-menu.request" ]; do sleep 0.1; done
  xwd -root -silent -out "$shots/tray-menu.xwd.part" && mv "$shots/tray-menu.xwd.part" "$shots/tray-menu.xwd"
) &
watcher=$!

export RH_WINE_KEEP_DISPLAY=1 RH_SCREENSHOT_DIR="$shots"
"$root/scripts/wine-run.sh" "$exe" "$@"
