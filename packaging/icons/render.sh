#!/usr/bin/env bash
# Renders the PNG icons from the SVG; run after changing it and commit the
# results. The 16, 24 and 32 px icons are drawn by hand (app/resources/).
set -euo pipefail
cd "$(dirname "$0")"
for size in 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" io.snipwise.Snipwise.svg -o "io.snipwise.Snipwise-$size.png"
done
