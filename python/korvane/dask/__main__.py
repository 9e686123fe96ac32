"""python3 -m korvane.dask INPUT... -o DIR [--scheduler ADDRESS] [options]

Sharpens image files (and directories of them, walked recursively) into DIR
over a Dask cluster: the scheduler at ADDRESS, or a local one. Exit status
0 when every file was written, 1 when some failed (each is named on
standard error with the reason), 2 for a usage error.
"""

import argparse
import logging
import sys
import time

from . import sharpen_files


def parse(argv):
    p = argparse.ArgumentParser(
        prog="python3 -m korvane.dask",
        description="Sharpen image files over a Dask cluster, keeping relative paths.",
        epilog="Exit status: 0 every file was written, 1 some failed (named on standard "
        "error), 2 usage error.")
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="image files or directories")
    p.add_argument("-o", "--output", required=True, metavar="DIR", help="output directory")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="Dask scheduler, e.g. tcp://host:8786 (default: a local cluster)")
    p.add_argument("-j", "--jobs", type=int, metavar="N",
                   help="files at once on the local cluster (default: all cores)")
    p.add_argument("--lambda", dest="lambda_", metavar="F", type=float, default=10.0, help="edge strength factor (10)")
    p.add_argument("--mu", type=float, default=0.01, help="weight holding pixels in place (0.01)")
    p.add_argument("--radius", type=int, default=2, help="edge filter radius in pixels (2)")
    p.add_argument("--nms", action="store_true", help="thin edges by non-maximal suppression")
    p.add_argument("--amount", type=float, default=1.0, help="strength, 0 to 4 (1)")
    p.add_argument("--deblur", metavar="auto|off|SIGMA",
                   help="the restoration after the warp, as the tool's --deblur: auto, off, or the "
                        "sigma in pixels of a Gaussian blur to undo")
    p.add_argument("--exact", action="store_true",
                   help="WarpManager's result byte for byte (no restoration, bilinear warp)")
    p.add_argument("--scale", type=float, default=1.0, help="size of the result (1)")
    p.add_argument("--size", metavar="WxH",
                   help="fit the result inside a W x H box (or W x W), sharpened for that size")
    p.add_argument("--threads", type=int, default=0,
                   help="threads per file (default: a worker's cores shared among its tasks)")
    p.add_argument("--format", default="", help="output format (default: from the input)")
    p.add_argument("--quality", type=int, default=-1, help="JPEG and WebP quality, 0 to 100")
    p.add_argument("--compression", type=int, default=-1, help="PNG and TIFF effort, 0 to 9")
    p.add_argument("--lossless", action="store_true", help="lossless WebP and JPEG XL")
    p.add_argument("--strip", action="store_true", help="write no metadata")
    p.add_argument("--auto-orient", action="store_true", help="turn pixels upright by the orientation tag")
    p.add_argument("--overwrite", action="store_true", help="replace existing outputs")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    return p, p.parse_args(argv)


def shown(path):
    """A path as messages print it, control characters escaped as the
    korvane tool escapes them, so every file keeps its one line."""
    out = []
    for c in str(path):
        if c == "\\":
            out.append("\\\\")
        elif c in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[c])
        elif ord(c) < 0x20 or ord(c) == 0x7f:
            out.append(f"\\x{ord(c):02x}")
        else:
            out.append(c)
    return "".join(out)


class Progress:
    """A bar on a terminal, otherwise one line per file; failures always."""

    def __init__(self, quiet):
        self.quiet = quiet
        self.tty = sys.stderr.isatty()
        self.done = self.failed = 0
        self.total = None
        self.start = time.perf_counter()

    def __call__(self, r):
        self.done += 1
        if not r.ok:
            self.failed += 1
            self.clear()
            print(f"korvane: {shown(r.input)}: {shown(r.error)}", file=sys.stderr)
        elif not self.quiet and not self.tty:
            print(f"{shown(r.input)} -> {shown(r.output)} ({r.seconds:.2f} s)", file=sys.stderr)
        self.draw()

    def skipped(self, path, reason):
        if not self.quiet:
            self.clear()
            print(f"korvane: {shown(path)}: skipped: {shown(reason)}", file=sys.stderr)
            self.draw()

    def clear(self):
        if self.tty and not self.quiet:
            sys.stderr.write("\r\033[K")

    def draw(self):
        if not self.tty or self.quiet:
            return
        width = 30
        total = self.total or max(self.done, 1)
        filled = int(width * self.done / total) if self.total else 0
        bar = "#" * filled + "-" * (width - filled)
        sys.stderr.write(f"\r[{bar}] {self.done}/{self.total or '?'} files, "
                         f"{self.failed} failed, {time.perf_counter() - self.start:.0f} s")
        sys.stderr.flush()


def deblur(parser, text):
    if text is None or text in ("auto", "off"):
        return text
    try:
        return float(text)
    except ValueError:
        parser.error(f"--deblur must be auto, off or a blur sigma, not {text!r}")


def box(parser, text):
    """--size WxH (or W) as sharpen_file takes it; None when not given."""
    if text is None:
        return None
    parts = text.lower().split("x")
    if len(parts) not in (1, 2) or not all(p.isdigit() for p in parts):
        parser.error(f"--size {text}: expected WxH or W, whole numbers")
    return (int(parts[0]), int(parts[-1]))


def main(argv=None):
    parser, args = parse(argv)
    try:
        import distributed  # noqa: F401
    except ImportError:
        print("korvane: korvane.dask needs Dask's distributed package (Debian: python3-distributed)",
              file=sys.stderr)
        return 2
    # A client closing on a loaded machine may leave an internal timeout
    # unretrieved, which asyncio would print; it says nothing about the files.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    options = dict(lambda_=args.lambda_, mu=args.mu, radius=args.radius, nms=args.nms,
                   amount=args.amount, scale=args.scale, size=box(parser, args.size),
                   deblur=deblur(parser, args.deblur), exact=args.exact, threads=args.threads,
                   format=args.format, quality=args.quality, compression=args.compression,
                   lossless=args.lossless, strip=args.strip, auto_orient=args.auto_orient,
                   overwrite=args.overwrite)
    from . import plan

    try:
        pairs, errors = plan(args.inputs, args.output, format=args.format or None)  # for the count
    except ValueError as e:
        parser.error(str(e))
    progress = Progress(args.quiet)
    progress.total = len(pairs) + len(errors)

    client = None
    try:
        if args.scheduler:
            from distributed import Client

            try:
                client = Client(args.scheduler, timeout="30s")
            except OSError as e:
                print(f"korvane: cannot reach the scheduler at {args.scheduler}: {e}", file=sys.stderr)
                return 1
        try:
            results = sharpen_files(args.inputs, args.output, client=client, jobs=args.jobs,
                                    on_result=progress, on_skip=progress.skipped, **options)
        except (TypeError, ValueError) as e:
            parser.error(str(e))
    except KeyboardInterrupt:
        progress.clear()
        print("korvane: interrupted", file=sys.stderr)
        return 130
    finally:
        if client is not None:
            client.close()
    progress.clear()
    failed = [r for r in results if not r.ok]
    if not args.quiet:
        print(f"{len(results) - len(failed)} of {len(results)} files written to {args.output}"
              + (f"; {len(failed)} failed:" if failed else ""), file=sys.stderr)
        for r in failed:
            print(f"  {shown(r.input)}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
