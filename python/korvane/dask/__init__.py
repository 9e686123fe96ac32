"""Sharpening batches of image files over a Dask cluster.

    from distributed import Client
    import korvane.dask

    with Client("tcp://scheduler:8786") as client:
        results = korvane.dask.sharpen_files(["photos/"], "sharp/", client=client, lambda_=20)
    failed = [r for r in results if r.error]

Each task reads one file, sharpens it and writes it through the library, so
an output appears complete or not at all. Directories are walked
recursively for files with the extension of a format the library reads,
and their relative paths are kept under the output directory, as the
korvane tool does. A file that fails is reported in its result and never
stops the others; the files of a worker that dies are given to another by
the scheduler (up to its distributed.scheduler.allowed-failures).

Workers need the korvane package importable, like the client.
"""

import dataclasses
import difflib
import errno
import os
import stat
import time
import uuid

import korvane

__all__ = ["FileResult", "plan", "sharpen_files"]

# Keyword settings sharpen_file takes, by the name of the tool's option.
_OPTIONS = ("lambda_", "mu", "radius", "nms", "scale", "size", "amount", "deblur", "exact", "threads",
            "format", "quality",
            "compression", "lossless", "strip", "auto_orient", "overwrite", "max_pixels")


@dataclasses.dataclass
class FileResult:
    """What became of one input: its output path, the seconds the task took
    on its worker, and the reason it failed (None when it did not)."""

    input: str
    output: str
    seconds: float = 0.0
    error: str | None = None

    @property
    def ok(self):
        return self.error is None


def _extensions():
    """The extensions a walk takes: those of every format the library
    reads, the list the korvane tool walks by as well."""
    exts = set()
    for f in korvane.formats():
        if f.can_read:
            exts.update("." + e for e in f.extensions)
    return exts


def _writable_extension(fmt):
    for f in korvane.formats():
        if f.can_write and (fmt.lower() == f.name.lower() or fmt.lower() in f.extensions):
            return "." + f.extensions[0]
    raise ValueError(f"format: {fmt} is not a format korvane writes")


