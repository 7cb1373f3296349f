#!/usr/bin/env bash
# Renders the agent's pictures from the SVGs in packaging/artwork: the page's
# logo (logo_.png), the footer credit (calderine-logo.png) and the tray and
# browser icon (icon.ico, 16/32/48 px). The results are committed beside the
# sources in packaging/; run this again after changing an SVG.
# Needs librsvg2-bin and icoutils (scripts/packages/web.txt).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
art="$root/packaging/artwork"
out="$root/packaging"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rsvg-convert -w 160 -h 160 "$art/relayharbor-mark.svg" -o "$out/logo_.png"
# The wordmark embeds the mark by relative path.
(cd "$art" && rsvg-convert -w 260 -h 48 relayharbor-wordmark.svg -o "$out/calderine-logo.png")
for s in 16 32 48; do rsvg-convert -w $s -h $s "$art/relayharbor-mark.svg" -o "$tmp/icon-$s.png"; done
icotool -c -o "$out/icon.ico" "$tmp"/icon-16.png "$tmp"/icon-32.png "$tmp"/icon-48.png
ls -l "$out/logo_.png" "$out/calderine-logo.png" "$out/icon.ico"
