#!/usr/bin/env bash
# Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/<target>/.
# Not run by the tests; rerun by hand (after building snipwise-brand into
# build/) and commit the output when the seeds must change. Needs ImageMagick.
#   make-corpus.sh            every target's seeds
#   make-corpus.sh service    only the service's targets' (no tools needed)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
brand=${SNIPWISE_BRAND_TOOL:-$root/build/tools/snipwise-brand}
out=$here/corpus
service_targets=(fuzz_request fuzz_json fuzz_hostname fuzz_url fuzz_blocklist fuzz_apis)

# The service's parsers: the cases of tests/service, as bytes.
service_seeds() {
  local target
  for target in "${service_targets[@]}"; do
    rm -rf "${out:?}/$target"
    mkdir -p "$out/$target"
  done
  seed() { printf '%b' "$3" >"$out/$1/$2"; } # TARGET NAME BYTES (printf %b escapes)

  local host='Host: snip.example\r\n'
  seed fuzz_request get "GET /?url=https%3A%2F%2Fexample.org%2F HTTP/1.1\r\n${host}\r\n"
  seed fuzz_request keep-alive "GET /Ab3dE9x HTTP/1.1\r\n${host}\r\nGET /banner.gif HTTP/1.1\r\n${host}\r\n"
  seed fuzz_request http10 'GET /healthz HTTP/1.0\r\n\r\n'
  seed fuzz_request absolute 'GET http://snip.example/?url=x%2F HTTP/1.1\r\nHost: other.example\r\n\r\n'
  seed fuzz_request absolute-userinfo 'GET http://user@snip.example/ HTTP/1.1\r\nHost: snip.example\r\n\r\n'
  seed fuzz_request length "POST /rest/v3/short-urls HTTP/1.1\r\n${host}Content-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"longUrl\":1}"
  seed fuzz_request chunked "POST /yourls-api.php HTTP/1.1\r\n${host}Transfer-Encoding: chunked\r\n\r\n6;ext=1\r\naction\r\n0\r\nTrailer: x\r\n\r\n"
  seed fuzz_request both-framings "POST / HTTP/1.1\r\n${host}Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
  seed fuzz_request two-lengths "POST / HTTP/1.1\r\n${host}Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"
  seed fuzz_request gzip-chunked "POST / HTTP/1.1\r\n${host}Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"
  seed fuzz_request two-hosts "GET / HTTP/1.1\r\n${host}${host}\r\n"
  seed fuzz_request no-host 'GET / HTTP/1.1\r\n\r\n'
  seed fuzz_request obs-fold "GET / HTTP/1.1\r\n${host}X-A: b\r\n c\r\n\r\n"
  seed fuzz_request bare-lf 'GET / HTTP/1.1\nHost: snip.example\n\n'

  seed fuzz_json object '{"longUrl":"https://a.example/"}'
  seed fuzz_json members ' {\n\t"x": [1, -2.5e3, true, false, null, {}],\r\n "longUrl" : "u" } '
  seed fuzz_json escapes '{"longUrl":"a\\"\\\\\\/\\n\\u00fc\\ud83d\\ude00"}'
  seed fuzz_json repeated '{"longUrl":"a","longUrl":"b"}'
  seed fuzz_json deep "{\"x\":$(printf '[%.0s' {1..31})$(printf ']%.0s' {1..31})}"
  seed fuzz_json too-deep "{\"x\":$(printf '[%.0s' {1..33})$(printf ']%.0s' {1..33})}"
  seed fuzz_json create '{"longUrl":"https://example.org/x","customSlug":"my slug","findIfExists":true,"tags":[]}'
  seed fuzz_json bad-utf8 '{"a":"\xc3\x28"}'
  seed fuzz_json lone-surrogate '{"a":"\\ud800"}'
  seed fuzz_json numbers '[0,-0,1e999,01,1.,.5,-1E-2,123456789012345678901234567890]'

  local h
  for h in 127.0.0.1 127.1 2130706433 0x7f000001 0177.0.0.1 0.0.0.0 '[::1]' '[::ffff:7f01:203]' \
    '[2001:db8::1]' '[::]' 'Short.Example.' 'short%2Eexample' 'xn--bcher-kva.example' \
    'b\xc3\xbccher.example' 'EXAMPLE.ORG' 'a..b' '[fe80::1%25eth0]' '1.2.3.4.5' '0x100000000'; do
    seed fuzz_hostname "$(printf '%s' "$h" | md5sum | cut -c1-12)" "$h"
  done

  seed fuzz_url plain 'url=https%3A%2F%2Fexample.org%2Fa%3Fb%3Dc\nhttps://example.org/a?b=c'
  seed fuzz_url form 'action=shorturl&url=a+b%26c&format=json\nhttp://WWW.Short.Example./?url=x'
  seed fuzz_url broken-escape 'url=abc%4\nhttp://short%2Eexample/abc'
  seed fuzz_url userinfo 'url\nhttp://short.example@other.org/'
  seed fuzz_url backslash 'u=1&url=%zz\nhttp://short.example\\@other.org/'
  seed fuzz_url port 'url=x\nhttps://short.example:8443/abc'
  seed fuzz_url loopback 'url=x\nhttp://localhost:08808/abc'
  seed fuzz_url ipv6 'url=x\nhttp://[::ffff:127.0.0.1]:80/'
  seed fuzz_url no-scheme 'url=x\n//example.org/'
  seed fuzz_url ftp 'url=x\nftp://user:pw@ftp.example.org/file'

  seed fuzz_blocklist plain '# blocked hosts\nblocked.example\n\nEvil.Example.\n  spaced.example  \n'
  seed fuzz_blocklist idn 'b\xc3\xbccher.example\nxn--bcher-kva.example\n127.0.0.1\n[::1]\n'
  seed fuzz_blocklist url-line 'ok.example\nhttp://evil.example/\n'
  seed fuzz_blocklist crlf 'a.example\r\nb.example\r\n# c\r\n'

  local shlink='Host: snip.example\r\nX-Api-Key: fuzz-key\r\n'
  local json='Content-Type: application/json\r\n'
  seed fuzz_apis shlink-create "POST /rest/v3/short-urls HTTP/1.1\r\n${shlink}${json}Content-Length: 62\r\n\r\n{\"longUrl\":\"https://example.org/a\",\"customSlug\":\"my-slug-1\"}  "
  seed fuzz_apis shlink-list "GET /rest/v3/short-urls?page=2&itemsPerPage=5 HTTP/1.1\r\n${shlink}\r\n"
  seed fuzz_apis shlink-one "GET /rest/v2/short-urls/my-slug-1/visits HTTP/1.1\r\n${shlink}\r\n"
  seed fuzz_apis shlink-delete "DELETE /rest/v3/short-urls/my-slug-1 HTTP/1.1\r\n${shlink}\r\n"
  seed fuzz_apis shlink-health 'GET /rest/health HTTP/1.1\r\nHost: snip.example\r\n\r\n'
  seed fuzz_apis shlink-no-key 'OPTIONS /rest/v3/short-urls HTTP/1.1\r\nHost: snip.example\r\nOrigin: https://app.example\r\n\r\n'
  seed fuzz_apis yourls-get 'GET /yourls-api.php?signature=fuzz-key&action=shorturl&url=https%3A%2F%2Fexample.org%2Fy&keyword=yourls1&format=json HTTP/1.1\r\nHost: snip.example\r\n\r\n'
  seed fuzz_apis yourls-form 'POST /yourls-api.php HTTP/1.1\r\nHost: snip.example\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 51\r\n\r\nsignature=fuzz-key&action=expand&shorturl=yourls1&x'
  seed fuzz_apis yourls-signed 'GET /yourls-api.php?timestamp=1700000000&signature=0123456789abcdef0123456789abcdef&hash=md5&action=url-stats&shorturl=yourls1 HTTP/1.1\r\nHost: snip.example\r\n\r\n'
  seed fuzz_apis yourls-stats 'GET /yourls-api.php?signature=fuzz-key&action=db-stats&format=simple HTTP/1.1\r\nHost: snip.example\r\n\r\n'
}

if [[ ${1:-} == service ]]; then
  service_seeds
  exit 0
fi
rm -rf "$out"
mkdir -p "$out"/{fuzz_brandline,fuzz_page,fuzz_jpeg,fuzz_gif}
service_seeds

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
