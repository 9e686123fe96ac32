#!/bin/bash
# End-to-end comparison of `korvane sharpen` with ImageMagick's -unsharp and
# -adaptive-sharpen: wall time (hyperfine), peak memory (/usr/bin/time -v) and
# halo / edge-steepness figures (halo_metrics), on the bundled photographs and
# on images made from them at run time. Prints Markdown tables.
#
#   bench/compare.sh            everything
#   bench/compare.sh --quick    skip the 12 megapixel timing
#   bench/compare.sh --quality  only the halo and edge figures
#
# Builds korvane and halo_metrics with Release into build-bench/ when needed
# (BUILD_DIR overrides the directory).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
die() {
  echo "compare.sh: $*" >&2
  exit 1
}

quick=0
quality_only=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  --quality) quick=1 quality_only=1 ;;
  *) die "usage: compare.sh [--quick | --quality]" ;;
esac

convert=/usr/bin/convert
unsharp_args=(-unsharp 0x2+1+0)
adaptive_args=(-adaptive-sharpen 0x2)

[ -x "$convert" ] || die "ImageMagick's convert is missing: apt-get install -y imagemagick"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing: apt-get install -y time"
have_hyperfine=1
if ! command -v hyperfine >/dev/null; then
  have_hyperfine=0
  echo "hyperfine is not installed (apt-get install -y hyperfine); timing one run each" >&2
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON \
    -DKORVANE_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" korvane_tool halo_metrics >/dev/null
korvane=$build/tools/korvane/korvane
metrics=$build/bench/halo_metrics

# The commit measured, marked when the checkout holds uncommitted changes.
commit() {
  local head
  head=$(git -C "$root" rev-parse --short HEAD 2>/dev/null) || { echo unknown; return; }
  [ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] || head+=" + local changes"
  echo "$head"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every input becomes an 8-bit RGB PNG first, so all three methods read the
# same pixels and write lossless results.
photos=()
for f in "$root"/samples/*.png "$root"/samples/*.jpg; do
  name=$(basename "${f%.*}")
  "$convert" "$f" -type TrueColor -depth 8 "PNG24:$work/$name.png"
  photos+=("$name")
done
# A blurred step, dark on the left, for rise distance and overshoot; the
# same step with fixed-seed noise for the noise gain in its flat parts.
"$convert" -size 96x128 xc:'rgb(64,64,64)' -size 96x128 xc:'rgb(192,192,192)' +append \
  -blur 0x2 -type TrueColor -depth 8 "PNG24:$work/step.png"
"$convert" "$work/step.png" -seed 7 -attenuate 0.4 +noise Gaussian -type TrueColor -depth 8 \
  "PNG24:$work/noisy-step.png"
# Large inputs for timing: coffee upscaled to about 3.8 and 12 megapixels.
"$convert" "$work/coffee.png" -resize 2400x1600 -depth 8 "PNG24:$work/coffee-3.8mp.png"
[ $quick -eq 1 ] || "$convert" "$work/coffee.png" -resize 4243x2829 -depth 8 "PNG24:$work/coffee-12mp.png"

# run METHOD INPUT OUTPUT
run() {
  case "$1" in
    korvane) "$korvane" sharpen -q --overwrite "$2" -o "$3" ;;
    unsharp) "$convert" "$2" "${unsharp_args[@]}" "$3" ;;
    adaptive) "$convert" "$2" "${adaptive_args[@]}" "$3" ;;
  esac
}
methods=(korvane unsharp adaptive)
command_of() {
  case "$1" in
    korvane) echo "$korvane sharpen -q --overwrite $2 -o $3" ;;
    unsharp) echo "$convert $2 ${unsharp_args[*]} $3" ;;
    adaptive) echo "$convert $2 ${adaptive_args[*]} $3" ;;
  esac
}

echo "## Machine"
echo
echo "- commit $(commit)"
echo "- $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "- load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "- ImageMagick: $("$convert" -version | head -1 | cut -d' ' -f2-3)"
echo

if [ $quality_only -eq 0 ]; then
echo "## Wall time"
echo
timed=(chelsea coffee coffee-3.8mp)
[ $quick -eq 1 ] || timed+=(coffee-12mp)
for name in "${timed[@]}"; do
  in=$work/$name.png
  size=$("$convert" "$in" -format '%wx%h' info:)
  echo "### $name ($size)"
  echo
  if [ $have_hyperfine -eq 1 ]; then
    runs=10
    case "$name" in *12mp) runs=3 ;; *3.8mp) runs=5 ;; esac
    cmds=()
    for m in "${methods[@]}"; do cmds+=("$(command_of "$m" "$in" "$work/out-$m.png")"); done
    hyperfine -N --style none --warmup 1 --runs $runs --export-markdown "$work/t.md" \
      -n korvane -n unsharp -n adaptive-sharpen "${cmds[@]}" >/dev/null
    cat "$work/t.md"
  else
    echo "| method | seconds (one run) |"
    echo "|---|---|"
    for m in "${methods[@]}"; do
      # shellcheck disable=SC2046
      s=$(/usr/bin/time -f %e $(command_of "$m" "$in" "$work/out-$m.png") 2>&1 >/dev/null | tail -1)
      echo "| $m | $s |"
    done
  fi
  echo
done

echo "## Peak memory (maximum resident set size, MB)"
echo
echo "| image | korvane | unsharp | adaptive-sharpen |"
echo "|---|---|---|---|"
for name in "${timed[@]}"; do
  row="| $name"
  for m in "${methods[@]}"; do
    # shellcheck disable=SC2046
    kb=$(/usr/bin/time -v $(command_of "$m" "$work/$name.png" "$work/out-$m.png") 2>&1 >/dev/null |
      sed -n 's/.*Maximum resident set size (kbytes): //p')
    row+=" | $((kb / 1024))"
  done
  echo "$row |"
done
echo

fi

echo "## Halos and edges"
echo
echo "overshoot: % of pixels with a channel more than 2 levels outside the [min, max]"
echo "of its 5x5 source neighbourhood; over_max / over_mean: largest and mean excess"
echo "(levels); grad_gain: mean of the strongest tenth of gradient magnitudes, result"
echo "over source; rise: 10-90% rise across the blurred step (source: see 'none');"
echo "noise_gain: noise deviation in the flat parts of the noisy step, result over source."
echo
echo "| image | method | overshoot % | over_max | over_mean | grad_gain | rise px | noise_gain |"
echo "|---|---|---|---|---|---|---|---|"
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
for name in step noisy-step "${photos[@]}"; do
  in=$work/$name.png
  step=""
  case "$name" in *step) step=--step ;; esac
  for m in none "${methods[@]}"; do
    out=$in
    if [ "$m" != none ]; then
      out=$work/q-$m.png
      run "$m" "$in" "$out" >/dev/null
    fi
    r=$("$metrics" "$in" "$out" $step)
    rise=-
    noise=-
    [ "$name" = step ] && rise=$(field rise "$r")
    [ "$name" = noisy-step ] && noise=$(field noise_gain "$r")
    echo "| $name | $m | $(field overshoot "$r") | $(field over_max "$r") |" \
      "$(field over_mean "$r") | $(field grad_gain "$r") | $rise | $noise |"
  done
done
echo
echo "Settings: korvane defaults (radius 2, lambda 10, mu 0.01);" \
  "convert ${unsharp_args[*]}; convert ${adaptive_args[*]}."
