#!/usr/bin/env bash
# Runs every test: the Linux build (warnings as errors), the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows build's
# tests under Wine. Installs what it needs first. Safe to run again.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh || { echo "dependency install failed"; exit 1; }

jobs="${RH_JOBS:-$(nproc)}"
logdir="$(mktemp -d)"
trap 'rm -rf "$logdir"' EXIT
failed_stages=()

run_stage() {  # name build-dir cmake-args...
  local name="$1" dir="$2"
  shift 2
  echo "=== $name ==="
  if ! cmake -S . -B "$dir" -G Ninja "$@" >"$logdir/$name.configure" 2>&1; then
    cat "$logdir/$name.configure"; failed_stages+=("$name (configure)"); return
  fi
  if ! ninja -C "$dir" -j "$jobs" >"$logdir/$name.build" 2>&1; then
    tail -n 80 "$logdir/$name.build"; failed_stages+=("$name (build)"); return
  fi
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 2>&1 | tee "$logdir/$name.ctest"
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed_stages+=("$name")
}

# Unity sources: each heavy header (Asio, Beast, JSON, GoogleTest) is compiled
# once for several files, about a quarter less compile time for the suite.
run_stage linux build/linux -DCMAKE_BUILD_TYPE=Debug -DRH_WERROR=ON -DCMAKE_UNITY_BUILD=ON
run_stage sanitizers build/sanitize -DCMAKE_BUILD_TYPE=Debug -DRH_WERROR=ON -DRH_SANITIZE=ON -DCMAKE_UNITY_BUILD=ON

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
