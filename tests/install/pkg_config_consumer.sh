#!/bin/sh
# Builds the consumer with the flags pkg-config gives for the installed
# package, and nothing else, and runs it without LD_LIBRARY_PATH (the .pc
# file gives the run path): prefix, work dir, source, sample image, and
# extra compiler flags (empty unless the library was built with sanitizers).
set -eu
prefix=$1 work=$2 source=$3 sample=$4 flags=${5:-}
rm -rf "$work" && mkdir -p "$work"
pc_dir=$(dirname "$(find "$prefix" -name korvane.pc | head -n 1)")
export PKG_CONFIG_PATH="$pc_dir"
c++ -std=c++17 $flags -o "$work/consumer" "$source" $(pkg-config --cflags --libs korvane)
env -u LD_LIBRARY_PATH "$work/consumer" "$sample" "$work/out.png"
