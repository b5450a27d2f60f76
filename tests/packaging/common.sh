# Shared by the packaging tests: arguments, a private work folder, checks.
# Sourced, not run.

BUILD="" SOURCE="" CMAKE=cmake CPACK=cpack WITH_SERVICE=0 WITH_BRAND_FILE=0 ARTIFACTS=""
while (($#)); do
  case "$1" in
    --build) BUILD=$2 ;;
    --source) SOURCE=$2 ;;
    --cmake) CMAKE=$2 ;;
    --cpack) CPACK=$2 ;;
    --with-service) WITH_SERVICE=$2 ;;
    --with-brand-file) WITH_BRAND_FILE=$2 ;;
    --artifacts) ARTIFACTS=$2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done
[[ -d "$BUILD" && -d "$SOURCE" ]] || { echo "--build and --source are needed" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/snipwise-packaging.XXXXXX")
cleanup_work() { rm -rf "$WORK"; }
trap cleanup_work EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
finish() {
  if ((failures)); then echo "$failures check(s) failed" >&2; exit 1; fi
  echo "all checks passed"
}
need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing; run scripts/install-deps.sh --test" >&2; exit 1; }
  done
}

APP_ID=io.snipwise.Snipwise
DEMO_BANNER="file://$SOURCE/scripts/demo/demo-banner.jpg"

# The files one install holds, relative to the prefix, sorted; symlinks as "path -> target".
expected_files() {
  {
    printf '%s\n' bin/snipwise-brand "bin/snipwise -> ../lib/snipwise/snipwise" lib/snipwise/snipwise \
      lib/snipwise/snipwise-fetch \
      share/applications/$APP_ID.desktop share/metainfo/$APP_ID.metainfo.xml \
      share/icons/hicolor/scalable/apps/$APP_ID.svg \
      share/man/man1/snipwise.1.gz share/man/man1/snipwise-brand.1.gz \
      share/doc/snipwise/copyright share/doc/snipwise/changelog.Debian.gz \
      share/lintian/overrides/snipwise
    printf '%s\n' "bin/snipwise-shorten -> ../lib/snipwise/snipwise-shorten" \
      lib/snipwise/snipwise-shorten share/man/man1/snipwise-shorten.1.gz
    local size
    for size in 16 24 32 48 64 128 256; do echo "share/icons/hicolor/${size}x${size}/apps/$APP_ID.png"; done
    if [[ "$WITH_BRAND_FILE" == 1 ]]; then echo lib/snipwise/snipwise.dat; fi
    if [[ "$WITH_SERVICE" == 1 ]]; then
      printf '%s\n' bin/snipwise-service share/man/man1/snipwise-service.1.gz \
        share/doc/snipwise-service/copyright share/doc/snipwise-service/changelog.Debian.gz \
        share/lintian/overrides/snipwise-service
      if [[ -f "$SOURCE/service/snipwise-service.service" ]]; then
        echo lib/systemd/system/snipwise-service.service
      fi
    fi
  } | LC_ALL=C sort
}

# The same list read from an installed tree under $1.
installed_files() {
  (cd "$1" && find . ! -type d -printf '%P\n' | LC_ALL=C sort | while read -r path; do
    if [[ -L "$path" ]]; then echo "$path -> $(readlink "$path")"; else echo "$path"; fi
  done)
}

# Checks the desktop integration and manuals of an installed /usr tree at $1.
check_desktop_files() {
  local usr=$1 out
  if out=$(desktop-file-validate "$usr/share/applications/$APP_ID.desktop" 2>&1) && [[ -z "$out" ]]; then
    pass "desktop-file-validate"
  else
    fail "desktop-file-validate: $out"
  fi
  # The desktop action runs the installed command, whose options it names.
  if grep -qx 'Exec=snipwise-shorten --from-clipboard --copy --notify' \
    "$usr/share/applications/$APP_ID.desktop" && [[ -e "$usr/bin/snipwise-shorten" ]]; then
    pass "desktop action: Shorten the URL on the Clipboard"
  else
    fail "desktop action: no Exec of snipwise-shorten --from-clipboard --copy --notify"
  fi
  if out=$(appstreamcli validate --no-net "$usr/share/metainfo/$APP_ID.metainfo.xml" 2>&1); then
    pass "appstreamcli validate"
  else
    fail "appstreamcli validate: $out"
  fi
  # The tree as a whole: the metainfo's launchable desktop file is there too.
  if out=$(appstreamcli validate-tree --no-net "$(dirname "$usr")" 2>&1); then
    pass "appstreamcli validate-tree"
  else
    fail "appstreamcli validate-tree: $out"
  fi
  local size info
  for size in 16 24 32 48 64 128 256; do
    info=$(file -b "$usr/share/icons/hicolor/${size}x${size}/apps/$APP_ID.png")
    [[ "$info" == "PNG image data, $size x $size,"* ]] || fail "icon ${size}x${size} is: $info"
  done
  pass "icon sizes"
  local page
  for page in "$usr"/share/man/man1/*.1.gz; do
    out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [[ -z "$out" ]] || fail "man page $(basename "$page"): $out"
  done
  pass "man pages format without warnings"
}

# Makes a brand file with the snipwise-brand at $1, then checks it as
# strictly as that tool can: `check` (which downloads the banner) when it has
# one, else `show`.
make_and_check_brand() {
  local tool=$1 title=$2 output=$3 out
  if ! out=$("$tool" make --title "$title" --banner "$DEMO_BANNER" --link https://acme.example/ -o "$output" 2>&1); then
    fail "snipwise-brand make: $out"
    return
  fi
  if "$tool" --help | grep -q 'snipwise-brand check'; then
    if out=$("$tool" check "$output" 2>&1); then pass "snipwise-brand check"; else fail "snipwise-brand check: $out"; fi
  else
    if out=$("$tool" show "$output" 2>&1) && grep -qx "Title:  $title" <<<"$out"; then
      pass "snipwise-brand show"
    else
      fail "snipwise-brand show: $out"
    fi
  fi
}
