#!/bin/bash
# korvane sharpen side by side with its peers on one photograph, JPEG in and
# JPEG out: `vips sharpen`, `gm convert -unsharp` and ImageMagick's
# `convert -unsharp`. Each tool runs several times, the tools taking turns
# so that a change in the machine's load touches all of them alike; the
# table gives the median wall time, CPU time (user + system) and peak
# resident memory of each, from /usr/bin/time, and their ratios to vips.
#
#   bench/peers.sh [--runs N] [--threads N] [PHOTO.jpg]
#
# Without PHOTO it makes a 12-megapixel JPEG (4242 x 2828, quality 92) from
# samples/coffee.png. --threads passes the thread count to korvane (its
# default is every core the process may use). Every tool writes quality 90.
# Builds korvane with Release into build-bench/ when needed (BUILD_DIR
# overrides the directory; JOBS limits the build's parallel jobs).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
die() {
  echo "peers.sh: $*" >&2
  exit 1
}

runs=5
threads=""
photo=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs)
      [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive count"
      runs=$2
      shift 2
      ;;
    --threads)
      [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || die "--threads wants a count"
      threads=$2
      shift 2
      ;;
    -h | --help)
      sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*) die "unknown option $1 (see --help)" ;;
    *)
      [ -z "$photo" ] || die "one photograph at a time"
      photo=$1
      shift
      ;;
  esac
done

convert=/usr/bin/convert
for tool in vips gm; do
  command -v $tool >/dev/null || die "$tool is missing: scripts/install-deps.sh installs it"
done
[ -x "$convert" ] || die "ImageMagick's convert is missing: apt-get install -y imagemagick"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing: apt-get install -y time"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The build's own messages go to a log, shown only when it fails.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON \
    -DKORVANE_BUILD_TESTS=OFF >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; die "configure failed"; }
fi
ninja -C "$build" ${JOBS:+-j "$JOBS"} korvane_tool >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; die "build failed"; }
korvane=$build/tools/korvane/korvane

if [ -z "$photo" ]; then
  photo=$work/coffee-12mp.jpg
  "$convert" "$root/samples/coffee.png" -resize 4242x2828! -quality 92 "$photo"
fi
[ -f "$photo" ] || die "no such photograph: $photo"
# The tools read their own copy, so that none of them warms the page cache
# for another one's file.
cp "$photo" "$work/in.jpg"
in=$work/in.jpg

korvane_args=(sharpen -q --overwrite --quality 90)
[ -z "$threads" ] || korvane_args+=(--threads "$threads")
tools=(korvane vips gm convert)
# command_of TOOL OUTPUT: sets cmd to the tool's command line
command_of() {
  case "$1" in
    korvane) cmd=("$korvane" "${korvane_args[@]}" "$in" "$2") ;;
    vips) cmd=(vips sharpen "$in" "$2[Q=90]") ;;
    gm) cmd=(gm convert "$in" -unsharp 0x2+1+0 -quality 90 "$2") ;;
    convert) cmd=("$convert" "$in" -unsharp 0x2+1+0 -quality 90 "$2") ;;
  esac
}
describe() {
  case "$1" in
    korvane) echo "korvane ${korvane_args[*]}" ;;
    vips) echo "vips sharpen (Q=90)" ;;
    gm) echo "gm convert -unsharp 0x2+1+0 -quality 90" ;;
    convert) echo "convert -unsharp 0x2+1+0 -quality 90" ;;
  esac
}

# One untimed round first: loads the programs and libraries into the page
# cache and checks that every tool works.
for t in "${tools[@]}"; do
  command_of "$t" "$work/out-$t.jpg"
  "${cmd[@]}" >/dev/null 2>"$work/err" || {
    cat "$work/err" >&2
    die "$t failed on $photo"
  }
done

# Each timed run appends "wall user system maxrss_kB" to $work/<tool>.times.
for ((i = 0; i < runs; i++)); do
  for t in "${tools[@]}"; do
    rm -f "$work/out-$t.jpg"
    command_of "$t" "$work/out-$t.jpg"
    /usr/bin/time -f '%e %U %S %M' -o "$work/time" "${cmd[@]}" >/dev/null
    cat "$work/time" >>"$work/$t.times"
  done
done

# median COLUMN_EXPRESSION FILE: the median over the runs of an awk expression
median() {
  awk "{ print $1 }" "$2" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
declare -A wall cpu mem lo hi
for t in "${tools[@]}"; do
  wall[$t]=$(median '$1' "$work/$t.times")
  cpu[$t]=$(median '$2 + $3' "$work/$t.times")
  mem[$t]=$(median '$4 / 1024' "$work/$t.times")
  lo[$t]=$(awk '{ print $1 }' "$work/$t.times" | sort -g | head -1)
  hi[$t]=$(awk '{ print $1 }' "$work/$t.times" | sort -g | tail -1)
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

size=$("$convert" "$in" -format '%wx%h' info:)
mp=$(awk -F x '{ printf "%.1f", $1 * $2 / 1e6 }' <<<"$size")
head=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
echo "## $(basename "$photo"): $size ($mp MP), JPEG to JPEG, $runs runs each"
echo
echo "- commit $head; $(nproc) CPUs usable, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- |
  sed 's/^ //')"
echo "- load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "- vips $(vips --version | cut -d- -f2), $(gm version | head -1 | cut -d' ' -f1-2)," \
  "ImageMagick $("$convert" -version | head -1 | cut -d' ' -f3)"
echo
echo "| tool | wall s (median, min-max) | CPU s | peak MiB | wall / vips | CPU / vips | memory / vips |"
echo "|---|---|---|---|---|---|---|"
for t in "${tools[@]}"; do
  printf '| %s | %.2f (%.2f-%.2f) | %.2f | %.0f | %s | %s | %s |\n' "$(describe "$t")" \
    "${wall[$t]}" "${lo[$t]}" "${hi[$t]}" "${cpu[$t]}" "${mem[$t]}" \
    "$(ratio "${wall[$t]}" "${wall[vips]}")" "$(ratio "${cpu[$t]}" "${cpu[vips]}")" \
    "$(ratio "${mem[$t]}" "${mem[vips]}")"
done
