#!/bin/sh
# Rebuilds the tagged photographs the metadata tests read: a crop of
# samples/coffee.png in JPEG, PNG, TIFF and WebP, each with camera EXIF,
# orientation 6, 300 dpi, an XMP creator and title, IPTC keywords (where the
# format holds them) and an RGB profile with Adobe RGB (1998) primaries made
# with Little CMS. Needs ImageMagick, exiftool and liblcms2-dev.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/icc.c" <<'C'
#include <lcms2.h>
int main(int argc, char** argv) {
  cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(0, 563.0 / 256.0);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsMLU* text = cmsMLUalloc(0, 1);
  cmsMLUsetASCII(text, "en", "US", "korvane test RGB (Adobe RGB primaries)");
  cmsWriteTag(p, cmsSigProfileDescriptionTag, text);
  return cmsSaveProfileToFile(p, argv[1]) ? 0 : 1;
}
C
cc -o "$work/icc" "$work/icc.c" -llcms2
"$work/icc" "$here/wide_rgb.icc"

/usr/bin/convert "$here/../../samples/coffee.png" -crop 96x64+190+110 +repage "$work/crop.png"
for ext in jpg png tif webp; do
  /usr/bin/convert "$work/crop.png" -strip "$work/plain.$ext"
  exiftool -q -overwrite_original \
    -ICC_Profile'<='"$here/wide_rgb.icc" \
    -EXIF:Make=Nikon -EXIF:Model='D750 test' -EXIF:LensModel='50mm f/1.8' \
    -EXIF:ExposureTime=1/250 -EXIF:FNumber=5.6 -EXIF:ISO=400 \
    -EXIF:DateTimeOriginal='2024:05:17 10:42:13' -EXIF:Artist='A. Photographer' \
    -EXIF:GPSLatitude=48.8584 -EXIF:GPSLatitudeRef=N -EXIF:GPSLongitude=2.2945 \
    -EXIF:GPSLongitudeRef=E -EXIF:Orientation#=6 \
    -EXIF:XResolution=300 -EXIF:YResolution=300 -EXIF:ResolutionUnit=inches \
    -EXIF:ExifImageWidth=96 -EXIF:ExifImageHeight=64 -XMP-tiff:Orientation#=6 \
    -XMP-dc:Creator='Jane Doe' -XMP-dc:Title='Cup and spoon' -XMP-xmp:Rating=4 \
    "$work/plain.$ext"
  case $ext in
    jpg|tif) exiftool -q -overwrite_original -IPTC:Keywords=coffee -IPTC:By-line='Jane Doe' \
               "$work/plain.$ext" ;;
  esac
  cp "$work/plain.$ext" "$here/tagged.$ext"
done

# A CMYK JPEG with a profile whose header says CMYK (the RGB profile above
# relabelled: enough to tell whether a reader carries it onto RGB).
python3 - "$here/wide_rgb.icc" "$work/cmyk.icc" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[16:20] = b'CMYK'
open(sys.argv[2], 'wb').write(data)
PY
/usr/bin/convert "$work/crop.png" -resize 48x32 -colorspace CMYK -strip "$work/cmyk.jpg"
exiftool -q -overwrite_original -ICC_Profile'<='"$work/cmyk.icc" -EXIF:Make=Nikon "$work/cmyk.jpg"
cp "$work/cmyk.jpg" "$here/cmyk.jpg"
