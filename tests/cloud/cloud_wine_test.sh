#!/usr/bin/env bash
# The cloud link's polling tests on the Windows build under Wine, printing
# through Wine's spooler to a private cupsd and a capture sink.
#   bash tests/cloud/cloud_wine_test.sh [MINGW_BUILD_DIR]   (default build-windows)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
support="$root/tests/support"
build=${1:-$root/build-windows}
exe="$build/tests/cloud/cloud_link_test.exe"
[ -f "$exe" ] || { echo "cloud_wine_test.sh: $exe not built" >&2; exit 2; }

rig=$(mktemp -d)
export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/rh-wine-cloud.XXXXXX")
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
cleanup() {
  "$support/cups_rig.sh" stop "$rig" || true
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$rig" "$WINEPREFIX"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$support/cups_rig.sh" start "$rig"
"$support/cups_rig.sh" add "$rig" cloudsink "$port"
eval "$("$support/cups_rig.sh" env "$rig")"
export RH_CUPS_QUEUE=cloudsink RH_SINK_PORT="$port"

"$root/scripts/wine-run.sh" "$exe" --gtest_filter='PollingTest.*'
