"""The matplotlib backend's collections in one core call: scatters with sizes,
line and polygon collections and uneven meshes are drawn as matplotlib's
path-by-path route draws them."""
import io

import numpy as np
import pytest

pytest.importorskip("matplotlib")
from PIL import Image  # noqa: E402

import quillmar_mpl  # noqa: E402,F401  (this checkout's, see conftest)
import viewers  # noqa: E402
from matplotlib.collections import EllipseCollection, LineCollection  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from quillmar_mpl import _batch  # noqa: E402

OURS = "module://quillmar_mpl"
pytestmark = pytest.mark.usefixtures("keep_core_fonts")


def _axes():
    fig = Figure(figsize=(4, 3), dpi=100)
    return fig, fig.add_axes((0.05, 0.05, 0.9, 0.9))


def scatter_sizes(rng):
    fig, ax = _axes()
    x, y = rng.normal(size=(2, 400))
    x[::37] = np.nan  # offsets that are not finite are left out
    ax.scatter(x, y, s=rng.random(400) * 80, c=y, cmap="viridis", edgecolors="k", linewidths=0.5, alpha=0.7)
    return fig


def scatter_forced_alpha(rng):
    fig, ax = _axes()
    x, y = rng.random((2, 300))
    ax.scatter(x, y, s=rng.random(300) * 60 + 5, c=rng.random((300, 4)), alpha=0.4, marker="s", edgecolors="k")
    return fig


def scatter_sizes_edge_is_face(rng):
    # opaque: the face grown by half the line width covers what fill and
    # outline cover
    fig, ax = _axes()
    x, y = rng.random((2, 300))
    ax.scatter(x, y, s=rng.random(300) * 200 + 5, c=y, cmap="plasma", marker="o", linewidths=2)
    return fig


def lines_own_colours(rng):
    fig, ax = _axes()
    seg = rng.random((200, 3, 2))
    ax.add_collection(LineCollection(seg, colors=rng.random((200, 4)), linewidths=rng.random(200) * 3))
    return fig


def lines_one_colour(rng):
    fig, ax = _axes()
    ax.add_collection(LineCollection(rng.random((300, 2, 2)), colors="C3", linewidths=1.5))
    return fig


def lines_dashed_translucent(rng):
    fig, ax = _axes()
    ax.add_collection(LineCollection(rng.random((150, 4, 2)), colors=(0, 0, 0.8, 0.5), linestyles="--",
                                     linewidths=2))
    return fig


def lines_dashes_begin_in_a_gap(rng):
    # round caps would draw the empty dash such an offset makes as a dot; the
    # path-by-path route cuts it away, so this collection takes that route
    fig, ax = _axes()
    ax.add_collection(LineCollection(rng.random((60, 2, 2)), colors="k", linestyles=[(5, (2, 6))],
                                     capstyle="round", linewidths=2))
    return fig


def errorbars(rng):
    fig, ax = _axes()
    x = np.arange(300)
    ax.errorbar(x, np.sin(x / 30), yerr=0.2 + rng.random(300) * 0.1, fmt="none", ecolor="k", capsize=2)
    return fig


def triangles(rng):
    fig, ax = _axes()
    x, y = rng.random((2, 120))
    ax.tripcolor(x, y, np.sin(5 * x) * y, edgecolors="w", linewidth=0.3)
    return fig


def uneven_mesh_edges(rng):
    # (a mesh without edges is one path per colour, drawn apart)
    fig, ax = _axes()
    ax.pcolormesh(np.geomspace(1, 100, 21), np.linspace(0, 1, 16), rng.random((15, 20)), edgecolors="k",
                  linewidth=0.4)
    ax.set_xscale("log")
    return fig


def ellipses(rng):
    fig, ax = _axes()
    xy = rng.random((60, 2)) * 10
    ax.add_collection(EllipseCollection(rng.random(60) + 0.2, rng.random(60) * 0.5 + 0.1, rng.random(60) * 180,
                                        units="x", offsets=xy, offset_transform=ax.transData,
                                        facecolors=rng.random((60, 4)), edgecolors="k"))
    ax.set_xlim(0, 10)
    ax.set_ylim(0, 10)
    return fig


CASES = [scatter_sizes, scatter_forced_alpha, scatter_sizes_edge_is_face, lines_own_colours, lines_one_colour, lines_dashed_translucent,
         errorbars, triangles, uneven_mesh_edges, ellipses]


def _png(build, fmt="png"):
    buf = io.BytesIO()
    build(np.random.default_rng(4)).savefig(buf, format=fmt, backend=OURS)
    return buf.getvalue()


