#!/bin/sh
# korvane:sharpen run by the gegl command gives the tool's pixels for the
# same settings: colour, grey, alpha and 16-bit inputs, and each setting the
# operation has. Arguments: the folder holding the operation, the tool, the
# samples folder, a scratch folder.
set -eu
ops=$1 tool=$2 samples=$3 work=$4
if ! command -v gegl >/dev/null 2>&1; then
  echo "skipped: no gegl command (Debian's gegl package)"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work" && cd "$work"
# GEGL_PATH replaces GEGL's own folder, which has the loaders and savers.
GEGL_PATH="$ops:$(pkg-config --variable=pluginsdir gegl-0.4 2>/dev/null ||
  echo /usr/lib/x86_64-linux-gnu/gegl-0.4)"
export GEGL_PATH

# Inputs the samples do not have: transparency (some of it full), and 16
# bits a sample (without gAMA and cHRM, which GEGL's loader turns into a
# colour space of its own).
convert "$samples/chelsea.png" \( +clone -fx "i < 150 ? 0 : (j < 100 ? 0.4 : 1)" \) \
  -alpha off -compose copy_opacity -composite alpha.png
convert "$samples/coffee.png" -evaluate multiply 1.003 -depth 16 \
  -define png:exclude-chunk=gAMA,cHRM,bKGD,sRGB PNG48:deep.png

failed=0
# name | input | the operation's properties | the tool's options
while IFS='|' read -r name input props options; do
  case $input in /*) ;; *) input="$work/$input" ;; esac
  # shellcheck disable=SC2086 # the property and option lists are words
  if ! gegl -i "$input" -o "gegl-$name.png" -- korvane:sharpen $props >gegl.log 2>&1 ||
    ! test -s "gegl-$name.png"; then
    echo "$name: gegl failed:"; cat gegl.log; failed=1; continue
  fi
  # shellcheck disable=SC2086
  "$tool" sharpen "$input" "tool-$name.png" --quiet $options
  differ=$(compare -metric AE "gegl-$name.png" "tool-$name.png" null: 2>&1 || true)
  changed=$(compare -metric AE "gegl-$name.png" "$input" null: 2>&1 || true)
  if [ "$differ" != 0 ]; then
    echo "$name: $differ pixels differ from the tool's"; failed=1
  elif [ "$changed" = 0 ]; then
    echo "$name: the operation left the image as it was"; failed=1
  else
    echo "$name: the tool's pixels ($changed of the input's changed)"
  fi
done <<CASES
colour|$samples/chelsea.png||
grey|$samples/camera.png||
alpha|alpha.png||
deep|deep.png||
strength|$samples/coffee.png|lambda=20 radius=3 amount=1.5 mu=0.02|--lambda 20 --radius 3 --amount 1.5 --mu 0.02
restore|$samples/chelsea.png|deblur=auto limit-folds=true|--deblur auto --limit-folds
exact|$samples/chelsea.png|exact=true|--exact
exact-amount|$samples/coffee.png|exact=true amount=0.7|--exact --amount 0.7
given-blur|$samples/camera.png|deblur=sigma deblur-sigma=1.5 nms=true lambda=5|--deblur 1.5 --nms --lambda 5
CASES
exit $failed
