#!/bin/sh
# `make test` after the README's install step: a build folder configured
# with -DKORVANE_BUILD_TESTS=OFF gets its tests back from the Makefile's
# configure, and the Makefile's ctest fails where it finds no test.
# Arguments: the source tree, a scratch folder, the interpreter.
set -eu
source=$1 work=$2 python=${3:-/usr/bin/python3}
rm -rf "$work" && mkdir -p "$work/empty"
cmake -S "$source" -B "$work/build" -G Ninja -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_TOOLS=OFF \
  -DPython_EXECUTABLE="$python" >"$work/configure.log"
# -o deps: nothing is installed from here.
make -s -C "$source" -o deps configure BUILD="$work/build" PYTHON="$python" >>"$work/configure.log"
grep -q '^KORVANE_BUILD_TESTS:BOOL=ON$' "$work/build/CMakeCache.txt" ||
  { echo "make configure left the tests off"; exit 1; }
grep -q '^KORVANE_BUILD_TOOLS:BOOL=ON$' "$work/build/CMakeCache.txt" ||
  { echo "make configure left the tool off"; exit 1; }
(cd "$work/build" && ctest -N --no-tests=error >/dev/null) ||
  { echo "no tests registered after make configure"; exit 1; }
if make -s -C "$source" --eval 'ran-ctest: ; cd $(DIR) && $(CTEST)' ran-ctest \
  DIR="$work/empty" >"$work/ctest.log" 2>&1; then
  echo "the Makefile's ctest passed with no tests:"; cat "$work/ctest.log"; exit 1
fi
echo "make configure turns the tests back on; its ctest fails when none ran"
