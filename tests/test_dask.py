"""quillmar_dask: aggregations over Dask arrays equal the kernels run once over
all the data, and batch export on a two-process cluster equals serial renders."""
import os
from pathlib import Path

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import dask  # noqa: E402

import _quillmar_core as qm  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
import quillmar_dask as qd  # noqa: E402  (this checkout's, see conftest)

CHUNK_TIMEOUT = "120s"

pytestmark = pytest.mark.usefixtures("keep_core_fonts")


@pytest.fixture(scope="module")
def client():
    # Worker processes are spawned: they find the module and the packages
    # through the environment, as a deployed cluster would through its install.
    paths = [str(ROOT / "python"), str(Path(qm.__file__).resolve().parent)]
    old = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(paths + ([old] if old else []))
    try:
        with dask.config.set({"distributed.comm.timeouts.connect": CHUNK_TIMEOUT}):
            cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                               host="127.0.0.1", dashboard_address=None,
                                               memory_limit="3GB")
            c = distributed.Client(cluster, timeout=CHUNK_TIMEOUT)
    finally:
        if old is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = old
    yield c
    c.close()
    cluster.close()


def gaussian_chunk(seed, n, which):
    rng = np.random.default_rng([seed, which])
    v = rng.normal(scale=1.5, size=n)
    v[:: 9973] = np.nan  # a few holes
    return v


def seeded_array(seeds, n, which):
    parts = [da.from_delayed(dask.delayed(gaussian_chunk)(s, n, which), shape=(n,), dtype=float) for s in seeds]
    return da.concatenate(parts)


# ---------------------------------------------------------------- aggregation


def test_hist2d_of_1e8_points_equals_single_machine(client):
    """1e8 points made chunk by chunk on the workers (never whole in memory)."""
    seeds, n = list(range(20)), 5_000_000
    args = (160, 120, -4.0, 4.0, -3.0, 3.0)
    xs, ys = seeded_array(seeds, n, 0), seeded_array(seeds, n, 1)
    got = np.array(qd.hist2d(xs, ys, *args))
    # the same kernel on one machine, fed the same chunks in order
    want = np.zeros(160 * 120)
    for s in seeds:
        want += np.array(qm.hist2d(gaussian_chunk(s, n, 0), gaussian_chunk(s, n, 1), *args))
    assert got.tobytes() == want.tobytes()
    assert 0.9e8 < got.sum() < 1e8


@pytest.mark.parametrize("xchunks, ychunks, n_y", [(1000, 1000, 9000), (1000, 700, 9000), (3000, 2500, 8500)])
def test_hist2d_equals_one_kernel_call(client, xchunks, ychunks, n_y):
    rng = np.random.default_rng(3)
    x, y = rng.normal(size=9000), rng.normal(size=n_y)
    x[5] = np.inf
    y[7] = np.nan
    args = (33, 17, -2.0, 2.5, -1.0, 3.0)
    got = qd.hist2d(da.from_array(x, chunks=xchunks), da.from_array(y, chunks=ychunks), *args)
    assert got == qm.hist2d(x, y, *args)


@pytest.mark.parametrize("range_", [None, (-1.0, 2.0), (3.0, 3.0), (float("nan"), 1.0)])
@pytest.mark.parametrize("density", [False, True])
def test_histogram_equals_one_kernel_call(client, range_, density):
    rng = np.random.default_rng(4)
    v = rng.standard_t(3, size=20011)
    v[::101] = np.nan
    v[3] = -np.inf
    got = qd.histogram(da.from_array(v, chunks=1777), 37, range=range_, density=density)
    assert got == qm.histogram(v, 37, range=range_, density=density)


@pytest.mark.parametrize("values, range_", [
    ([-1e308, 1e308, 0.0, 5e307], None),  # a span past the largest double
    ([0.0, 1.0], (-1.7e308, 1.7e308)),
])
@pytest.mark.parametrize("density", [False, True])
def test_histogram_of_extreme_spans_equals_one_kernel_call(client, values, range_, density):
    v = np.array(values * 50)
    got = qd.histogram(da.from_array(v, chunks=37), 4, range=range_, density=density)
    assert got == qm.histogram(v, 4, range=range_, density=density)


def test_histogram_density_of_subnormal_bins_is_refused_as_by_the_kernel():
    v = np.array([0.0, 5e-324, 1e-323] * 10)
    with pytest.raises(ValueError) as kernel:
        qm.histogram(v, 4, range=(0.0, 2e-323), density=True)
    with pytest.raises(ValueError) as ours:
        qd.histogram(da.from_array(v, chunks=7), 4, range=(0.0, 2e-323), density=True)
    assert str(ours.value) == str(kernel.value)


def test_histogram_without_finite_data():
    v = np.full(100, np.nan)
    assert qd.histogram(da.from_array(v, chunks=30), 4) == qm.histogram(v, 4)
    assert qd.data_range(da.from_array(v, chunks=30)) is None


def test_hexbin_equals_one_kernel_call(client):
    rng = np.random.default_rng(5)
    x, y = rng.normal(size=(2, 30000))
    args = (25, -3.0, 3.0, -3.0, 3.0)
    got = qd.hexbin(da.from_array(x, chunks=4000), da.from_array(y, chunks=4000), *args)
    assert got == qm.hexbin(x, y, *args)


