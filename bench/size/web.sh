#!/bin/sh
# Wall time of a photograph to a JPEG of a given size (quality 90): korvane
# sharpen --size in one pass, beside vips (thumbnail, then sharpen: the
# two-step recipe) and ImageMagick's common web recipe, in one hyperfine run.
#
#   bench/size/web.sh PHOTO.jpg [SIZE] [RUNS]      (SIZE 2048, RUNS 7)
#
# Uses the Release build in build-bench/ (BUILD_DIR=... overrides it; made
# when missing, brought up to date), hyperfine, libvips-tools and imagemagick. Outputs go to a
# temporary directory.
set -eu
photo=${1:?usage: bench/size/web.sh PHOTO.jpg [SIZE] [RUNS]}
size=${2:-2048}
runs=${3:-7}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
[ -f "$build/build.ninja" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF \
        -DKORVANE_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" --target korvane_tool >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# hyperfine -N runs no shell: the two vips steps go in a script.
cat >"$tmp/vips.sh" <<VIPS
#!/bin/sh
vips thumbnail "\$1" "$tmp/T.v" $size && vips sharpen "$tmp/T.v" "$tmp/vips.jpg[Q=90]"
VIPS
chmod +x "$tmp/vips.sh"
hyperfine -N -w 1 -r "$runs" \
  -n "korvane sharpen --size $size" \
  "$build/tools/korvane/korvane sharpen $photo $tmp/korvane.jpg --size $size --quality 90 --overwrite -q" \
  -n "vips thumbnail + vips sharpen" "$tmp/vips.sh $photo" \
  -n "convert -resize -unsharp" \
  "/usr/bin/convert $photo -resize ${size}x${size} -unsharp 0x0.75+0.75+0.008 -quality 90 $tmp/im.jpg"
