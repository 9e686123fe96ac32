#!/bin/sh
# Sharpens the bundled sample photographs with the korvane tool and says
# where the results are. Usage: scripts/demo.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
out=out/demo
tool="$build/tools/korvane/korvane"
[ -x "$tool" ] || { echo "demo: $tool is missing; run 'make demo'" >&2; exit 1; }

mkdir -p "$out"
echo "Sharpening the bundled samples into $out/ with the default settings:"
"$tool" sharpen samples/chelsea.png samples/coffee.png samples/rocket.jpg -o "$out" --overwrite --jobs 1

# A side-by-side crop of the cat's face, before and after, for the README.
if command -v /usr/bin/convert >/dev/null 2>&1; then
  /usr/bin/convert samples/chelsea.png -crop 150x110+150+40 +repage -scale 200% "$out/crop-before.png"
  /usr/bin/convert "$out/chelsea.png" -crop 150x110+150+40 +repage -scale 200% "$out/crop-after.png"
  /usr/bin/convert "$out/crop-before.png" "$out/crop-after.png" +append "$out/chelsea-before-after.png"
  rm -f "$out/crop-before.png" "$out/crop-after.png"
  echo "Before/after crop: $out/chelsea-before-after.png"
fi
echo "Results: $(cd "$out" && pwd)"
