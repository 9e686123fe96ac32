#!/bin/sh
# The installed manual page korvane(1): in share/man/man1, found by `man`
# through MANPATH, rendered without roff warnings, and covering every
# command the installed tool lists with its options.
set -eu
prefix=$1
page="$prefix/share/man/man1/korvane.1"
tool="$prefix/bin/korvane"
test -f "$page" || { echo "no $page"; exit 1; }
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l "$page" 2>&1 >/dev/null || true)
test -z "$warnings" || { echo "roff warnings: $warnings"; exit 1; }
text=$(LC_ALL=C.UTF-8 MANWIDTH=100 MANPATH="$prefix/share/man" man korvane 2>&1)
subcommands=$("$tool" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
test -n "$subcommands" || { echo "korvane --help lists no subcommands"; exit 1; }
for sub in $subcommands; do
  echo "$text" | grep -q "^ *korvane $sub " || { echo "no synopsis of $sub"; exit 1; }
  for opt in $("$tool" "$sub" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    echo "$text" | grep -q -- "$opt" || { echo "$sub: $opt missing from the page"; exit 1; }
  done
done
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES COMMANDS; do
  echo "$text" | grep -q "^$section" || { echo "no section $section"; exit 1; }
done
echo "korvane(1) covers: $subcommands"
