#!/bin/sh
# No file that .gitignore calls generated (byte code, build output, ...) is
# committed. Argument: the source tree; skipped outside a git checkout.
set -eu
source=$1
if ! command -v git >/dev/null 2>&1 || ! git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  echo "skipped: $source is not a git checkout"
  exit 77
fi
tracked=$(git -C "$source" ls-files --cached --ignored --exclude-standard)
if [ -n "$tracked" ]; then
  echo "committed, though .gitignore says they are generated:"; echo "$tracked"; exit 1
fi
echo "no generated file is committed"
