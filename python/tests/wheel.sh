#!/bin/sh
# The wheel of scripts/make_wheel.py (what `make wheel` runs), made from the
# scratch prefix: installed by pip, offline, into a fresh venv that sees
# Debian's numpy, and used from there with no LD_LIBRARY_PATH or
# PYTHONPATH. Arguments: prefix, the package's folder under it, the tool,
# the samples folder, a scratch folder, the source tree.
set -eu
prefix=$1 pydir=$2 tool=$3 samples=$4 work=$5 root=$6
python=/usr/bin/python3
if ! command -v patchelf >/dev/null 2>&1 ||
  ! $python -c "import build, wheel, setuptools, ensurepip" 2>/dev/null; then
  echo "skipped: patchelf, python3-build, python3-wheel or python3-venv is missing"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work"
$python "$root/scripts/make_wheel.py" --prefix "$prefix" --python-dir "$pydir" --out "$work/dist"
wheel=$(ls "$work"/dist/korvane-*.whl)
$python -m venv --system-site-packages "$work/venv"
PIP_DISABLE_PIP_VERSION_CHECK=1 "$work/venv/bin/pip" install --no-index --no-cache-dir -q "$wheel"
cd "$work"
env -u PYTHONPATH -u LD_LIBRARY_PATH "$work/venv/bin/python" - "$tool" "$samples" <<'PY'
import re, subprocess, sys
from pathlib import Path

import korvane

tool, samples = sys.argv[1], Path(sys.argv[2])
package = Path(korvane.__file__).parent
assert package.is_relative_to(Path(sys.prefix)), (package, sys.prefix)

# What the module loads: the wheel's own libraries, and only glibc,
# libstdc++ and libgcc_s from the system.
module = next(package.glob("_korvane*.so"))
system = re.compile(r"^(linux-vdso|ld-linux|libc|libm|libstdc\+\+|libgcc_s)[.-]")
for line in subprocess.run(["ldd", module], check=True, capture_output=True,
                           text=True).stdout.splitlines():
    name = line.split()[0]
    path = line.split("=>")[1].split()[0] if "=>" in line else name
    assert "not found" not in line, line
    assert system.match(Path(name).name) or Path(path).is_relative_to(package / "_libs"), line

# The tool's bytes, through every writer the wheel bundles a codec for.
for src, dst in [("chelsea.png", "a.png"), ("rocket.jpg", "b.jpg"), ("coffee.png", "c.webp"),
                 ("camera.png", "d.tif"), ("chelsea.png", "e.jxl")]:
    korvane.sharpen_file(samples / src, dst)
    subprocess.run([tool, "sharpen", samples / src, "tool-" + dst, "-q"], check=True)
    assert Path(dst).read_bytes() == Path("tool-" + dst).read_bytes(), dst
# HEIF and AVIF through libheif's encoders and decoders.
image = korvane.read(samples / "chelsea.png")
for ext in ("heic", "avif"):
    korvane.write("f." + ext, korvane.sharpen(image))
    assert korvane.read("f." + ext).shape == image.shape, ext
print(f"{Path(sys.argv[0]).name}: {module.name} from {package}, the tool's bytes")
PY
echo "$(basename "$wheel"): installed offline and used from a fresh venv"
