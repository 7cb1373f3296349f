# Sourced by the scripts that run a Windows test program under Wine printing
# through a private cupsd. wine_cups_start QUEUE makes a fresh rig and Wine
# prefix (both removed on exit), one capture queue QUEUE, and exports what the
# tests read: CUPS_SERVER, RH_CUPS_QUEUE, RH_SINK_PORT. The rig's folder is $rig.
wine_cups_support=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

wine_cups_stop() {
  "$wine_cups_support/cups_rig.sh" stop "$rig" || true
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$rig" "$WINEPREFIX"
}

wine_cups_start() {  # queue
  rig=$(mktemp -d)
  export WINEPREFIX
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/rh-wine-cups.XXXXXX")
  wineserver=/usr/lib/wine/wineserver64
  [ -x "$wineserver" ] || wineserver=$(command -v wineserver)
  trap wine_cups_stop EXIT

  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$wine_cups_support/cups_rig.sh" start "$rig"
  "$wine_cups_support/cups_rig.sh" add "$rig" "$1" "$port"
  eval "$("$wine_cups_support/cups_rig.sh" env "$rig")"
  export RH_CUPS_QUEUE="$1" RH_SINK_PORT="$port"
}
