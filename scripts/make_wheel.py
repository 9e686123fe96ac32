#!/usr/bin/python3
"""Builds a self-contained wheel of the korvane Python package.

From an installed tree (`cmake --install BUILD --prefix STAGE` of a build
configured with -DKORVANE_PYTHON_SITE_DIR=python), it copies the package,
and every shared library the compiled module needs that a pip user's
system cannot be counted on to have, into the package's `_libs` folder,
as auditwheel does: each library renamed with a hash of its contents (so
that another copy with the same SONAME already loaded in the process is
never taken for it), its NEEDED entries renamed alike, and its run path set
to `$ORIGIN`, so that the module loads with no LD_LIBRARY_PATH. glibc's
libraries, libstdc++ and libgcc_s stay external: every Linux system has
them. Debian's copyright file of each bundled library goes into
`_libs/licenses`.

The wheel itself is made by python3-build and setuptools (python3-wheel)
without network access, run paths are set with patchelf.

    scripts/make_wheel.py --prefix STAGE --out dist
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

# Kept external: what every glibc system has, and the C++ runtime the
# system's compiler links against (as the manylinux policies allow).
SYSTEM_LIBRARIES = re.compile(
    r"^(linux-vdso|ld-linux[-\w]*|libc|libm|libmvec|libpthread|libdl|librt|libutil|libresolv"
    r"|libnsl|libcrypt|libstdc\+\+|libgcc_s)\.so[.\d]*$"
)


def run(*args, **kwargs):
    return subprocess.run(args, check=True, text=True, capture_output=True, **kwargs).stdout


def needed(path):
    return run("patchelf", "--print-needed", str(path)).split()


def resolved_libraries(module):
    """SONAME -> path of every library the module loads, transitively."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    out = run("ldd", str(module), env=env)
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (\S+) \(0x[0-9a-f]+\)", line)
        if m:
            found[m.group(1)] = Path(m.group(2))
        elif "not found" in line:
            sys.exit(f"make_wheel: {module.name} needs {line.split()[0]}, which is not found")
    return found


def hashed_name(soname, path):
    digest = hashlib.sha256(path.read_bytes()).hexdigest()[:8]
    stem, dot, rest = soname.partition(".so")
    return f"{stem}-{digest}{dot}{rest}"


def copyright_file(path):
    """Debian's copyright file of the package that ships the library."""
    try:
        owner = run("dpkg-query", "-S", str(path.resolve())).split(":")[0]
    except (subprocess.CalledProcessError, FileNotFoundError):
        return None, None
    doc = Path("/usr/share/doc") / owner / "copyright"
    return owner, (doc if doc.is_file() else None)


def version_of(prefix):
    for pc in prefix.glob("lib*/**/pkgconfig/korvane.pc"):
        for line in pc.read_text().splitlines():
            if line.startswith("Version:"):
                return line.split(":", 1)[1].strip()
    sys.exit(f"make_wheel: no korvane.pc under {prefix}")


def bundle(installed, package):
    """Copies the libraries the installed package's module loads into the
    copy's _libs folder and points the copy's ELF files at them."""
    modules = sorted(installed.glob("_korvane*.so"))
    if len(modules) != 1:
        sys.exit(f"make_wheel: expected one compiled module in {installed}, found {modules}")
    module = package / modules[0].name
    run("strip", "--strip-unneeded", str(module))
    libs = package / "_libs"
    libs.mkdir()
    renamed = {}
    copies = []
    for soname, path in sorted(resolved_libraries(modules[0]).items()):
        if SYSTEM_LIBRARIES.match(soname):
            continue
        new = hashed_name(soname, path)
        renamed[soname] = new
        target = libs / new
        shutil.copyfile(path, target)
        target.chmod(0o755)
        # Debian's libraries come stripped; korvane's own may carry debug
        # information (RelWithDebInfo).
        run("strip", "--strip-unneeded", str(target))
        copies.append((target, path))
    if not any(k.startswith("libkorvane.so") for k in renamed):
        sys.exit("make_wheel: the module does not load libkorvane")

    licenses = libs / "licenses"
    licenses.mkdir()
    for _, source in copies:
        owner, doc = copyright_file(source)
        if doc is not None:
            shutil.copyfile(doc, licenses / f"{owner}.copyright")

    # One patchelf call for each change: patchelf 0.14 loses the NEEDED
    # renames when the run path is set in the same call (the version
    # references are renamed, the entries are not, and ld.so aborts).
    for elf, runpath in [(module, "$ORIGIN/_libs")] + [(t, "$ORIGIN") for t, _ in copies]:
        replace = []
        for old in needed(elf):
            if old in renamed:
                replace += ["--replace-needed", old, renamed[old]]
        if replace:
            run("patchelf", *replace, str(elf))
        if elf != module:
            soname = run("patchelf", "--print-soname", str(elf)).strip()
            if soname in renamed:
                run("patchelf", "--set-soname", renamed[soname], str(elf))
        run("patchelf", "--set-rpath", runpath, str(elf))
        missing = [n for n in needed(elf) if n in renamed]
        if missing:
            sys.exit(f"make_wheel: {elf.name} still needs {missing} after patchelf")
    return renamed