def _pixels(png):
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGB")).astype(float)


@pytest.mark.parametrize("build", CASES, ids=lambda f: f.__name__)
def test_collection_in_one_call_draws_what_path_by_path_draws(build, monkeypatch):
    calls = []
    emit = _batch._emit
    monkeypatch.setattr(_batch, "_emit", lambda *a, **k: (calls.append(1), emit(*a, **k))[1])
    fast = _pixels(_png(build))
    assert calls, "the collection did not take the one-call route"
    monkeypatch.setattr(_batch, "MIN_PATHS", 10 ** 9)
    calls.clear()
    slow = _pixels(_png(build))
    assert not calls
    diff = np.abs(fast - slow).mean(axis=2)
    # the same drawing; the path-by-path route cuts lines at the page's edge
    assert diff.mean() < 0.3, diff.mean()
    h, w = diff.shape
    blocks = diff[:h // 8 * 8, :w // 8 * 8].reshape(h // 8, 8, w // 8, 8).mean(axis=(1, 3))
    assert blocks.max() < 8.0, blocks.max()


@pytest.mark.parametrize("build", [scatter_sizes, lines_own_colours, uneven_mesh_edges], ids=lambda f: f.__name__)
@pytest.mark.parametrize("fmt", ["svg", "pdf"])
def test_collection_in_one_call_in_vector_formats(build, fmt, monkeypatch):
    # a viewer draws the document as it draws the path-by-path one
    draw = (lambda doc: viewers.rsvg(doc, 100.0)[..., :3]) if fmt == "svg" else (  # noqa: E731
        lambda doc: viewers.pdftoppm(doc, 100.0))
    fast = _png(build, fmt)
    monkeypatch.setattr(_batch, "MIN_PATHS", 10 ** 9)
    slow = _png(build, fmt)
    a, b = np.asarray(draw(fast), float), np.asarray(draw(slow), float)
    assert a.shape == b.shape
    assert np.abs(a - b).mean() < 0.3


@pytest.mark.parametrize("marker", ["o", "D", "^"])
def test_translucent_markers_with_sizes_have_no_darker_rim(marker):
    # An outline in the face colour drawn over a translucent face would paint
    # the rim twice; the grown face paints it once, as scatters of one size do.
    # (Squares keep their outline, to be snapped to pixels as Agg snaps them.)
    fig = Figure(figsize=(2, 2), dpi=100)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.scatter(np.full(40, 0.5), np.full(40, 0.5), s=np.full(40, 6000.0), c="C0", alpha=0.02, marker=marker,
               linewidths=6)
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.set_axis_off()
    buf = io.BytesIO()
    fig.savefig(buf, format="png", backend=OURS)
    red = _pixels(buf.getvalue())[100, :, 0]
    inside = red[red < 250]  # the marker's row, its anti-aliased ends aside
    assert len(inside) > 60
    assert inside[3:-3].max() - inside[3:-3].min() <= 2


def test_dashes_beginning_in_a_gap_keep_the_path_by_path_route(monkeypatch):
    calls = []
    monkeypatch.setattr(_batch, "_emit", lambda *a, **k: calls.append(1))
    _png(lines_dashes_begin_in_a_gap)
    assert not calls


def test_few_paths_keep_the_path_by_path_route(monkeypatch):
    calls = []
    monkeypatch.setattr(_batch, "_emit", lambda *a, **k: calls.append(1))
    fig, ax = _axes()
    ax.scatter([1, 2, 3], [1, 2, 3], s=[10, 20, 30])
    fig.savefig(io.BytesIO(), format="png", backend=OURS)
    assert not calls


@pytest.mark.parametrize("n", [4, 60, 800])
def test_gouraud_shading_agrees_with_agg(n):
    # a few large triangles are cut finely; many small ones of nearly one
    # colour are cut into a few pieces, or drawn whole
    def build(backend):
        fig, ax = _axes()
        rng = np.random.default_rng(n)
        x, y = np.r_[0, 1, 0, 1, rng.random(n)], np.r_[0, 0, 1, 1, rng.random(n)]
        ax.tripcolor(x, y, np.sin(4 * x) * y, shading="gouraud", cmap="viridis")
        ax.set_axis_off()
        buf = io.BytesIO()
        fig.savefig(buf, format="png", backend=backend)
        return _pixels(buf.getvalue())

    diff = np.abs(build(OURS) - build("agg")).mean(axis=2)
    assert diff.mean() < 5.0, diff.mean()
