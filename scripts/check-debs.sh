#!/bin/sh
# Installs the packages of `make deb` on this machine, uses what they
# install as a user would, and removes them again, checking that nothing
# of them is left. It changes the system (root or sudo), so it is run by
# hand, never by the test suite:
#
#     make deb && scripts/check-debs.sh
#
# Nothing of korvane may be installed in /usr beforehand.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
packages="korvane libkorvane0 libkorvane-dev python3-korvane korvane-gegl"
leftovers() { find /usr -iname '*korvane*' 2>/dev/null; }

if [ -n "$(leftovers)" ]; then
  echo "korvane files are already in /usr:"; leftovers; exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd dist && $sudo apt-get install -y -q ./korvane*.deb)
failed=0
check() { # description, command...
  what=$1; shift
  if "$@" >"$work/out" 2>&1; then echo "ok: $what"; else
    echo "FAILED: $what"; cat "$work/out"; failed=1; fi
}
check "korvane is /usr/bin/korvane" sh -c 'test "$(command -v korvane)" = /usr/bin/korvane'
check "korvane --version" korvane --version
check "man korvane" sh -c 'MANWIDTH=80 man korvane | grep -q "^NAME"'
check "korvane sharpen" korvane sharpen "$root/samples/chelsea.png" "$work/tool.png" --quiet
check "python3 -c 'import korvane', from dist-packages" env -u PYTHONPATH /usr/bin/python3 -c \
  'import korvane, sys; assert korvane.__file__.startswith("/usr/lib/python3/dist-packages/"), korvane.__file__'
check "korvane.sharpen_file writes the tool's bytes" sh -c \
  "cd '$work' && env -u PYTHONPATH /usr/bin/python3 -c 'import korvane; korvane.sharpen_file(\"$root/samples/chelsea.png\", \"py.png\")' && cmp py.png tool.png"
check "a program built with pkg-config" sh -c \
  "printf '#include <korvane/korvane.h>\nint main() { return korvane::version()[0] == 0; }\n' >'$work/c.cpp' &&
   c++ -std=c++17 '$work/c.cpp' \$(pkg-config --cflags --libs korvane) -o '$work/c' && '$work/c'"
check "CMake finds korvane::korvane" sh -c \
  "mkdir -p '$work/cm' && printf 'cmake_minimum_required(VERSION 3.20)\nproject(c CXX)\nfind_package(korvane CONFIG REQUIRED)\nadd_executable(c ../c.cpp)\ntarget_link_libraries(c korvane::korvane)\n' >'$work/cm/CMakeLists.txt' &&
   cmake -S '$work/cm' -B '$work/cm/b' && cmake --build '$work/cm/b' && '$work/cm/b/c'"
if command -v gegl >/dev/null 2>&1; then
  check "gegl finds korvane:sharpen with no GEGL_PATH" sh -c \
    "env -u GEGL_PATH gegl -i '$root/samples/chelsea.png' -o '$work/gegl.png' -- korvane:sharpen &&
     test \"\$(compare -metric AE '$work/gegl.png' '$work/tool.png' null: 2>&1)\" = 0"
fi

$sudo apt-get remove -y -q $packages
for p in $packages; do
  if dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qv "not-installed"; then
    echo "FAILED: $p is still known to dpkg: $(dpkg-query -W -f='${Status}' "$p")"; failed=1
  fi
done
if [ -n "$(leftovers)" ]; then
  echo "FAILED: left in /usr after apt-get remove:"; leftovers; failed=1
else
  echo "ok: apt-get remove left nothing in /usr"
fi
exit $failed
