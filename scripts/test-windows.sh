#!/usr/bin/env bash
# Cross-compiles the agent and its tests for Windows x86-64 with MinGW-w64
# and runs the tests under Wine in a fresh prefix. Safe to run again: the
# build folder is reused, the Wine prefix is new each time.
#   bash scripts/test-windows.sh [extra ctest args...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${RH_WINDOWS_BUILD:-$root/build-windows}"

# Packages are installed by the setup scripts (scripts/packages/windows.txt);
# here only a clear message when one is missing.
for tool in x86_64-w64-mingw32-g++-posix cmake ninja; do
  command -v "$tool" >/dev/null || { echo "test-windows.sh: $tool missing; install the packages in scripts/packages/windows.txt" >&2; exit 2; }
done
[ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null || { echo "test-windows.sh: wine64 missing" >&2; exit 2; }
[ -d /usr/src/googletest ] || { echo "test-windows.sh: /usr/src/googletest missing (package googletest)" >&2; exit 2; }

# A fresh Wine prefix for this run, removed on every way out. It is set up
# before the build, so that its services have settled by the time the tests
# run, and one program (a command interpreter waiting on a pipe nobody writes
# to) stays in it until the end. Whenever its last program ends, Wine stops
# the prefix's own services, and the next program starts them again; while
# they start, the service manager refuses to start ours (its database is
# locked) and a test can fail to start at all.
export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/rh-wine.XXXXXX")
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
cleanup() {
  exec 8>&- 2>/dev/null
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# One server kept alive for the whole run, so each test does not pay for
# starting a new one.
"$wineserver" -p >/dev/null 2>&1
"$root/scripts/wine-run.sh" cmd /c exit 0 >/dev/null 2>&1
mkfifo "$WINEPREFIX/.keep"
"$root/scripts/wine-run.sh" cmd <"$WINEPREFIX/.keep" >/dev/null 2>&1 &
exec 8>"$WINEPREFIX/.keep"

# Without debug information: MinGW's linker spends most of this build's time
# on the 60 MiB of it in each statically linked test, and Wine runs no
# debugger here. Unity sources as in test.sh. Set RH_WINDOWS_DEBUG_INFO=1 to
# keep it.
debug_flags=-g0
[ -z "${RH_WINDOWS_DEBUG_INFO:-}" ] || debug_flags=-g
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="$debug_flags" \
  -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DRH_WERROR=ON
ninja -C "$build" -j2

# A test that hangs under Wine fails after 5 minutes instead of stalling the run.
# A failed test runs once more: now and then Wine ends a test program at once,
# before it has printed a line (after 0.03 s, with no output at all). The
# first attempt stays in the log; the Linux stages run each test once.
ctest --test-dir "$build" --output-on-failure -j2 --timeout 300 --repeat until-pass:2 "$@"