def test_plain_arrays_are_one_chunk():
    x = np.linspace(0, 1, 500)
    assert qd.hist2d(x, x[::-1], 5, 5, 0, 1, 0, 1) == qm.hist2d(x, x[::-1], 5, 5, 0, 1, 0, 1)


@pytest.mark.parametrize("call, exc, text", [
    (lambda x: qd.hist2d(x, x, 0, 4, 0, 1, 0, 1), ValueError, "at least one bin"),
    (lambda x: qd.hist2d(x, x, 100000, 100000, 0, 1, 0, 1), MemoryError, "hist2d would allocate"),
    (lambda x: qd.counts_scene([1, 2, 3], 2, 2), ValueError, "nx \\* ny"),
    (lambda x: qd.counts_scene([1, 2, 3, 4], 2, 2, cmap="no-such-map"), ValueError, "unknown colormap"),
])
def test_refused_before_any_task(call, exc, text):
    x = da.from_array(np.zeros(10), chunks=5)
    with pytest.raises(exc, match=text):
        call(x)


def test_counts_image_colours_each_bin():
    from PIL import Image
    import io

    counts = [0.0, 1.0, 2.0, 3.0]  # row 0 (bottom): 0, 1; row 1 (top): 2, 3
    s = qd.counts_scene(counts, 2, 2, width=20, height=20, cmap="viridis")
    px = np.asarray(Image.open(io.BytesIO(s.to_png(dpi=72))).convert("RGB"))
    table = qm.colormap_table("viridis")
    for (row, col), k in {(15, 5): 0, (15, 15): 85, (5, 5): 170, (5, 15): 255}.items():
        assert tuple(px[row, col]) == table[k]
    # a log norm leaves empty bins transparent
    s = qd.counts_scene(counts, 2, 2, width=20, height=20, norm="log")
    px = np.asarray(Image.open(io.BytesIO(s.to_png(dpi=72, transparent=True))).convert("RGBA"))
    assert px[15, 5, 3] == 0 and px[15, 15, 3] == 255


# ---------------------------------------------------------------- batch export


def make_builder():
    # Built inside a function so that it travels to the workers by value.
    def build(item):
        import numpy as np
        import _quillmar_core as qm

        seed, kind = item
        rng = np.random.default_rng(seed)
        s = qm.Scene(160, 120)
        s.add_path([(0, 0), (160, 0), (160, 120), (0, 120)], fill_color=(250, 250, 245, 255), close=True)
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(10, 10, 140, 100))
        x = np.linspace(0, 1, 200)
        s.add_line_xform(x, np.cumsum(rng.normal(size=200)), 140, 10, -3, 60, (31, 119, 180, 255), 1.5)
        s.add_markers_xform(rng.random(50), rng.random(50), 140, 10, -100, 110, kind, 5, (214, 39, 40, 255))
        s.end_group()
        s.add_text(12, 116, f"figure {seed}", 8)
        return s

    return build


@pytest.mark.parametrize("fmt, options", [("png", {"dpi": 100}), ("svg", {}), ("pdf", {"dpi": 150})])
def test_64_figures_on_the_cluster_equal_serial(client, fmt, options):
    items = [(i, "os^D"[i % 4]) for i in range(64)]
    build = make_builder()
    got = qd.render_many(items, build, fmt, **options)
    want = qd.render_serial(items, build, fmt, **options)
    assert len(got) == 64 and all(isinstance(b, bytes) for b in got)
    assert got == want
    assert len(set(got)) == 64  # every item made its own figure


def test_files_written_by_the_workers(client, tmp_path):
    items = [(i, "o") for i in range(6)]
    build = make_builder()
    paths = qd.render_many(items, build, "png", out_dir=tmp_path / "out", names=lambda i, it: f"fig{i}.png",
                           dpi=72)
    assert [Path(p).name for p in paths] == [f"fig{i}.png" for i in range(6)]
    assert [Path(p).read_bytes() for p in paths] == qd.render_serial(items, build, "png", dpi=72)


def test_two_items_named_alike_are_refused_before_any_task(tmp_path):
    calls = []

    def build(item):
        calls.append(item)
        return qm.Scene(10, 10)

    with pytest.raises(ValueError, match="items 0 and 2 would both be written"):
        qd.render_many([1, 2, 3], build, "png", out_dir=tmp_path, names=lambda i, it: "same.png" if it != 2 else "b.png")
    with pytest.raises(ValueError, match="items 0 and 1"):
        qd.render_many([1, 2], build, "png", out_dir=tmp_path, names=lambda i, it: ["a.png", "./a.png"][i])
    assert calls == [] and not list(tmp_path.iterdir())


def test_matplotlib_figures_render_on_the_workers(client):
    pytest.importorskip("matplotlib")

    def build(k):
        from matplotlib.figure import Figure

        fig = Figure(figsize=(3, 2), dpi=80)
        fig.add_subplot().plot(range(10), [v * k for v in range(10)])
        return fig

    got = qd.render_many(range(4), build, "png")
    assert got == qd.render_serial(range(4), build, "png")


@pytest.mark.parametrize("build, fmt, exc, text", [
    (lambda item: None, "png", TypeError, "not a Scene"),
    (lambda item: qm.Scene(10, 10), "gif", ValueError, "unknown format"),
])
def test_batch_errors(build, fmt, exc, text):
    with pytest.raises(exc, match=text):
        qd.render_many([1], build, fmt, )
