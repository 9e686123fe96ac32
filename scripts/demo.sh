#!/bin/sh
# Sharpens the bundled sample photographs with the korvane tool's default
# and writes, for each, a crop before and after side by side at 200 %.
# Usage: scripts/demo.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
out=out/demo
tool="$build/tools/korvane/korvane"
[ -x "$tool" ] || { echo "demo: $tool is missing; run 'make demo'" >&2; exit 1; }

mkdir -p "$out"
echo "Sharpening the bundled samples into $out/ with the default settings:"
"$tool" sharpen samples/camera.png samples/chelsea.png samples/coffee.png samples/rocket.jpg \
  -o "$out" --overwrite --jobs 1

# Before (left) and after (right), a crop of each at 200 %: the cat's face,
# the camera man, the cup's rim, the rocket on its gantry.
if command -v /usr/bin/convert >/dev/null 2>&1; then
  for crop in camera.png:150x110+190+90 chelsea.png:150x110+150+40 coffee.png:150x110+180+60 \
              rocket.jpg:150x110+250+170; do
    name=${crop%%:*} box=${crop#*:}
    /usr/bin/convert "samples/$name" -crop "$box" +repage -scale 200% "$out/.before.png"
    /usr/bin/convert "$out/$name" -crop "$box" +repage -scale 200% "$out/.after.png"
    /usr/bin/convert "$out/.before.png" "$out/.after.png" +append "$out/${name%.*}-before-after.png"
    rm -f "$out/.before.png" "$out/.after.png"
    echo "Before/after crop: $out/${name%.*}-before-after.png"
  done
fi
echo "Results: $(cd "$out" && pwd)"
