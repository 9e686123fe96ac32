#!/bin/sh
# The recipes of docs/integrations.md on real files whose names have
# spaces, quotes and dollars: the darktable script's export target (run by
# Lua with a stand-in for darktable's API) and the digiKam script (run by
# /bin/sh with digiKam's INPUT and OUTPUT). Each writes the tool's bytes and
# keeps the EXIF and XMP. Arguments: the tool, the source tree, a scratch
# folder.
set -eu
tool=$1 source=$2 work=$3
docs=$source/docs/integrations
if ! command -v exiftool >/dev/null 2>&1; then
  echo "skipped: exiftool is missing (libimage-exiftool-perl)"; exit 77
fi
rm -rf "$work" && mkdir -p "$work"
# A photograph with the metadata an export carries.
photo="$work/photo.jpg"
cp "$source/samples/rocket.jpg" "$photo"
exiftool -q -overwrite_original -Make=Kamera -Artist="Ann O'Nym" -XMP-dc:Subject=launch "$photo"
"$tool" sharpen "$photo" "$work/reference.jpg" --quiet
"$tool" sharpen "$photo" "$work/reference-deblur.jpg" --quiet --amount 1.5 --deblur auto
keeps_metadata() {
  [ "$(exiftool -s3 -Make -Artist -XMP-dc:Subject "$1" | tr '\n' '|')" = "Kamera|Ann O'Nym|launch|" ] ||
    { echo "$1 lost its metadata"; exiftool -s -Make -Artist -Subject "$1"; exit 1; }
}

if command -v luac5.4 >/dev/null 2>&1; then
  luac5.4 -p "$docs/korvane.lua"
  export_dir="$work/darktable's \$export" out="$work/sharp \$(x)"
  mkdir -p "$export_dir" "$out"
  cp "$photo" "$export_dir/IMG 1.jpg"
  lua5.4 "$source/tests/integrations/darktable_run.lua" "$docs/korvane.lua" "$tool" \
    "$export_dir/IMG 1.jpg" "$out" 1.5 deblur
  cmp "$out/IMG 1.jpg" "$work/reference-deblur.jpg"
  keeps_metadata "$out/IMG 1.jpg"
  [ ! -e "$export_dir/IMG 1.jpg" ] || { echo "darktable's export was left behind"; exit 1; }
  # The output exists now: korvane refuses, and the export is kept.
  cp "$photo" "$export_dir/IMG 1.jpg"
  lua5.4 "$source/tests/integrations/darktable_run.lua" "$docs/korvane.lua" "$tool" \
    "$export_dir/IMG 1.jpg" "$out" 1.5 deblur | grep -q "could not sharpen IMG_0001.CR2"
  cmp "$export_dir/IMG 1.jpg" "$photo"
  cmp "$out/IMG 1.jpg" "$work/reference-deblur.jpg"
  echo "darktable: the export target writes the tool's bytes with the metadata"
else
  echo "darktable part skipped: no luac5.4 (Debian's lua5.4)"
fi

album="$work/album \"2024\""
mkdir -p "$album"
cp "$photo" "$album/it's.jpg"
: >"$album/BatchTool-Ab12Cd.digikamtempfile.jpg"
PATH="$(dirname "$tool"):$PATH" INPUT="$album/it's.jpg" \
  OUTPUT="$album/BatchTool-Ab12Cd.digikamtempfile.jpg" /bin/sh -c "$(cat "$docs/digikam-korvane.sh")"
cmp "$album/BatchTool-Ab12Cd.digikamtempfile.jpg" "$work/reference.jpg"
keeps_metadata "$album/BatchTool-Ab12Cd.digikamtempfile.jpg"
echo "digiKam: the user script writes the tool's bytes with the metadata"
