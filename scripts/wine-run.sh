#!/usr/bin/env bash
# Runs a Windows executable under Wine and returns its exit code; CMake uses
# it as the emulator of the cross build, so ctest and test discovery go
# through it.
#
# The prefix is $WINEPREFIX when set (scripts/test-windows.sh makes a fresh
# one per run), otherwise one per user under the temporary folder. It is
# initialised once, quietly, under a lock, since ctest may start several
# tests at once.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: wine-run.sh program.exe [args...]" >&2
  exit 2
fi

wine64=/usr/lib/wine/wine64
if [ ! -x "$wine64" ]; then wine64=$(command -v wine64 || true); fi
if [ -z "$wine64" ]; then
  echo "wine-run.sh: wine64 not found (apt-get install wine wine64)" >&2
  exit 2
fi
export WINELOADER="$wine64"

export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/rh-wine-$(id -u)}"
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko install prompts, and no windows: there is no display,
# unless the caller brings a private one (RH_WINE_KEEP_DISPLAY=1).
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ "${RH_WINE_KEEP_DISPLAY:-}" != 1 ]; then unset DISPLAY; fi
unset WAYLAND_DISPLAY
export HOME="${HOME:-$WINEPREFIX}"

mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/.rh-ready" ]; then
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.rh-ready" ]; then
      # Without the lock: the services wineboot starts would inherit it.
      "$wine64" wineboot -i >/dev/null 2>&1 9>&- || true
      touch "$WINEPREFIX/.rh-ready"
    fi
  ) 9>"$WINEPREFIX/.rh-lock"
fi

exec "$wine64" "$@"
