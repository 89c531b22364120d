"""solve_layout and its result classes Rect, AxesLayout and Layout."""
import math
import random
import sys

import pytest

import _quillmar_core as q

Z = (0.0,) * 9
RECTS = ("cell", "plot", "title", "xlabel", "ylabel", "x_tick", "y_tick", "cbar")
BIG = sys.float_info.max


def bands(title_h=0, xlabel_h=0, ylabel_w=0, x_tick_h=0, y_tick_w=0, cbar_w=0, cbar_h=0, y_tick_min_w=0,
          cbar_pad_w=0):
    return (float(title_h), float(xlabel_h), float(ylabel_w), float(x_tick_h), float(y_tick_w), float(cbar_w),
            float(cbar_h), float(y_tick_min_w), float(cbar_pad_w))


def box(r):
    return (r.x, r.y, r.w, r.h)


def test_single_cell_defaults():
    lay = q.solve_layout(400, 300, 1, 1, [Z])
    (ax,) = lay.axes
    assert box(ax.cell) == (5, 5, 390, 290)
    assert box(ax.plot) == (5, 5, 390, 290)
    assert box(lay.suptitle) == (5, 5, 390, 0)
    assert box(lay.legend) == (395, 5, 0, 290)


@pytest.mark.parametrize("nrows, ncols", [(0, 1), (1, 0), (0, 0)])
def test_zero_grid_size_means_one(nrows, ncols):
    lay = q.solve_layout(400, 300, nrows, ncols, [Z])
    assert [box(a.cell) for a in lay.axes] == [(5, 5, 390, 290)]


def test_grid_with_gaps_is_row_major_and_takes_records_in_order():
    # grid area 200 x 100 (margin 5 on a 210 x 110 page)
    cells = [bands(title_h=k) for k in range(4)]
    lay = q.solve_layout(210, 110, 2, 2, cells, wspace=10, hspace=20)
    got = [box(a.cell) for a in lay.axes]
    assert got == [(5, 5, 95, 40), (110, 5, 95, 40), (5, 65, 95, 40), (110, 65, 95, 40)]
    assert [a.title.h for a in lay.axes] == [0, 1, 2, 3]


@pytest.mark.parametrize(
    "ratios, widths",
    [
        ([1, 3], (50, 150)),
        ([1, 0], (100, 100)),  # a zero ratio: the list is ignored
        ([1], (100, 100)),  # wrong length
        ([1, float("nan")], (100, 100)),
        ([1, float("inf")], (100, 100)),
        ([-1, 3], (100, 100)),
        ([], (100, 100)),
    ],
)
def test_width_ratios(ratios, widths):
    lay = q.solve_layout(210, 110, 1, 2, [Z, Z], width_ratios=ratios)
    assert tuple(a.cell.w for a in lay.axes) == widths
    assert lay.axes[1].cell.x == 5 + widths[0]


@pytest.mark.parametrize(
    "key, ratios, sizes",
    [
        # the sum of the ratios (or a ratio times the room) passes the largest double
        ("width_ratios", [1e308, 1e308], (195, 195)),
        ("width_ratios", [5e307, 1.5e308], (97.5, 292.5)),
        ("width_ratios", [BIG], (390,)),
        ("width_ratios", [BIG, BIG, BIG / 2], (156, 156, 78)),
        ("height_ratios", [5e307, 1.5e308], (72.5, 217.5)),
        # ratios of the smallest doubles: their products with the room underflow
        ("width_ratios", [5e-324, 1.5e-323], (97.5, 292.5)),
    ],
)
def test_ratios_near_the_ends_of_the_doubles_keep_their_proportions(key, ratios, sizes):
    n = len(ratios)
    shape = (1, n) if key == "width_ratios" else (n, 1)
    lay = q.solve_layout(400, 300, *shape, [Z] * n, **{key: ratios})
    got = [a.cell.w if key == "width_ratios" else a.cell.h for a in lay.axes]
    assert got == pytest.approx(sizes, rel=1e-12)
    starts = [a.cell.x if key == "width_ratios" else a.cell.y for a in lay.axes]
    assert starts == pytest.approx([5 + sum(sizes[:i]) for i in range(n)], rel=1e-12)


