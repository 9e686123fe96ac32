"""Prints where, under an install prefix, this interpreter finds packages.

Used at install time (`cmake --install build --prefix P`): of the
interpreter's own package folders, and the user's when the user scheme is
on (~/.local/lib/pythonX.Y/site-packages), the first that lies in
P/lib/<name>/<name> is printed relative to P: /usr/local gives
lib/pythonX.Y/dist-packages and /usr gives lib/python3/dist-packages for
Debian's python3, ~/.local the user's site-packages. For any other prefix
the fallback (the second argument) is printed, with exit status 1.
"""

import os
import site
import sys


def main():
    prefix, fallback = os.path.realpath(sys.argv[1]), sys.argv[2]
    folders = list(site.getsitepackages())
    if site.ENABLE_USER_SITE:
        folders.append(site.getusersitepackages())
    for folder in folders:
        rel = os.path.relpath(os.path.realpath(folder), prefix)
        parts = rel.split(os.sep)
        # Three levels under lib, as the module's run path to LIBDIR assumes.
        if len(parts) == 3 and parts[0] == "lib":
            print(rel)
            return 0
    print(fallback)
    return 1


if __name__ == "__main__":
    sys.exit(main())
