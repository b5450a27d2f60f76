#!/usr/bin/env bash
# cpack's Debian packages: their control fields and contents, lintian, an
# install into a throw-away root with dpkg, and the installed program started
# through the link in bindir under Xvfb, with its brand file in the
# program's own folder.
set -uo pipefail
source "$(dirname "$0")/common.sh"
need dpkg-deb dpkg dpkg-shlibdeps lintian file xvfb-run xdotool desktop-file-validate appstreamcli man

out_dir="$WORK/packages"
if ! log=$(cd "$WORK" && "$CPACK" --config "$BUILD/CPackConfig.cmake" -G DEB -B "$out_dir" 2>&1); then
  echo "$log" >&2
  fail "cpack -G DEB"
  finish
fi
pass "cpack -G DEB"

packages=(snipwise)
[[ "$WITH_SERVICE" == 1 ]] && packages+=(snipwise-service)
declare -A deb
for package in "${packages[@]}"; do
  deb[$package]=$(ls "$out_dir"/"${package}"_*.deb 2>/dev/null | head -n 1)
  [[ -f "${deb[$package]}" ]] || { fail "no ${package}_*.deb"; finish; }
done
extra=$(ls "$out_dir"/*.deb | grep -v -e '/snipwise_' -e '/snipwise-service_')
[[ -z "$extra" ]] || fail "unexpected packages: $extra"

field() { dpkg-deb -f "${deb[$1]}" "$2"; }
for package in "${packages[@]}"; do
  [[ "$(field "$package" Package)" == "$package" ]] || fail "$package: Package field"
  [[ "$(field "$package" Version)" == *-1 ]] || fail "$package: Version $(field "$package" Version)"
  [[ -n "$(field "$package" Section)" && -n "$(field "$package" Maintainer)" ]] || fail "$package: Section/Maintainer"
  # dpkg-shlibdeps found the libraries: libc6 at least, with a version.
  [[ "$(field "$package" Depends)" == *"libc6 (>= "* ]] || fail "$package: Depends lacks computed libc6: $(field "$package" Depends)"
  listing=$(dpkg-deb -c "${deb[$package]}")
  awk '{print $2}' <<<"$listing" | grep -vqx root/root && fail "$package: files not owned by root/root"
  awk '{print $6}' <<<"$listing" | grep -v -e '^\./$' -e '^\./usr/' && fail "$package: files outside /usr"
done
depends=$(field snipwise Depends)
for lib in libqt6widgets6 libcurl4 libgumbo1 libjpeg62-turbo libssl3 xdg-utils; do
  [[ "$depends" == *"$lib"* ]] || fail "snipwise: Depends lacks $lib: $depends"
done
recommends=$(field snipwise Recommends)
[[ "$recommends" == *"qt6-wayland"* ]] || fail "snipwise: Recommends lacks qt6-wayland: $recommends"
dpkg-deb -c "${deb[snipwise]}" | grep -c -- '^l.* \./usr/bin/snipwise -> \.\./lib/snipwise/snipwise$' >/dev/null \
  || fail "snipwise: /usr/bin/snipwise is not the relative link to the program"
pass "control fields and contents"

# Each package holds its part of what cmake --install puts in /usr.
unpacked="$WORK/unpacked"
for package in "${packages[@]}"; do dpkg-deb -x "${deb[$package]}" "$unpacked"; done
if diff -u <(expected_files) <(installed_files "$unpacked/usr"); then
  pass "file list of the packages"
else
  fail "file list of the packages differs (- expected, + packaged)"
fi
for binary in "$unpacked"/usr/bin/snipwise-* "$unpacked"/usr/lib/snipwise/snipwise*; do
  [[ -L "$binary" || ! -x "$binary" ]] && continue
  info=$(file -b "$binary")
  [[ "$info" == ELF*", stripped"* ]] || fail "$(basename "$binary") is not stripped: $info"
done
pass "binaries stripped"
check_desktop_files "$unpacked/usr"

lintian_log="$WORK/lintian.txt"
lintian --display-level ">=warning" --fail-on error "${deb[@]}" >"$lintian_log" 2>&1
lintian_status=$?
grep -v '^running with root privileges' "$lintian_log"
if ((lintian_status == 0)) && ! grep -q '^E: ' "$lintian_log"; then
  pass "lintian: no errors"
else
  fail "lintian reports errors (status $lintian_status)"
fi
[[ -n "$ARTIFACTS" ]] && mkdir -p "$ARTIFACTS" && cp "$lintian_log" "$ARTIFACTS/lintian.txt"

# A throw-away root whose dpkg database lists this machine's packages, so
# that dpkg checks the packages' dependencies, versions included, against
# what is installed here, while the files go into the root alone.
root="$WORK/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates"
cp /var/lib/dpkg/status "$admin/status"
dpkg-query -W -f='${binary:Package}\n' | while read -r name; do : >"$admin/info/$name.list"; done
dpkg_root=(dpkg --root="$root" --log=/dev/null)
((EUID == 0)) || dpkg_root=(fakeroot dpkg --force-not-root --root="$root" --log=/dev/null)
if log=$("${dpkg_root[@]}" -i "${deb[@]}" 2>&1); then
  pass "dpkg -i into a throw-away root"
else
  echo "$log" >&2
  fail "dpkg -i into a throw-away root"
  finish
fi
for package in "${packages[@]}"; do
  [[ "$(dpkg-query --admindir="$admin" -W -f='${Status}' "$package")" == "install ok installed" ]] \
    || fail "$package is not installed in the root"
done

# The right brand file in the program's folder; a decoy beside the link,
# which the program must not read: it resolves its own path first.
tool="$root/usr/bin/snipwise-brand"
make_and_check_brand "$tool" "Acme Links" "$root/usr/lib/snipwise/snipwise.dat"
"$tool" make --title "Wrong Place" --banner "$DEMO_BANNER" --link https://wrong.example/ \
  -o "$root/usr/bin/snipwise.dat" || fail "decoy brand file"

cat >"$WORK/run-installed.sh" <<'SCRIPT'
#!/usr/bin/env bash
# Under Xvfb: start the installed program by its link, wait for its window.
set -uo pipefail
program=$1 shot=$2
"$program" & pid=$!
status=0
if window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Acme Links$' 2>/dev/null | head -n 1) && [[ -n "$window" ]]; then
  echo "ok: window \"Acme Links\" ($window)"
  sleep 1
  [[ -n "$shot" ]] && import -window root "$shot" 2>/dev/null
  echo "exe: $(readlink "/proc/$pid/exe")"
  if xdotool search --onlyvisible --name 'Wrong Place|^Warning$' >/dev/null 2>&1; then
    echo "FAIL: the decoy brand or the not-branded warning shows" >&2; status=1
  fi
  kill -0 "$pid" 2>/dev/null || { echo "FAIL: the program ended by itself" >&2; status=1; }
else
  echo "FAIL: no window \"Acme Links\" appeared" >&2; status=1
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $status
SCRIPT
chmod +x "$WORK/run-installed.sh"
shot=""
if [[ -n "$ARTIFACTS" ]] && command -v import >/dev/null; then shot="$ARTIFACTS/installed-package.png"; fi
if run_log=$(QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp -noreset" \
  "$WORK/run-installed.sh" "$root/usr/bin/snipwise" "$shot" 2>&1); then
  echo "$run_log"
  if grep -qx "exe: $root/usr/lib/snipwise/snipwise" <<<"$run_log"; then
    pass "installed program shows its brand, started through the link in bindir"
  else
    fail "the running program is not $root/usr/lib/snipwise/snipwise"
  fi
else
  echo "$run_log" >&2
  fail "installed program under Xvfb"
fi
[[ -e "$root/usr/lib/snipwise/snipwise.dat" ]] || fail "the brand file is gone"

if [[ "$WITH_SERVICE" == 1 && -f "$SOURCE/service/snipwise-service.service" ]]; then
  [[ -f "$root/usr/lib/systemd/system/snipwise-service.service" ]] || fail "service unit not installed"
  grep -q '^ExecStart=/usr/bin/snipwise-service' "$root/usr/lib/systemd/system/snipwise-service.service" \
    || fail "the unit's ExecStart does not start /usr/bin/snipwise-service"
fi
finish