def test_ratios_of_the_smallest_doubles_on_a_narrow_page():
    # the room is 0.6 wide: 5e-324 * 0.6 underflows, the columns still share it evenly
    lay = q.solve_layout(10.6, 20, 1, 2, [Z, Z], width_ratios=[5e-324, 5e-324])
    assert [a.cell.w for a in lay.axes] == pytest.approx([0.3, 0.3], rel=1e-12)


def part_tracks(n, ratios, total, gap):
    """The track splitter step by step in Python floats."""
    use = ratios is not None and len(ratios) == n and all(math.isfinite(r) and r > 0 for r in ratios)
    r = ratios if use else [1.0] * n
    total_r = 0.0
    for v in r:
        total_r += v
    avail = max(total - (n - 1) * gap, 0.0)
    size = [v * avail / total_r for v in r]
    offset = [0.0]
    for i in range(n - 1):
        offset.append(offset[i] + size[i] + gap)
    return size, offset


@pytest.mark.parametrize("seed", range(6))
def test_ordinary_tracks_follow_the_splitter_bit_for_bit(seed):
    rnd = random.Random(seed)
    ncols, nrows = rnd.randint(1, 5), rnd.randint(1, 4)
    width, height = rnd.uniform(50, 1500), rnd.uniform(50, 1200)
    m, ws, hs = rnd.uniform(0, 20), rnd.uniform(0, 15), rnd.uniform(0, 15)
    sup, leg = rnd.uniform(0, 30), rnd.uniform(0, 90)
    wr = [rnd.uniform(0.01, 100) for _ in range(ncols)]
    hr = [10 ** rnd.uniform(-3, 3) for _ in range(nrows)]
    lay = q.solve_layout(width, height, nrows, ncols, [Z] * (nrows * ncols), outer_margin=m, hspace=hs, wspace=ws,
                         suptitle_h=sup, legend_w=leg, width_ratios=wr, height_ratios=hr)
    W, X = part_tracks(ncols, wr, max(max(width - 2 * m, 0.0) - leg, 0.0), ws)
    H, Y = part_tracks(nrows, hr, max(max(height - 2 * m, 0.0) - sup, 0.0), hs)
    for k, a in enumerate(lay.axes):
        r, c = divmod(k, ncols)
        assert box(a.cell) == (m + X[c], m + sup + Y[r], max(X[c] + W[c] - X[c], 0.0),
                               max(Y[r] + H[r] - Y[r], 0.0))


@pytest.mark.parametrize(
    "kwargs, name, shown",
    [
        # three columns 1e308 apart: the third starts past the largest double
        (dict(ncols=3, cells=[Z] * 3, wspace=1e308), "wspace", "1e+308"),
        (dict(nrows=3, cells=[Z] * 3, hspace=-1e308, height=10.0), "hspace", "-1e+308"),
        # band edges: a title strip and x tick strip each near the largest double
        (dict(cells=[bands(title_h=1e308, x_tick_h=1.5e308)]), "cells", "1.5e+308"),
        (dict(cells=[bands(ylabel_w=1e308, y_tick_w=1e308)]), "cells", "1e+308"),
        (dict(suptitle_h=1.7e308, cells=[bands(title_h=1e308)]), "suptitle_h", "1.7e+308"),
        (dict(width=BIG, outer_margin=-BIG), "width", "1.7976931348623157e+308"),
    ],
)
def test_sizes_adding_up_past_the_largest_double_are_refused(kwargs, name, shown):
    args = dict(width=400.0, height=300.0, nrows=1, ncols=1, cells=[Z])
    args.update(kwargs)
    with pytest.raises(ValueError) as info:
        q.solve_layout(**args)
    assert str(info.value) == ("solve_layout: the sizes add up past the largest float, so no rectangle can be "
                               f"placed; reduce argument '{name}' ({shown})")