def build_wheel(prefix, python_dir, out):
    version = version_of(prefix)
    source = prefix / python_dir / "korvane"
    if not (source / "__init__.py").is_file():
        sys.exit(f"make_wheel: no korvane package in {source}")
    with tempfile.TemporaryDirectory(prefix="korvane-wheel-") as tmp:
        project = Path(tmp)
        package = project / "korvane"
        shutil.copytree(source, package, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
        renamed = bundle(source, package)
        root = Path(__file__).resolve().parent.parent
        shutil.copyfile(root / "LICENSE", project / "LICENSE")
        (project / "pyproject.toml").write_text(
            textwrap.dedent(
                f"""\
                [build-system]
                requires = ["setuptools", "wheel"]
                build-backend = "setuptools.build_meta"

                [project]
                name = "korvane"
                version = "{version}"
                description = "Sharpens photographs by moving pixels towards their edges"
                requires-python = "=={sys.version_info.major}.{sys.version_info.minor}.*"
                license = {{text = "MIT (bundled libraries: see korvane/_libs/licenses)"}}
                dependencies = ["numpy"]

                [project.optional-dependencies]
                dask = ["distributed"]

                [tool.setuptools]
                include-package-data = false

                [tool.setuptools.packages.find]
                include = ["korvane", "korvane.*"]

                [tool.setuptools.package-data]
                korvane = ["*.so", "*.pyi", "py.typed", "_libs/*.so*", "_libs/licenses/*"]
                """
            )
        )
        # A wheel with a compiled module: tagged for this interpreter and
        # platform (cpXY-cpXY-linux_x86_64), not as pure Python.
        (project / "setup.py").write_text(
            textwrap.dedent(
                """\
                from setuptools import setup
                from setuptools.dist import Distribution


                class BinaryDistribution(Distribution):
                    def has_ext_modules(self):
                        return True


                setup(distclass=BinaryDistribution)
                """
            )
        )
        out.mkdir(parents=True, exist_ok=True)
        result = subprocess.run(
            [sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir", str(out),
             str(project)],
            text=True, capture_output=True,
        )
        if result.returncode != 0:
            sys.stderr.write(result.stdout + result.stderr)
            sys.exit("make_wheel: python3 -m build failed")
        wheel = max(out.glob(f"korvane-{version}-*.whl"), key=lambda p: p.stat().st_mtime)
        return wheel, renamed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prefix", type=Path, required=True, help="the installed tree")
    parser.add_argument("--python-dir", default="python",
                        help="the package's folder under the prefix (KORVANE_PYTHON_SITE_DIR)")
    parser.add_argument("--out", type=Path, default=Path("dist"), help="where the wheel goes")
    args = parser.parse_args()
    for tool in ("patchelf", "ldd", "strip", "dpkg-query"):
        if shutil.which(tool) is None:
            sys.exit(f"make_wheel: {tool} is missing (scripts/install-deps.sh installs it)")
    wheel, renamed = build_wheel(args.prefix.resolve(), args.python_dir, args.out.resolve())
    print(f"{wheel} ({wheel.stat().st_size / 2**20:.1f} MiB, {len(renamed)} libraries bundled)")


if __name__ == "__main__":
    main()
