#!/usr/bin/env bash
# Draws banner.gif, the demo brand's animated 468x60 banner, with ImageMagick:
# the name on the brand's blue, and a light band sweeping across it.
#   service/make-banner.sh [OUTPUT]      (default: banner.gif beside this script)
set -euo pipefail
out=${1:-"$(dirname "$0")/banner.gif"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

frames=()
for i in $(seq 0 11); do
  x=$((i * 48 - 60))
  convert -size 468x60 gradient:'#1d4a9a-#0f2a5c' \
    -fill 'rgba(255,255,255,0.18)' -draw "polygon $x,0 $((x + 40)),0 $((x + 10)),60 $((x - 30)),60" \
    -font "$font" -fill white -pointsize 30 -annotate +18+41 'Snipwise' \
    -font "$font" -fill '#ffd54a' -pointsize 16 -annotate +200+37 'short links, made here' \
    "$work/frame$i.png"
  frames+=("$work/frame$i.png")
done
convert -delay 12 -loop 0 "${frames[@]}" -layers Optimize +map "$out"
identify "$out" | head -1
