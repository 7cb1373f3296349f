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

. "$support/wine_cups.sh"
wine_cups_start cloudsink

"$root/scripts/wine-run.sh" "$exe" --gtest_filter='PollingTest.*'
