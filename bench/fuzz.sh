#!/usr/bin/env bash
# Runs each fuzz target under libFuzzer with ASan and UBSan, one after the
# other, for the given seconds each (default 600).
#   bench/fuzz.sh [seconds] [target...]   targets: base64 json large_json
#                                         cloud_config request_path http_date
# Builds with clang in build/fuzz. New inputs go to build/fuzz/corpus/<target>
# (the repo's seeds stay as they are); a crash leaves its input in
# build/fuzz/findings/<target>/ and the script goes on with the next target.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-600}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(base64 json large_json cloud_config request_path http_date)
build="$root/build/fuzz"

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRH_FUZZ=ON -DRH_BUILD_TESTS=OFF >/dev/null || exit 1
fi
ninja -C "$build" -j2 "${targets[@]/#/fuzz_}" || exit 1

status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  # The large-literal target widens each input by up to 256 KiB itself.
  start=$(date +%s)
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
    "$build/tests/fuzz/fuzz_$t" "$work" "$root/tests/fuzz/corpus/$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$build/fuzz_$t.log" 2>&1
  rc=$?
  end=$(date +%s)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz_$t.log" | grep -o '[0-9]*$')
  echo "$t: $((end - start)) s, ${runs:-?} runs, exit $rc (log: $build/fuzz_$t.log)"
  [ $rc -eq 0 ] || status=1
done
exit $status
