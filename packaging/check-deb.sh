#!/usr/bin/env bash
# Builds the Debian package from a build tree, checks its metadata and layout,
# unpacks it into a temporary root and starts the unpacked program with a data
# folder of its own until it has written its profiles. Needs a display.
#   check-deb.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    { kill -KILL "$pid" && wait "$pid"; } 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "check-deb: $*" >&2; exit 1; }

(cd "$build" && cpack -B "$work/out" >/dev/null 2>&1) || fail "cpack failed"
deb=$(ls "$work"/out/fenlor-kelvam_*_amd64.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no package was made"

fields=$(dpkg-deb -f "$deb" Package Version Depends Suggests)
echo "$fields"
grep -q '^Depends:.*libwebkit2gtk-4\.1-0' <<<"$fields" || fail "WebKitGTK missing from Depends"
grep -q '^Depends:.*libcurl4' <<<"$fields" || fail "libcurl missing from Depends"
grep -q '^Depends:.*fonts-noto-cjk' <<<"$fields" || fail "no Chinese font in Depends"
grep -q '^Suggests: cloudflared' <<<"$fields" || fail "cloudflared is not suggested"

root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/fenlor-kelvam usr/share/applications/fenlor-kelvam.desktop \
         usr/share/icons/hicolor/48x48/apps/fenlor-kelvam.png \
         usr/share/icons/hicolor/256x256/apps/fenlor-kelvam.png \
         usr/share/doc/FenlorKelvam/OpenSourceLicenses/native-components.txt; do
  [ -e "$root/$f" ] || fail "missing from the package: /$f"
done
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$root/usr/share/applications/fenlor-kelvam.desktop" || fail "invalid desktop entry"
fi

[ -n "${DISPLAY:-}" ] || fail "no display to start the program on"
data=$work/data
mkdir -p "$work/run"
chmod 700 "$work/run"
APPDATA=$data XDG_RUNTIME_DIR=$work/run TMPDIR=$work PATH=/usr/bin:/bin \
  "$root/usr/bin/fenlor-kelvam" >"$work/stdout" 2>"$work/stderr" &
pid=$!
for _ in $(seq 1 300); do
  [ -s "$data/FenlorKelvam/profiles.json" ] && [ -e "$data/FenlorKelvam/app.log" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/stderr" >&2; fail "the unpacked program ended early"; }
  sleep 0.1
done
[ -s "$data/FenlorKelvam/profiles.json" ] || fail "the unpacked program wrote no profiles"
kill -0 "$pid" 2>/dev/null || fail "the unpacked program did not keep running"
echo "check-deb: $(basename "$deb") unpacks and its program starts"
