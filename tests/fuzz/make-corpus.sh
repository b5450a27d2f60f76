#!/usr/bin/env bash
# Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/<target>/.
# Not run by the tests; rerun by hand (after building snipwise-brand into
# build/) and commit the output when the seeds must change. Needs ImageMagick.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
brand=${SNIPWISE_BRAND_TOOL:-$root/build/tools/snipwise-brand}
out=$here/corpus
rm -rf "$out"
mkdir -p "$out"/{fuzz_brandline,fuzz_page,fuzz_jpeg,fuzz_gif}

# Brand files made with the build's key, plus damaged ones.
"$brand" make --title 'Snipwise' --banner 'http://example.org/banner.gif' \
  --link 'http://example.org/' -o "$out/fuzz_brandline/good.dat"
"$brand" make --title 'Caf'$'\xc3\xa9'' Dünn — ünïcode title that spans blocks' \
  --banner 'http://example.org/b.jpg' --link 'http://example.org/x?y=z' \
  -o "$out/fuzz_brandline/unicode.dat"
head -c 40 "$out/fuzz_brandline/good.dat" >"$out/fuzz_brandline/cut.dat"
printf 'not base64 at all\r\n\r\n%%%%%%\n\n' >"$out/fuzz_brandline/junk.dat"
printf 'QUJD\rREVG\nR0hJ\r\n' >"$out/fuzz_brandline/short-lines.dat"

# Pages: first line the Content-Type, then the body.
page() { printf '%s\n%s' "$1" "$2" >"$out/fuzz_page/$3"; }
link='<a href="http://short.test/Ab3">http://short.test/Ab3</a>'
page 'text/html; charset=utf-8' "<!DOCTYPE html><html><head><title>t</title></head><body><h1>Your short URL</h1><p>$link</p></body></html>" service.html
page 'text/html; charset=iso-8859-1' $'<html><body><p>R\xe9sultat\xa0:</p>'"$link"'</body></html>' latin1.html
page 'text/html' '<html><head><meta charset="shift_jis"></head><body><p>'$'\x82\xa0\x82\xa2'"</p>$link</body></html>" meta-sjis.html
page 'text/html; charset=utf-16le' $'\xff\xfe<\x00p\x00>\x00' utf16.html
page '' '<table><tr><td>x<svg><path/><foreignObject><math><mi>y</mi></math></foreignObject></svg></td></tr></table><template><b>t</b></template><script>if (a<b) {}</script><!-- c --><textarea>&lt;</textarea>' mixed.html
page 'text/plain' '<b><i>misnested</b></i><p><div>x</p></div>&amp;&nbsp;&#x1F600;&#0;' misnested.html

# JPEG pictures: baseline, progressive, grayscale, CMYK, cut short.
convert -size 16x12 gradient:red-blue "$out/fuzz_jpeg/rgb.jpg"
convert -size 16x12 gradient:red-blue -interlace JPEG "$out/fuzz_jpeg/progressive.jpg"
convert -size 8x8 gradient: -colorspace Gray "$out/fuzz_jpeg/gray.jpg"
convert -size 8x8 xc:orange -colorspace CMYK "$out/fuzz_jpeg/cmyk.jpg"
head -c 200 "$out/fuzz_jpeg/rgb.jpg" >"$out/fuzz_jpeg/cut.jpg"

# GIF pictures: still, animated with a loop, transparent, cut short.
convert -size 10x6 xc:green "$out/fuzz_gif/still.gif"
convert -delay 10 -size 8x8 xc:red xc:lime xc:blue -loop 0 "$out/fuzz_gif/anim.gif"
convert -size 8x8 xc:none -fill red -draw 'point 3,3' "$out/fuzz_gif/transparent.gif"
cp "$root/tests/data/banner/anim3-loop0.gif" "$out/fuzz_gif/anim3-loop0.gif"
head -c 30 "$out/fuzz_gif/anim.gif" >"$out/fuzz_gif/cut.gif"