def _file_id(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def _inside(path, root):
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def _is_image(path):
    """Whether the file holds an image the library reads, told from its
    header alone (a limit of one pixel stops the decoder there)."""
    try:
        with open(path, "rb") as f:
            korvane.decode(f.read(1 << 16), max_pixels=1)
    except ValueError as e:
        return "pixel limit" in str(e)
    except OSError:
        return False
    return True


def _walk(directory, exts, output_id, on_skip):
    """The images of a directory tree, as the korvane tool walks it: by
    extension, in name order, directory links not followed, a file link
    only to a file inside the tree, the output directory never entered.
    What might have been meant as an image and is passed over goes to
    on_skip(path, reason)."""
    root = os.path.realpath(directory)
    found = []

    def skip(path, reason):
        if on_skip:
            on_skip(path, reason)

    def unreadable(e):
        if os.path.realpath(e.filename) == root:
            raise e  # the directory named itself: an error, not a skip
        skip(e.filename, f"cannot be read: {e.strerror}")

    for top, dirs, files in os.walk(directory, onerror=unreadable):
        kept = []
        for name in sorted(dirs):
            path = os.path.join(top, name)
            if os.path.islink(path):
                skip(path, "a link to a directory (links to directories are not followed)")
            elif output_id is None or _file_id(path) != output_id:
                kept.append(name)
        dirs[:] = kept
        for name in sorted(files):
            path = os.path.join(top, name)
            image = os.path.splitext(name)[1].lower() in exts
            if os.path.islink(path):
                try:
                    target = os.path.realpath(path, strict=True)
                except OSError as e:
                    skip(path, "a link that loops" if e.errno == errno.ELOOP else "a link to nothing")
                    continue
                if not _inside(target, root):
                    skip(path, f"a link to a file outside {directory}")
                    continue
            try:
                regular = stat.S_ISREG(os.stat(path).st_mode)
            except OSError as e:
                skip(path, e.strerror or str(e))
                continue
            if not regular:
                if image:
                    skip(path, "not a regular file")
            elif image:
                found.append(path)
            elif not os.path.splitext(name)[1]:
                # An image without an image file name is not guessed at, but said.
                if _is_image(path):
                    skip(path, "an image without an image file extension")
    return sorted(found)


def plan(inputs, output_dir, *, format=None, on_skip=None):
    """The (input, output) pairs a batch writes, and FileResults for the
    inputs that cannot be written (a directory without images, two inputs
    for one output, an output that is one of the inputs). Outputs keep the
    input's name; format= sets their extension, and inputs of a format the
    library cannot write (GIF) get ".png".

    inputs:  paths of files or directories (str or os.PathLike), walked as
             the korvane tool walks them (see _walk).
    on_skip: called with (path, reason) for what a walk passes over.
    """
    jobs, errors = _plan(inputs, output_dir, format, on_skip)
    return [(src, dst) for src, dst, _ in jobs], errors


def _plan(inputs, output_dir, format, on_skip):
    """plan(), each job with the directory walked to find it (None for an
    input named itself): (src, dst, walked)."""
    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    inputs = [os.fsdecode(p) for p in inputs]
    output_dir = os.fsdecode(output_dir)
    forced = _writable_extension(format) if format else None
    exts = _extensions()
    writable = {"." + e for f in korvane.formats() if f.can_write for e in f.extensions}
    read_only = exts - writable
    jobs, errors, taken = [], [], set()
    output_id = _file_id(output_dir)

    def add(src, relative, walked=None):
        dst = os.path.join(output_dir, relative)
        if forced:
            dst = os.path.splitext(dst)[0] + forced
        elif os.path.splitext(dst)[1].lower() in read_only:
            # A format the library reads but cannot write (GIF) becomes PNG,
            # which keeps grey, alpha and 16 bits.
            dst = os.path.splitext(dst)[0] + ".png"
        key = os.path.normpath(dst)
        if key in taken:
            errors.append(FileResult(src, dst, error=f"another input is also written to {dst}"))
            return
        taken.add(key)
        jobs.append((src, dst, walked))

    for src in inputs:
        if os.path.isdir(src):
            try:
                found = _walk(src, exts, None if _file_id(src) == output_id else output_id,
                              on_skip)
            except OSError as e:
                errors.append(FileResult(src, output_dir, error=e.strerror or str(e)))
                continue
            if not found:
                errors.append(FileResult(src, output_dir, error="no images in a supported format"))
            for path in found:
                add(path, os.path.relpath(path, src), src)
        else:
            add(src, os.path.basename(src))

    # An input is never replaced because the output directory holds it.
    ids = set()
    for src, _, _ in jobs:
        try:
            st = os.stat(src)
            ids.add((st.st_dev, st.st_ino))
        except OSError:
            pass
    kept = []
    for src, dst, walked in jobs:
        try:
            st = os.stat(dst)
            if (st.st_dev, st.st_ino) in ids:
                errors.append(FileResult(src, dst, error=f"{dst} is an input; it is not replaced"))
                continue
        except OSError:
            pass
        kept.append((src, dst, walked))
    return kept, errors


def _threads_per_task(requested):
    """Cores for one file: what was asked, else this worker's share."""
    if requested:
        return requested
    try:
        from distributed import get_worker

        slots = get_worker().state.nthreads
    except (ImportError, ValueError, AttributeError):
        slots = 1
    return max(1, korvane.available_threads() // max(1, slots))


def _own_name(dst, token):
    """Where the task of batch `token` writes dst first: a hidden name
    beside it, with its extension (which chooses the format)."""
    parent, name = os.path.split(dst)
    stem, ext = os.path.splitext(name)
    return os.path.join(parent, f".{stem}.korvane-{token}{ext}")


def _same_file(a, b):
    ids = _file_id(a), _file_id(b)
    return ids[0] is not None and ids[0] == ids[1]


def _open_beneath(path, walked):
    """A descriptor of the file at path, opened inside the directory
    walked: the path resolved now must lie within it, and each step is
    then taken without following a link, so that a file swapped for a link
    out of the tree after the walk is not opened."""
    root = os.path.realpath(walked)
    relative = os.path.relpath(os.path.realpath(path), root)
    if relative == os.pardir or relative.startswith(os.pardir + os.sep):
        raise PermissionError(errno.EXDEV, f"now leads out of {walked}; not read")
    *parents, name = relative.split(os.sep)
    fd = os.open(root, os.O_PATH | os.O_DIRECTORY)
    try:
        for part in parents:
            step = os.open(part, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = step
        try:
            file = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=fd)
        except OSError as e:
            if e.errno == errno.ELOOP:
                raise PermissionError(errno.EXDEV, f"now leads out of {walked}; not read")
            raise
    finally:
        os.close(fd)
    if not stat.S_ISREG(os.fstat(file).st_mode):
        os.close(file)
        raise PermissionError(errno.EINVAL, "no longer a regular file; not read")
    return file


def sharpen_one(src, dst, options, token, walked=None):
    """One task: src sharpened into dst. Returns (seconds, error).

    The scheduler runs a task again when its worker dies, also after the
    task wrote its output: the task writes under a name of its own
    (_own_name) and links that into place without replacing anything. The
    name stays until the client has the result, so a task run again that
    finds dst to be that same file knows it for its own and is done.
    Whether dst existed before the batch is the client's check, not the
    task's. A file found by walking a directory (`walked`) is read only
    from inside it (_open_beneath)."""
    start = time.perf_counter()
    fd = None
    try:
        options = dict(options)
        overwrite = options.pop("overwrite", False)
        options["threads"] = _threads_per_task(options.get("threads", 0))
        own = _own_name(dst, token)
        if not overwrite and _same_file(own, dst):
            return time.perf_counter() - start, None
        if walked is not None:
            fd = _open_beneath(src, walked)
        parent = os.path.dirname(dst)
        if parent:
            os.makedirs(parent, exist_ok=True)
        source = src if fd is None else f"/proc/self/fd/{fd}"
        try:
            korvane.sharpen_file(source, own, overwrite=True, **options)
        except Exception as e:
            return time.perf_counter() - start, _reason(e, source).replace(source, src)
        if overwrite:
            os.replace(own, dst)
            return time.perf_counter() - start, None
        try:
            os.link(own, dst)  # fails where anything has appeared at dst meanwhile
        except FileExistsError:
            os.unlink(own)
            return time.perf_counter() - start, f"{dst} exists (overwrite=True replaces it)"
        except OSError:
            # No hard links on this file system: moved into place, checked
            # just before (a task run again after this cannot tell its own
            # output there).
            if os.path.lexists(dst):
                os.unlink(own)
                return time.perf_counter() - start, f"{dst} exists (overwrite=True replaces it)"
            os.replace(own, dst)
        return time.perf_counter() - start, None
    except Exception as e:  # reported per file; the batch goes on
        return time.perf_counter() - start, _reason(e, src)
    finally:
        if fd is not None:
            os.close(fd)


def _remove_own(dst, token):
    try:
        os.unlink(_own_name(dst, token))
    except OSError:
        pass


def _reason(e, src):
    """The message without the input's name, which the result holds."""
    if isinstance(e, OSError) and e.strerror:
        if e.filename and os.fsdecode(e.filename) != src:
            return f"{e.strerror}: {os.fsdecode(e.filename)}"
        return e.strerror
    text = str(e) or type(e).__name__
    return text[len(src) + 2:] if text.startswith(src + ": ") else text


def sharpen_files(inputs, output_dir, *, client=None, jobs=None, on_result=None, on_skip=None,
                  **options):
    """Sharpen image files into output_dir over a Dask cluster.

    inputs:     files or directories (walked recursively, relative paths kept).
    output_dir: created when missing.
    client:     a distributed.Client; None runs a local cluster on this
                machine for the call (jobs files at once, default all cores).
    on_result:  called with each FileResult as it completes (progress).
    on_skip:    called with (path, reason) for each file a walk passes over
                (a link out of the tree, an image without an extension, ...).
    options:    as korvane.sharpen_file takes them: lambda_, mu, radius, nms,
                scale, size, amount, deblur, exact, threads (0: the worker's cores shared among its
                tasks), format, quality, compression, lossless, strip,
                auto_orient, overwrite (default False: existing outputs are
                kept and reported before anything is submitted), max_pixels.

    Returns a FileResult per input, in the order of the plan (the walk's
    order), those that could not be planned first.
    """
    for key in sorted(set(options) - set(_OPTIONS)):
        near = difflib.get_close_matches(key, _OPTIONS, n=1)
        raise TypeError(f"sharpen_files() got an unexpected keyword argument '{key}'"
                        + (f"; did you mean '{near[0]}'?" if near else ""))
    # Settings are checked here, once, rather than failing on every file.
    _check_settings(options)
    pairs, errors = _plan(inputs, output_dir, options.get("format"), on_skip)
    if not options.get("overwrite"):
        # Outputs that exist are kept; checked here, once, so that a task
        # run again never takes its own finished output for someone else's.
        existing = [(s, d, w) for s, d, w in pairs if os.path.lexists(d)]
        errors += [FileResult(s, d, error=f"{d} exists (overwrite=True replaces it)")
                   for s, d, _ in existing]
        pairs = [p for p in pairs if p not in existing]
    for r in errors:
        if on_result:
            on_result(r)
    if not pairs:
        return errors

    from distributed import Client, LocalCluster, as_completed

    own = None
    if client is None:
        workers = jobs or min(len(pairs), korvane.available_threads())
        own = LocalCluster(n_workers=1, threads_per_worker=workers, processes=False,
                           dashboard_address=":0")
        client = Client(own)
    token = uuid.uuid4().hex[:16]
    futures = {}
    try:
        for i, (src, dst, walked) in enumerate(pairs):
            # pure=False: the same file twice is two tasks (its content may change).
            f = client.submit(sharpen_one, src, dst, options, token, walked, pure=False,
                              key=f"korvane-sharpen-{i}-{os.path.basename(src)}-{token}")
            futures[f] = i
        results = [None] * len(pairs)
        for f in as_completed(futures):
            i = futures[f]
            src, dst, _ = pairs[i]
            try:
                seconds, error = f.result()
            except Exception as e:  # the task could not run (a worker died too often)
                seconds, error = 0.0, f"{type(e).__name__}: {e}"
            # Released before its name goes, so that it is never run again.
            f.release()
            _remove_own(dst, token)
            results[i] = FileResult(src, dst, seconds, error)
            if on_result:
                on_result(results[i])
        return errors + results
    finally:
        if any(f.status != "finished" for f in futures):
            client.cancel([f for f in futures if f.status != "finished"])
        for _, dst, _ in pairs:
            _remove_own(dst, token)
        if own is not None:
            client.close()
            own.close()


def _check_settings(options):
    import numpy as np

    sharp = {k: options[k] for k in ("lambda_", "mu", "radius", "nms", "amount", "threads")
             if k in options}
    korvane.sharpening_map(np.zeros((1, 1), np.uint8), **sharp)
    if "deblur" in options or "exact" in options:
        korvane.sharpen(np.zeros((2, 2), np.uint8), deblur=options.get("deblur"),
                        exact=options.get("exact", False))
    scale = options.get("scale", 1.0)
    if not (isinstance(scale, (int, float)) and 0 < scale < float("inf")):
        raise ValueError(f"scale: {scale!r}; expected a finite number above 0")
    if options.get("size") is not None:
        korvane.sharpen(np.zeros((1, 1), np.uint8), size=options["size"], scale=scale,
                        exact=options.get("exact", False))
    out = {k: options[k] for k in ("format", "quality", "compression", "lossless") if k in options}
    if not out.get("format"):
        out["format"] = "png"
    korvane.encode(np.zeros((1, 1, 3), np.uint8), **out)
