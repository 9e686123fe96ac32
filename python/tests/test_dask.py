"""korvane.dask on a real cluster: a scheduler and two workers started as
separate processes on this machine (random free ports), torn down after.
Outputs are compared with the tool's, file by file."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import korvane  # noqa: E402
import korvane.dask  # noqa: E402
from helpers import SAMPLES, run_tool  # noqa: E402

HERE = pathlib.Path(__file__).parent


def make_tree(root):
    """photos/ with sub-folders, a damaged file and a file of no image type."""
    (root / "a" / "b").mkdir(parents=True)
    shutil.copy(SAMPLES / "chelsea.png", root / "chelsea.png")
    shutil.copy(SAMPLES / "rocket.jpg", root / "a" / "rocket.jpg")
    shutil.copy(SAMPLES / "coffee.png", root / "a" / "b" / "coffee.png")
    shutil.copy(SAMPLES / "camera.png", root / "a" / "b" / "camera.PNG")
    (root / "a" / "broken.png").write_bytes((SAMPLES / "coffee.png").read_bytes()[:3000])
    (root / "notes.txt").write_text("not an image")
    return ["a/b/camera.PNG", "a/b/coffee.png", "a/rocket.jpg", "chelsea.png"]


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """tcp address of a scheduler with two workers, each its own process."""
    work = tmp_path_factory.mktemp("cluster")
    env = dict(os.environ)
    # Workers import korvane as the tests do, and this module for its plugin.
    env["PYTHONPATH"] = os.pathsep.join([os.environ.get("PYTHONPATH", ""), str(HERE)])
    env["DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES"] = "3"
    dask = [sys.executable, "-m", "distributed.cli.dask_scheduler"]
    procs = []
    log = open(work / "cluster.log", "w")
    try:
        procs.append(subprocess.Popen(
            [*dask, "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
             "--scheduler-file", str(work / "scheduler.json")],
            env=env, stdout=log, stderr=log, start_new_session=True))
        # Waits for the scheduler's file while the scheduler lives; a hung
        # start is ended by the test's own time limit (CTest's TIMEOUT).
        address = None
        while address is None:
            assert procs[0].poll() is None, (work / "cluster.log").read_text()
            try:
                address = json.loads((work / "scheduler.json").read_text())["address"]
            except (FileNotFoundError, json.JSONDecodeError, KeyError):
                time.sleep(0.1)
        for name in ("w1", "w2"):
            procs.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", address, "--name", name,
                 "--nthreads", "2", "--no-dashboard", "--host", "127.0.0.1",
                 "--local-directory", str(work / name)],
                env=env, stdout=log, stderr=log, start_new_session=True))
        with distributed.Client(address, timeout="30s") as client:
            client.wait_for_workers(2)
        yield address
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in reversed(procs):
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        log.close()


def check_against_tool(tmp_path, src_root, out_root, expected, flags=()):
    for rel in expected:
        ours = out_root / rel
        assert ours.is_file(), rel
        ref = tmp_path / "tool" / rel
        ref.parent.mkdir(parents=True, exist_ok=True)
        run_tool("sharpen", src_root / rel, ref, "-q", *flags)
        assert ours.read_bytes() == ref.read_bytes(), rel


def test_cli_on_a_cluster_matches_the_tool(tmp_path, cluster, tool):
    photos = tmp_path / "photos"
    expected = make_tree(photos)
    proc = subprocess.run(
        [sys.executable, "-m", "korvane.dask", str(photos), "-o", str(tmp_path / "out"),
         "--scheduler", cluster, "--lambda", "15"],
        capture_output=True, text=True, timeout=300)
    assert proc.returncode == 1, proc.stderr
    assert "broken.png" in proc.stderr and "4 of 5 files written" in proc.stderr
    failed_lines = [line for line in proc.stderr.splitlines() if line.startswith("korvane:")]
    assert len(failed_lines) == 1 and "a/broken.png" in failed_lines[0]
    written = sorted(str(p.relative_to(tmp_path / "out")) for p in (tmp_path / "out").rglob("*") if p.is_file())
    assert written == expected  # no partial file of the broken one, nothing else
    check_against_tool(tmp_path, photos, tmp_path / "out", expected, ["--lambda", "15"])

    # Again: every output exists and is kept, each named; with --overwrite all is well.
    again = subprocess.run(
        [sys.executable, "-m", "korvane.dask", str(photos / "a" / "rocket.jpg"), "-o",
         str(tmp_path / "out" / "a"), "--scheduler", cluster, "--overwrite", "-q"],
        capture_output=True, text=True, timeout=300)
    assert again.returncode == 0, again.stderr
    assert "korvane:" not in again.stderr and "files written" not in again.stderr  # quiet


def test_sharpen_files_returns_a_result_per_file(tmp_path, cluster):
    photos = tmp_path / "photos"
    expected = make_tree(photos)
    with distributed.Client(cluster) as client:
        results = korvane.dask.sharpen_files([photos, SAMPLES / "chelsea.png"], tmp_path / "out",
                                             client=client, format="webp", lossless=True)
    by_input = {r.input: r for r in results}
    assert len(results) == 6
    dup = by_input[str(SAMPLES / "chelsea.png")]
    assert "another input is also written" in dup.error
    bad = by_input[str(photos / "a" / "broken.png")]
    assert not bad.ok and bad.error
    for rel in expected:
        r = by_input[str(photos / rel)]
        assert r.ok and r.seconds > 0, r
        assert r.output == str(tmp_path / "out" / pathlib.Path(rel).with_suffix(".webp"))
        sharp = korvane.sharpen(korvane.read(photos / rel))
        if sharp.ndim == 2:  # WebP holds no grey: a grey input comes back as RGB
            sharp = np.repeat(sharp[:, :, None], 3, axis=2)
        np.testing.assert_array_equal(korvane.read(r.output), sharp)


class DieOnce(distributed.WorkerPlugin):
    """Kills the first worker whose korvane task reaches `state`, once (the
    marker file is shared by the workers of this machine): "executing" dies
    inside the task; "memory" dies once its output is written, so the result
    dies with the worker and the scheduler runs the task again."""

    def __init__(self, marker, state):
        self.marker = marker
        self.state = state

    def transition(self, key, start, finish, **kwargs):
        if finish == self.state and "korvane-sharpen" in str(key):
            try:
                os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                return
            os._exit(1)


def sharpen_while_a_worker_dies(tmp_path, cluster, state, count):
    """Sharpens `count` copies of a photograph while a worker dies once at
    `state`; checks that every file came out whole and right."""
    photos = tmp_path / "photos"
    photos.mkdir()
    for i in range(count):
        shutil.copy(SAMPLES / "coffee.png", photos / f"c{i}.png")
    marker = tmp_path / "died"
    with distributed.Client(cluster) as client:
        client.register_worker_plugin(DieOnce(str(marker), state), name="die-once")
        try:
            results = korvane.dask.sharpen_files([photos], tmp_path / "out", client=client)
        finally:
            client.unregister_worker_plugin("die-once")
        client.wait_for_workers(2)  # the nanny brought it back
    assert marker.exists()  # a worker did die
    assert len(results) == count and all(r.ok for r in results), [r.error for r in results]
    ref = korvane.sharpen(korvane.read(SAMPLES / "coffee.png"))
    for r in results:
        np.testing.assert_array_equal(korvane.read(r.output), ref)


def test_files_of_a_dead_worker_are_retried(tmp_path, cluster):
    sharpen_while_a_worker_dies(tmp_path, cluster, "executing", 8)


def test_a_task_run_again_after_writing_knows_its_own_output(tmp_path, cluster):
    sharpen_while_a_worker_dies(tmp_path, cluster, "memory", 4)
    # Nothing of the batch's own is left beside the outputs.
    assert sorted(os.listdir(tmp_path / "out")) == [f"c{i}.png" for i in range(4)]


def test_the_task_run_twice_is_done_once_and_replaces_nothing(tmp_path):
    """What the scheduler does when a worker dies after a task: the same
    task (same batch token) again. It finds its own output and is done; a
    task of another batch, or a file that appeared at the output meanwhile,
    is never replaced."""
    src, dst = str(SAMPLES / "chelsea.png"), str(tmp_path / "out" / "chelsea.png")
    first = korvane.dask.sharpen_one(src, dst, {}, "batch1")
    written = pathlib.Path(dst).read_bytes()
    again = korvane.dask.sharpen_one(src, dst, {}, "batch1")
    assert first[1] is None and again[1] is None, (first, again)
    assert pathlib.Path(dst).read_bytes() == written
    other = korvane.dask.sharpen_one(src, dst, {}, "batch2")
    assert other[1] == f"{dst} exists (overwrite=True replaces it)"
    korvane.dask._remove_own(dst, "batch1")
    assert os.listdir(tmp_path / "out") == ["chelsea.png"]
    # overwrite=True replaces the file, whoever wrote it.
    pathlib.Path(dst).write_bytes(b"someone else's")
    assert korvane.dask.sharpen_one(src, dst, {}, "batch1")[1] == f"{dst} exists (overwrite=True replaces it)"
    assert pathlib.Path(dst).read_bytes() == b"someone else's"
    assert korvane.dask.sharpen_one(src, dst, {"overwrite": True}, "batch3")[1] is None
    assert pathlib.Path(dst).read_bytes() == written
    assert os.listdir(tmp_path / "out") == ["chelsea.png"]


def test_existing_outputs_are_refused_before_anything_is_submitted(tmp_path):
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "chelsea.png").write_bytes(b"mine")

    def no_client(*args, **kwargs):
        raise AssertionError("a task was submitted")

    results = korvane.dask.sharpen_files(SAMPLES / "chelsea.png", tmp_path / "out",
                                         client=type("C", (), {"submit": no_client})())
    assert [r.error for r in results] == [f"{tmp_path / 'out' / 'chelsea.png'} exists "
                                          "(overwrite=True replaces it)"]
    assert (tmp_path / "out" / "chelsea.png").read_bytes() == b"mine"


def test_walks_as_the_tool_walks(tmp_path, tool):
    """The same tree gives the tool and korvane.dask the same files and the
    same things skipped: GIF taken, the output inside the tree not walked,
    links out of the tree, loops and images without an extension named."""
    Image = pytest.importorskip("PIL.Image")
    album, elsewhere = tmp_path / "album", tmp_path / "elsewhere"
    (album / "sub").mkdir(parents=True)
    elsewhere.mkdir()
    shutil.copy(SAMPLES / "chelsea.png", album / "a.png")
    shutil.copy(SAMPLES / "chelsea.png", album / "noext")
    shutil.copy(SAMPLES / "chelsea.png", elsewhere / "secret.png")
    Image.fromarray(korvane.read(SAMPLES / "chelsea.png")).convert("P").save(album / "sub" / "b.gif")
    (album / "notes.txt").write_text("not an image")
    os.symlink(elsewhere / "secret.png", album / "outside.png")
    os.symlink("loop2.png", album / "loop1.png")
    os.symlink("loop1.png", album / "loop2.png")
    os.symlink(elsewhere, album / "linked-dir")
    os.symlink("a.png", album / "inside.png")
    out = album / "sharp"
    proc = subprocess.run([tool, "sharpen", str(album), "-o", f"{out}/"], capture_output=True,
                          text=True)
    assert proc.returncode == 0, proc.stderr
    tool_outputs = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
    assert tool_outputs == ["a.png", "inside.png", "sub/b.png"]
    tool_skipped = sorted(line for line in proc.stderr.splitlines() if ": skipped: " in line)
    assert len(tool_skipped) == 5, proc.stderr

    skipped = []
    pairs, errors = korvane.dask.plan([album], out, on_skip=lambda p, why: skipped.append(
        f"korvane: {p}: skipped: {why}"))
    assert errors == []
    assert sorted(os.path.relpath(d, out) for _, d in pairs) == tool_outputs
    assert sorted(skipped) == tool_skipped



def test_a_walked_file_swapped_for_a_link_out_of_the_tree_is_not_read(tmp_path):
    """The task reads a walked file from inside its tree: a file, or a
    directory on its way, swapped for a link out of the tree after the
    walk is refused; a link inside the tree is still followed."""
    tree, elsewhere = tmp_path / "tree", tmp_path / "elsewhere"
    (tree / "sub").mkdir(parents=True)
    (elsewhere / "sub").mkdir(parents=True)
    for p in (tree / "b.png", tree / "sub" / "c.png", elsewhere / "secret.png",
              elsewhere / "sub" / "c.png"):
        shutil.copy(SAMPLES / "chelsea.png", p)
    os.symlink("b.png", tree / "inside.png")
    pairs, errors = korvane.dask.plan([tree], tmp_path / "out")
    assert errors == [] and len(pairs) == 3
    (tree / "b.png").unlink()
    os.symlink(elsewhere / "secret.png", tree / "b.png")
    (tree / "sub" / "c.png").unlink()
    (tree / "sub").rmdir()
    os.symlink(elsewhere / "sub", tree / "sub")
    outcome = {}
    for src, dst in pairs:
        outcome[os.path.relpath(src, tree)] = korvane.dask.sharpen_one(src, dst, {}, "t", str(tree))[1]
    assert outcome == {"b.png": f"now leads out of {tree}; not read",
                       "inside.png": f"now leads out of {tree}; not read",
                       "sub/c.png": f"now leads out of {tree}; not read"}
    (tree / "b.png").unlink()
    shutil.copy(SAMPLES / "chelsea.png", tree / "b.png")
    src, dst = pairs[1]
    assert os.path.basename(src) == "inside.png"
    assert korvane.dask.sharpen_one(src, dst, {}, "t", str(tree))[1] is None
    assert sorted(os.listdir(tmp_path / "out")) == [".inside.korvane-t.png", "inside.png"]

def test_unreadable_directories_are_named_as_the_tool_names_them(tmp_path, tool):
    album = tmp_path / "album"
    (album / "locked").mkdir(parents=True)
    shutil.copy(SAMPLES / "chelsea.png", album / "a.png")
    os.chmod(album / "locked", 0)
    try:
        if os.access(album / "locked", os.R_OK):
            pytest.skip("running with the right to read any directory (root)")
        proc = subprocess.run([tool, "sharpen", str(album), "-o", f"{tmp_path}/out/"],
                              capture_output=True, text=True)
        assert f"{album / 'locked'}: skipped: cannot be read: Permission denied" in proc.stderr
        skipped = []
        korvane.dask.plan([album], tmp_path / "out",
                          on_skip=lambda p, why: skipped.append(f"{p}: skipped: {why}"))
        assert skipped == [f"{album / 'locked'}: skipped: cannot be read: Permission denied"]
        _, errors = korvane.dask.plan([album / "locked"], tmp_path / "out")
        assert [r.error for r in errors] == ["Permission denied"]
    finally:
        os.chmod(album / "locked", 0o755)


def test_plan_names_outputs_as_the_tool_does(tmp_path):
    photos = tmp_path / "photos"
    expected = make_tree(photos)
    pairs, errors = korvane.dask.plan([photos], tmp_path / "out")
    assert [os.path.relpath(s, photos) for s, _ in pairs] == sorted(expected + ["a/broken.png"])
    assert all(d == str(tmp_path / "out" / os.path.relpath(s, photos)) for s, d in pairs)
    assert errors == []
    pairs, _ = korvane.dask.plan([photos / "chelsea.png"], tmp_path / "out", format="JPEG image")
    assert pairs == [(str(photos / "chelsea.png"), str(tmp_path / "out" / "chelsea.jpg"))]
    # An output that is an input is not planned; an empty directory is named.
    (tmp_path / "empty").mkdir()
    pairs, errors = korvane.dask.plan([photos / "chelsea.png", tmp_path / "empty"], photos)
    assert pairs == [] and len(errors) == 2
    by_input = {pathlib.Path(r.input).name: r.error for r in errors}
    assert "is an input" in by_input["chelsea.png"] and "no images" in by_input["empty"]


def test_read_only_formats_are_written_as_png(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    if not any(f.can_read and not f.can_write for f in korvane.formats() if "gif" in f.extensions):
        pytest.skip("the library reads no GIF")
    Image.fromarray(korvane.read(SAMPLES / "chelsea.png")).convert("P").save(tmp_path / "x.gif")
    results = korvane.dask.sharpen_files([tmp_path / "x.gif"], tmp_path / "out", jobs=1)
    assert results[0].ok and results[0].output == str(tmp_path / "out" / "x.png"), results
    np.testing.assert_array_equal(korvane.read(results[0].output),
                                  korvane.sharpen(korvane.read(tmp_path / "x.gif")))


def test_local_cluster_without_a_client(tmp_path):
    results = korvane.dask.sharpen_files(SAMPLES / "chelsea.png", tmp_path, jobs=2, radius=3)
    assert [r.ok for r in results] == [True]
    np.testing.assert_array_equal(korvane.read(tmp_path / "chelsea.png"),
                                  korvane.sharpen(korvane.read(SAMPLES / "chelsea.png"), radius=3))


@pytest.mark.parametrize(
    "kwargs, error",
    [(dict(lambda_=-1), ValueError), (dict(scale=0), ValueError), (dict(quality=200), ValueError),
     (dict(format="nope"), ValueError), (dict(sigma=2), TypeError), (dict(size=0), ValueError),
     (dict(size=(100, 100), scale=2), ValueError), (dict(size=100, exact=True), ValueError)],
)
def test_bad_settings_fail_before_any_task(tmp_path, kwargs, error):
    with pytest.raises(error) as raised:
        korvane.dask.sharpen_files(SAMPLES / "chelsea.png", tmp_path / "out", **kwargs)
    assert not (tmp_path / "out").exists()
    if error is TypeError:
        assert str(raised.value) == ("sharpen_files() got an unexpected keyword argument 'sigma'")


def test_cli_usage_errors_exit_2(tmp_path):
    for args in (["-o", str(tmp_path)], [str(SAMPLES), "-o", str(tmp_path), "--lambda", "nan"],
                 [str(SAMPLES)], [str(SAMPLES), "-o", str(tmp_path), "--size", "0"],
                 [str(SAMPLES), "-o", str(tmp_path), "--size", "20x"]):
        proc = subprocess.run([sys.executable, "-m", "korvane.dask", *args],
                              capture_output=True, text=True, timeout=60)
        assert proc.returncode == 2, (args, proc.stderr)