def test_large_finite_sizes_that_fit_are_laid_out():
    # 1e308 wide gaps on two columns still end inside the doubles
    lay = q.solve_layout(400, 300, 1, 2, [Z, Z], wspace=1e308)
    assert [a.cell.x for a in lay.axes] == [5, 5 + 1e308]
    assert all(math.isfinite(getattr(getattr(a, r), f)) for a in lay.axes for r in RECTS for f in ("x1", "y1"))


def test_height_ratios_and_suptitle_shift_rows():
    lay = q.solve_layout(110, 130, 2, 1, [Z, Z], suptitle_h=20, height_ratios=[3, 1])
    assert [box(a.cell) for a in lay.axes] == [(5, 25, 100, 75), (5, 100, 100, 25)]
    assert box(lay.suptitle) == (5, 5, 100, 20)


def test_legend_column_narrows_grid_but_not_suptitle():
    lay = q.solve_layout(410, 310, 1, 1, [Z], legend_w=100, suptitle_h=30)
    assert box(lay.axes[0].cell) == (5, 35, 300, 270)
    assert box(lay.legend) == (305, 35, 100, 270)
    assert box(lay.suptitle) == (5, 5, 400, 30)


@pytest.mark.parametrize(
    "span, cell",
    [
        ((0, 0, 1, 2), (5, 5, 200, 45)),  # both columns and the gap between them
        ((5, 5, 9, 9), (115, 60, 90, 45)),  # clamped to the bottom-right cell
        ((1, 0, 0, 0), (5, 60, 90, 45)),  # zero spans count as one
        ((0, 1, 2**64 - 1, 2**64 - 1), (115, 5, 90, 100)),  # no overflow past the grid
    ],
)
def test_spans(span, cell):
    lay = q.solve_layout(210, 110, 2, 2, [Z], spans=[span], wspace=20, hspace=10)
    assert [box(a.cell) for a in lay.axes] == [cell]


def test_spans_take_records_by_position_and_missing_records_are_zero():
    lay = q.solve_layout(210, 110, 2, 2, [bands(title_h=7)], spans=[(0, 0, 1, 1), (1, 1, 1, 1)])
    assert [a.title.h for a in lay.axes] == [7, 0]
    assert q.solve_layout(210, 110, 2, 2, [Z], spans=[]).axes == []


def test_surplus_records_are_ignored():
    lay = q.solve_layout(210, 110, 1, 1, [bands(title_h=3), bands(title_h=9)])
    assert [a.title.h for a in lay.axes] == [3]


def test_band_rectangles_inside_a_cell():
    b = bands(title_h=10, xlabel_h=12, ylabel_w=14, x_tick_h=8, y_tick_w=20, y_tick_min_w=30, cbar_w=15,
              cbar_pad_w=5)
    ax = q.solve_layout(410, 310, 1, 1, [b]).axes[0]
    assert box(ax.cell) == (5, 5, 400, 300)
    # the plot sits 30 right of the y label strip while the y tick strip stays 20 wide
    assert box(ax.plot) == (5 + 14 + 30, 15, 400 - 44 - 20, 300 - 10 - 12 - 8)
    assert box(ax.title) == (5, 5, 400, 10)
    assert box(ax.ylabel) == (5, 5, 14, 300)
    assert box(ax.y_tick) == (19, 15, 20, 270)
    assert box(ax.x_tick) == (49, 285, 336, 8)
    assert box(ax.xlabel) == (49, 293, 336, 12)
    assert box(ax.cbar) == (390, 5, 15, 300)  # vertical, full cell height at the right edge


def test_horizontal_colour_bar_below_the_x_label():
    b = bands(xlabel_h=10, x_tick_h=5, cbar_h=12, cbar_w=4, cbar_pad_w=6)
    ax = q.solve_layout(410, 310, 1, 1, [b]).axes[0]
    assert box(ax.plot) == (5, 5, 390, 300 - 27)
    assert box(ax.cbar) == (5, 5 + 273 + 5 + 10, 390, 12)


