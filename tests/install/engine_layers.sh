#!/bin/sh
# The fast path (src/engine) stands beside the reference pipeline, not on
# it: it includes nothing of filters/ or manager/; what both need lives in
# numeric/. Argument: the source tree.
set -eu
source=$1
found=$(grep -nE '#include +[<"](korvane/)?(filters|manager)/' \
  "$source"/src/engine/*.cpp "$source"/src/engine/*.h || true)
if [ -n "$found" ]; then
  echo "src/engine includes from filters/ or manager/:"; echo "$found"; exit 1
fi
echo "src/engine includes nothing of filters/ or manager/"
