#!/usr/bin/env bash
# Runs every test: the Linux build under AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings as errors), and the Windows build's
# tests under Wine. Installs what it needs first. Safe to run again.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh || { echo "dependency install failed"; exit 1; }

jobs="${RH_JOBS:-$(nproc)}"
logdir="$(mktemp -d)"
trap 'rm -rf "$logdir"' EXIT
failed_stages=()

run_stage() {  # name build-dir [--target T --label L] cmake-args...
  local name="$1" dir="$2" target="" label=""
  shift 2
  if [ "${1:-}" = --target ]; then target="$2" label="$4"; shift 4; fi
  echo "=== $name ==="
  if ! cmake -S . -B "$dir" -G Ninja "$@" >"$logdir/$name.configure" 2>&1; then
    cat "$logdir/$name.configure"; failed_stages+=("$name (configure)"); return
  fi
  if ! ninja -C "$dir" -j "$jobs" $target >"$logdir/$name.build" 2>&1; then
    tail -n 80 "$logdir/$name.build"; failed_stages+=("$name (build)"); return
  fi
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 ${label:+-L "$label"} 2>&1 | tee "$logdir/$name.ctest"
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed_stages+=("$name")
}

# Every Linux test runs under AddressSanitizer and UndefinedBehaviorSanitizer,
# with warnings as errors. Unity sources: each heavy header (Asio, Beast,
# JSON, GoogleTest) is compiled once for several files.
run_stage linux build/sanitize -DCMAKE_BUILD_TYPE=Debug -DRH_WERROR=ON -DRH_SANITIZE=ON -DCMAKE_UNITY_BUILD=ON
# The few tests the sanitizers' runtime gets in the way of, in a plain build.
run_stage linux-plain build/linux --target http_accept_limit_test --label unsanitized \
  -DCMAKE_BUILD_TYPE=Debug -DRH_WERROR=ON -DCMAKE_UNITY_BUILD=ON

echo "=== windows (Wine) ==="
bash scripts/test-windows.sh 2>&1 | tee "$logdir/windows.ctest"
[ "${PIPESTATUS[0]}" -eq 0 ] || failed_stages+=("windows")

# One closing count over every stage.
passed=0 failed=0
for f in "$logdir"/*.ctest; do
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$f" | tail -n 1)
  [ -n "$line" ] || continue
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done
echo
if [ ${#failed_stages[@]} -gt 0 ]; then
  echo "Failed stages: ${failed_stages[*]}"
  [ "$failed" -gt 0 ] || failed=1
fi
echo "$passed passed, $failed failed"
[ ${#failed_stages[@]} -eq 0 ]
