#!/usr/bin/env bash
# The Windows spooler backend under Wine, printing through a private cupsd:
# Wine's winspool hands RAW documents to CUPS (libcups, CUPS_SERVER), so the
# same rig and capture sink check the Windows build byte for byte.
#   bash tests/support/cups_wine_test.sh [MINGW_BUILD_DIR]   (default build-windows)
# The build folder must hold tests/printing/printing_test.exe.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-windows}
exe="$build/tests/printing/printing_test.exe"
[ -f "$exe" ] || { echo "cups_wine_test.sh: $exe not built" >&2; exit 2; }

. "$here/wine_cups.sh"
wine_cups_start winsink

"$root/scripts/wine-run.sh" "$exe" --gtest_filter='PrintRawWindows.*'

# Both jobs went through the scheduler, each titled "WebPrint" (the job-name
# attribute in the scheduler's control file of the job).
jobs=$(lpstat -h "$CUPS_SERVER" -W completed -o winsink | wc -l)
[ "$jobs" -eq 2 ] || { echo "expected 2 completed jobs, found $jobs" >&2; exit 1; }
# The scheduler writes its control files a moment after the job ends.
for _ in $(seq 100); do
  [ "$(find "$rig/spool" -maxdepth 1 -name 'c*' | wc -l)" -ge 2 ] && break
  sleep 0.1
done
for f in "$rig"/spool/c*; do
  grep -aq 'job-name.*WebPrint' "$f" || { echo "job $f is not titled WebPrint" >&2; exit 1; }
done
echo "cups_wine_test.sh: 2 jobs printed through winspool and cupsd, titled WebPrint"
