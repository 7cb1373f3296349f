#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages/*.txt (or the lists
# named as arguments). Does nothing when all are present, so it is safe to
# run again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lists=("$@")
[ ${#lists[@]} -gt 0 ] || lists=("$here"/packages/*.txt)

mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//' | awk 'NF {print $1}' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
export DEBIAN_FRONTEND=noninteractive
updated=
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  updated=1
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The browser tests' npm packages, pinned by tests/web/package-lock.json.
# Node.js and npm come with the machine; Debian's are the fallback.
web="$here/../tests/web"
if [[ " ${lists[*]} " == *"/web.txt "* ]]; then
  if ! command -v npm >/dev/null; then
    [ -n "$updated" ] || apt-get update -qq
    apt-get install -y -qq nodejs npm >/dev/null
  fi
  want=$(node -p "require('$web/package.json').dependencies['playwright-core']")
  have=$(node -p "try { require('$web/node_modules/playwright-core/package.json').version } catch { '' }")
  if [ "$want" != "$have" ]; then
    echo "Installing npm packages in tests/web"
    (cd "$web" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null)
  fi
fi
