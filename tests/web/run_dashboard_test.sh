#!/usr/bin/env bash
# run_dashboard_test.sh AGENT_EXE CLOUD_EXE SOURCE_DIR ARTIFACT_DIR
# Skips (77) only when the machine has no Node.js or no Chromium; both come
# with scripts/install-deps.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if ! command -v node >/dev/null; then
  echo "SKIPPED: Node.js is not installed; scripts/install-deps.sh installs it"
  exit 77
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "SKIPPED: /usr/bin/chromium is not installed; scripts/install-deps.sh installs it"
  exit 77
fi
if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
  echo "playwright-core is missing in tests/web: run scripts/install-deps.sh (npm ci there)"
  exit 1
fi
cd "$here"
exec node --test-reporter=spec dashboard_test.js "$@"
