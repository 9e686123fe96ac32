#!/bin/sh
# `cmake --install build --prefix ~/.local`, as the README has it, for a
# user whose home is a scratch folder: the tool runs and finds its library
# by its run path, `man` finds the page through PATH, Debian's python3
# imports the package with no PYTHONPATH (from the user's site-packages),
# and a program built with pkg-config runs with no LD_LIBRARY_PATH.
# Arguments: build dir, scratch dir, consumer source, sample image, the
# interpreter (empty without the Python package), extra compiler flags.
set -eu
build=$1 work=$2 source=$3 sample=$4 python=${5:-} flags=${6:-}
here=$(dirname "$0")
rm -rf "$work" && mkdir -p "$work/home"
HOME=$(cd "$work/home" && pwd)
export HOME
unset LD_LIBRARY_PATH PYTHONPATH MANPATH PKG_CONFIG_PATH
cmake --install "$build" --prefix "$HOME/.local" >"$work/install.log"
prefix=$HOME/.local

if [ -x "$prefix/bin/korvane" ]; then
  "$prefix/bin/korvane" sharpen "$sample" "$work/tool.png" --quiet
  page=$(PATH="$prefix/bin:$PATH" man -w korvane)
  case $page in "$prefix"/*) ;; *) echo "man finds $page, not the page in $prefix"; exit 1 ;; esac
fi
if [ -n "$python" ]; then
  (cd "$work" && "$python" -c "
import sys, korvane, numpy
assert korvane.__file__.startswith(sys.argv[1]), korvane.__file__
assert korvane.edges(numpy.zeros((4, 4, 3), numpy.uint8)).shape == (4, 4)
print('import korvane:', korvane.__file__)" "$prefix/")
fi
sh "$here/pkg_config_consumer.sh" "$prefix" "$work/pc" "$source" "$sample" "$flags"
echo "the ~/.local install works without LD_LIBRARY_PATH, PYTHONPATH or MANPATH"
