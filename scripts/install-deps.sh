#!/bin/sh
# Installs the Debian packages that building, testing and running korvane need.
# Packages already present are skipped, so a second run does nothing.
set -eu

packages="
  build-essential cmake ninja-build pkg-config git
  zlib1g-dev libpng-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  attr imagemagick
  libexiv2-dev libheif-dev libjxl-dev libgif-dev libdeflate-dev
  python3-dev pybind11-dev python3-numpy python3-pytest python3-distributed python3-dask
  clang libclang-rt-14-dev
  libgegl-dev gegl
  patchelf python3-build python3-wheel python3-setuptools python3-venv dpkg-dev lintian
  lua5.4
  libimage-exiftool-perl libheif-examples libjxl-tools webp
  libvips-tools graphicsmagick gmic hyperfine python3-matplotlib python3-pil python3-scipy
  rawtherapee time
"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "installing:$missing"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
