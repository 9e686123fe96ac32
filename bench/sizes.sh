#!/bin/bash
# `korvane sharpen` across image sizes (1x1 up to 12 megapixels) and input
# formats (PNG, JPEG, TGA): exit status, output size check, wall time and
# peak resident memory of each run. Inputs are made from samples/coffee.png
# at run time. Prints a Markdown table.
#
# Builds korvane with Release into build-bench/ when needed (BUILD_DIR
# overrides the directory).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
convert=/usr/bin/convert

[ -x "$convert" ] || { echo "sizes.sh: apt-get install -y imagemagick" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "sizes.sh: apt-get install -y time" >&2; exit 1; }
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON \
    -DKORVANE_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" korvane_tool >/dev/null
korvane=$build/tools/korvane/korvane

# The commit measured, marked when the checkout holds uncommitted changes.
commit() {
  local head
  head=$(git -C "$root" rev-parse --short HEAD 2>/dev/null) || { echo unknown; return; }
  [ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] || head+=" + local changes"
  echo "$head"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "commit $(commit)," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| size | format | exit | output | seconds | peak RSS MB | RSS bytes/pixel |"
echo "|---|---|---|---|---|---|---|"
for size in 1x1 2x2 16x16 1000x1000 4243x2829; do
  pixels=$((${size%x*} * ${size#*x}))
  for ext in png jpg tga; do
    in=$work/in-$size.$ext
    out=$work/out-$size.$ext
    "$convert" "$root/samples/coffee.png" -resize "$size!" -type TrueColor -depth 8 "$in"
    status=0
    /usr/bin/time -o "$work/time" -f "%e %M" "$korvane" sharpen -q --overwrite "$in" -o "$out" \
      2>"$work/err" || status=$?
    # After a failure time's first line names the exit status.
    read -r seconds kb < <(tail -1 "$work/time")
    made=missing
    [ -f "$out" ] && made=$("$convert" "$out" -format '%wx%h' info: 2>/dev/null || echo unreadable)
    [ "$made" = "$size" ] && made="ok"
    per_pixel=-
    [ $pixels -ge 1000000 ] && per_pixel=$((kb * 1024 / pixels))
    echo "| $size | $ext | $status | $made | $seconds | $((kb / 1024)) | $per_pixel |"
    [ -s "$work/err" ] && sed 's/^/  stderr: /' "$work/err" >&2
    rm -f "$out"
  done
done