@pytest.mark.parametrize("b", [bands(title_h=500), bands(ylabel_w=500), bands(cbar_w=300, cbar_pad_w=300)])
def test_bands_larger_than_the_cell_never_give_negative_plots(b):
    ax = q.solve_layout(410, 310, 1, 1, [b]).axes[0]
    assert ax.plot.w >= 0 and ax.plot.h >= 0


def test_page_smaller_than_margins_collapses_at_the_margin():
    lay = q.solve_layout(8, 8, 2, 3, [Z] * 6)
    for a in lay.axes:
        for name in RECTS:
            r = getattr(a, name)
            assert r.w == 0 and r.h == 0, name
        assert (a.cell.x, a.cell.y) == (5, 5)


def test_nan_in_clamped_quantities_becomes_zero():
    lay = q.solve_layout(math.nan, 300, 1, 1, [bands(title_h=math.nan)])
    ax = lay.axes[0]
    assert ax.cell.w == 0 and ax.plot.w == 0 and ax.plot.h == 0
    assert math.isnan(ax.title.h)  # band rectangles keep what was passed


def test_keywords_and_none_defaults():
    a = q.solve_layout(400, 300, 1, 1, [Z])
    b = q.solve_layout(width=400, height=300, nrows=1, ncols=1, cells=[Z], outer_margin=5.0, spans=None,
                       width_ratios=None, height_ratios=None)
    assert box(a.axes[0].plot) == box(b.axes[0].plot)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(cells="abc"), TypeError, "argument 'cells': "),
        (dict(cells=[(1.0,) * 8]), ValueError, "expected tuple of length 9, but got tuple of length 8"),
        (dict(cells=[[0.0] * 9]), TypeError, "argument 'cells': "),
        (dict(nrows=-1), OverflowError, "out of range integral type conversion attempted"),
        (dict(nrows=1.5), TypeError, "argument 'nrows': "),
        (dict(spans=[(0, 0, 1)]), ValueError, "expected tuple of length 4, but got tuple of length 3"),
        (dict(spans=[(0, -1, 1, 1)]), OverflowError, "out of range"),
        (dict(width_ratios=["a", 1]), TypeError, "argument 'width_ratios': "),
        (dict(height_ratios=3), TypeError, "argument 'height_ratios': "),
    ],
)
def test_argument_errors(kwargs, exc, message):
    args = dict(width=400, height=300, nrows=1, ncols=1, cells=[Z])
    args.update(kwargs)
    with pytest.raises(exc) as info:
        q.solve_layout(**args)
    assert str(info.value).startswith(message)


def test_huge_grid_is_refused_before_building():
    with pytest.raises(MemoryError, match=r"^solve_layout would allocate 100000 x 100000 cells \(2560\.\d GB"):
        q.solve_layout(400, 300, 100000, 100000, [])


def test_rect_attributes_and_repr():
    r = q.solve_layout(400, 300, 1, 1, [Z], outer_margin=1.005).axes[0].cell
    assert (r.x1, r.y1) == (r.x + r.w, r.y + r.h)
    assert repr(r) == "Rect(x=1.00, y=1.00, w=397.99, h=297.99)"
    big = q.solve_layout(1e300, 300, 1, 1, [Z]).legend
    text = repr(big)
    assert text.startswith("Rect(x=1000000000") and text.endswith(".00, y=5.00, w=0.00, h=290.00)")
    assert len(text) > 300


@pytest.mark.parametrize("cls", [q.Rect, q.AxesLayout, q.Layout])
def test_result_classes_cannot_be_instantiated_or_changed(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.extra = 1
    assert cls.__doc__


def test_results_are_fresh_read_only_objects():
    lay = q.solve_layout(400, 300, 2, 1, [Z, Z])
    ax = lay.axes[0]
    assert lay.axes is not lay.axes and ax.plot is not ax.plot
    for obj, attr in ((ax.plot, "x"), (ax, "plot"), (lay, "axes")):
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)
    lay.axes.clear()  # a new list each time: clearing it changes nothing
    assert len(lay.axes) == 2
    assert {type(getattr(ax, n)) for n in RECTS} == {q.Rect}
