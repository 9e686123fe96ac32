#!/bin/sh
# Checks what the shared library exports: the public classes and functions
# are there, and nothing from the internal namespaces (the codecs'
# translators, the solver's helpers, the thread pool) is. Argument: the
# library file.
set -eu
lib=$1
symbols=$(nm -D --defined-only -C "$lib")

status=0
for wanted in 'WarpManager::GetWarpedImage()' 'RGB8Image::RGB8Image(char const\*)' \
              'BTranslatorRoster::Default()' 'save_bitmap(BBitmap\*, char const\*)' \
              'korvane::Image::Create('; do
  if ! printf '%s\n' "$symbols" | grep -q "$wanted"; then
    echo "missing public symbol: $wanted"
    status=1
  fi
done

# Internal code lives in korvane_* namespaces, anonymous namespaces or
# src/-only classes; template instantiations of the standard library are
# weak and may appear.
leaked=$(printf '%s\n' "$symbols" | grep -E ' [TDBR] ' |
         grep -E 'korvane_[a-z]+::|\(anonymous namespace\)|ThreadPool' || true)
if [ -n "$leaked" ]; then
  echo "internal symbols exported:"
  printf '%s\n' "$leaked"
  status=1
fi
exit $status
