#!/bin/sh
# The darktable recipe inside darktable itself (Debian's darktable, under
# xvfb-run): korvane.lua loaded from luarc, a photograph imported and
# exported by darktable, the export sharpened by the script's store. By
# hand, as it needs darktable and a virtual display:
#
#     tests/integrations/in_darktable.sh build/tools/korvane/korvane
set -eu
tool=$(realpath "$1")
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config/lua" "$work/home" "$work/export" "$work/out"
cp "$source/docs/integrations/korvane.lua" "$work/config/lua/"
echo 'require "korvane"' >"$work/config/luarc"
cp "$source/samples/rocket.jpg" "$work/photo.jpg"
exiftool -q -overwrite_original -Make=Kamera -Artist="Ann O'Nym" "$work/photo.jpg"

export KORVANE_TOOL="$tool" KORVANE_OUT="$work/out" KORVANE_PHOTO="$work/photo.jpg" \
  KORVANE_EXPORT="$work/export/photo.jpg" KORVANE_REFERENCE="$work/reference.jpg" \
  KORVANE_DONE="$work/done"
HOME="$work/home" xvfb-run -a darktable --configdir "$work/config" --library :memory: \
  --luacmd "dofile('$source/tests/integrations/in_darktable.lua')" >"$work/darktable.log" 2>&1 &
pid=$!
for _ in $(seq 120); do [ -e "$work/done" ] && break; sleep 1; done
pkill -KILL -P "$pid" 2>/dev/null || true   # xvfb-run's children: darktable, Xvfb
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
[ -e "$work/done" ] || { echo "darktable did not finish:"; tail "$work/darktable.log"; exit 1; }

"$tool" sharpen "$work/reference.jpg" "$work/expected.jpg" --quiet
cmp "$work/out/photo.jpg" "$work/expected.jpg"
[ ! -e "$work/export/photo.jpg" ] || { echo "the export was left behind"; exit 1; }
[ "$(exiftool -s3 -Make -Artist "$work/out/photo.jpg" | tr '\n' '|')" = "Kamera|Ann O'Nym|" ] ||
  { echo "the EXIF was lost"; exit 1; }
echo "darktable $(darktable --version 2>/dev/null | sed -n 's/^this is darktable //p'):" \
  "the export target wrote the tool's bytes of darktable's export, with its EXIF"
