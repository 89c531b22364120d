"""histogram, hist2d and hexbin, with the allocation guard they share."""
import math
import sys

import numpy as np
import pytest

import _quillmar_core as q

NAN, INF = math.nan, math.inf
SQRT3 = 1.7320508075688772
BIG = sys.float_info.max
# Scaling by a power of two is exact, so the same data scaled down to ordinary
# magnitudes is a reference for results near the largest doubles.
DOWN = 2.0**-60


# ---------------------------------------------------------------- histogram


@pytest.mark.parametrize(
    "args, kwargs, edges, counts",
    [
        # 2 lies on the inner edge and goes up; 3 = hi falls into the last bin
        (([1, 2, 2, 3], 2), {}, [1, 2, 3], [1, 3]),
        (([5, 5], 3), {}, [5, 5 + 1 / 3, 5 + 2 / 3, 6], [2, 0, 0]),
        (([], 4), {}, [0, 0.25, 0.5, 0.75, 1], [0, 0, 0, 0]),
        (([0.5, 3], 0), {}, [0.5, 3], [2]),  # bins 0 behaves as 1
        (([-1, 0, 5, 10, 11, NAN, INF], 2), {"range": (0, 10)}, [0, 5, 10], [1, 2]),
        (([NAN, INF], 2), {}, [0, 0.5, 1], [0, 0]),
        (([1, 2], 2), {"range": (NAN, 4)}, [0, 0.5, 1], [0, 1]),  # non-finite range -> (0, 1)
        (([1, 2], 2), {"range": (4, 4)}, [4, 4.5, 5], [0, 0]),
        (([1, 2], 2), {"range": (3, 1)}, [3, 2, 1], [0, 0]),  # not reordered: nothing lies inside
    ],
)
def test_histogram_cases(args, kwargs, edges, counts):
    got_edges, got_counts = q.histogram(*args, **kwargs)
    assert got_edges == pytest.approx(edges, rel=1e-15, abs=0)
    assert got_counts == counts


def test_histogram_density_integrates_to_one_over_in_range_values():
    values = [0.5, 1.5, 1.6, 9.9, 12.0, -3.0]
    edges, dens = q.histogram(values, 5, range=(0, 10), density=True)
    width = edges[1] - edges[0]
    assert sum(d * width for d in dens) == pytest.approx(1.0)
    assert dens[0] == pytest.approx(3 / (4 * width))
    assert q.histogram([], 3, density=True)[1] == [0, 0, 0]


@pytest.mark.parametrize("n, bins", [(1000, 10), (100_000, 37), (1_000_003, 64)])
def test_histogram_matches_numpy(n, bins):
    rng = np.random.default_rng(n)
    v = rng.standard_normal(n)
    edges, counts = q.histogram(v, bins)
    ref_counts, ref_edges = np.histogram(v, bins)
    # the same formula i * w + lo except for the last edge, which numpy pins to hi
    assert edges[:-1] == ref_edges[:-1].tolist()
    assert edges[-1] == pytest.approx(ref_edges[-1], rel=1e-14)
    assert counts == ref_counts.astype(float).tolist()


def test_histogram_range_matches_numpy():
    rng = np.random.default_rng(3)
    v = rng.uniform(-5, 15, 200_000)
    edges, counts = q.histogram(v, 20, range=(0, 10), density=True)
    ref, ref_edges = np.histogram(v, 20, range=(0, 10), density=True)
    assert edges[:-1] == ref_edges[:-1].tolist()
    assert np.allclose(counts, ref, rtol=1e-12, atol=0)


@pytest.mark.parametrize(
    "values, bins, rng, edges, counts",
    [
        # the span -1e308 .. 1e308 overflows; every value lands in its own bin
        ([-1e308, 1e308, 0.0], 4, None, [-1e308, -5e307, 0.0, 5e307, 1e308], [1, 0, 1, 1]),
        ([-1.7e308, 1.7e308, 1e308, -3e300, 5e300, BIG], 2, (-1.7e308, 1.7e308), [-1.7e308, 0.0, 1.7e308], [2, 3]),
        ([-BIG, BIG, 0.0, -1.0], 1, None, [-BIG, BIG], [4]),
        ([-BIG, BIG, 1.0], 3, None, None, [1, 1, 1]),
        # the span is finite, but the last edge n * w + lo rounds past the largest double
        ([0.0, BIG, 1e308], 3, None, None, [1, 1, 1]),
        # a reversed range is kept as given: descending edges, nothing inside
        ([0.0, 1.0], 2, (1.7e308, -1.7e308), [1.7e308, 0.0, -1.7e308], [0, 0]),
    ],
)
def test_histogram_spans_past_the_largest_double(values, bins, rng, edges, counts):
    got_edges, got_counts = q.histogram(values, bins, range=rng)
    assert all(math.isfinite(e) for e in got_edges)
    lo, hi = rng if rng else (min(values), max(values))
    assert got_edges[0] == lo and got_edges[-1] == hi
    step = 1 if lo < hi else -1
    assert all((b - a) * step > 0 for a, b in zip(got_edges, got_edges[1:]))
    if edges is not None:
        assert got_edges == edges
    assert got_counts == counts
    assert sum(got_counts) == sum(1 for v in values if min(lo, hi) <= v <= max(lo, hi) and lo <= hi)
    # the same data scaled down: the same counts and, scaled back, the same edges
    small = q.histogram([v * DOWN for v in values], bins, range=rng and (rng[0] * DOWN, rng[1] * DOWN))
    assert small[1] == got_counts
    # (the scaled last edge may round a step past the range, which the clamp removes)
    assert [min(max(e / DOWN, min(lo, hi)), max(lo, hi)) for e in small[0]] == got_edges
    if lo < hi:
        ref, _ = np.histogram(np.array(values) * DOWN, bins, range=(lo * DOWN, hi * DOWN))
        assert got_counts == ref.tolist()


@pytest.mark.parametrize("values, bins", [([-1e308, 1e308, 0.0, 1.0], 4), ([-BIG, BIG, 5.0], 1), ([0.0, BIG], 3)])
def test_histogram_density_past_the_largest_double(values, bins):
    edges, dens = q.histogram(values, bins, density=True)
    assert all(math.isfinite(d) and d >= 0 for d in dens)
    # widths near 1e308 (taken in halves) times densities near 1e-308: the integral is still 1
    assert 2 * sum(d * (b / 2 - a / 2) for d, a, b in zip(dens, edges, edges[1:])) == pytest.approx(1.0, rel=1e-9)
    _, small = q.histogram([v * DOWN for v in values], bins, density=True)
    assert [d / DOWN for d in small] == pytest.approx(dens, rel=1e-9)


@pytest.mark.parametrize(
    "values, bins, rng, width",
    [
        ([1.5e-322, -4.2e-322], 4, None, "1.43e-322"),
        ([0.0, 5e-324], 1, (0.0, 5e-324), "5e-324"),
        ([1e-320, -4e-320], 4, None, "1.25e-320"),
    ],
)
def test_histogram_density_beyond_the_largest_double_is_a_value_error(values, bins, rng, width):
    # bins a few subnormals wide: one value in them has a density past 1e308
    with pytest.raises(ValueError) as info:
        q.histogram(values, bins, range=rng, density=True)
    assert str(info.value) == (f"histogram: with bins {width} wide the density passes the largest float; argument "
                               "'density' needs wider bins (a wider 'range' or fewer 'bins')")
    assert sum(q.histogram(values, bins, range=rng)[1]) >= 1  # the counts themselves are fine

def test_histogram_refuses_huge_bin_counts():
    with pytest.raises(MemoryError) as info:
        q.histogram([1.0], 10**9)
    assert str(info.value) == (
        "histogram would allocate 1000000000 bins (16.0 GB, limit 4 GB); reduce the resolution or the bin count")
    with pytest.raises(MemoryError, match="^histogram would allocate 18446744073709551615 bins"):
        q.histogram([1.0], 2**64 - 1)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(bins=-1), OverflowError, "out of range integral type conversion attempted"),
        (dict(range=[0, 1]), TypeError, "argument 'range': "),
        (dict(range=(0, 1, 2)), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (dict(density=1), TypeError, "argument 'density': "),
        (dict(values="12"), TypeError, "argument 'values': "),
    ],
)
def test_histogram_argument_errors(kwargs, exc, message):
    args = dict(values=[1.0, 2.0], bins=3)
    args.update(kwargs)
    with pytest.raises(exc) as info:
        q.histogram(**args)
    assert str(info.value).startswith(message)


# ---------------------------------------------------------------- hist2d


def test_hist2d_layout_is_row_major_by_y():
    grid = q.hist2d([0.1, 0.9, 0.9], [0.1, 0.1, 0.9], 2, 3, 0, 1, 0, 1)
    # (0.1, 0.1) -> ix 0, iy 0; (0.9, 0.1) -> ix 1, iy 0; (0.9, 0.9) -> ix 1, iy 2
    assert grid == [1, 1, 0, 0, 0, 1]


@pytest.mark.parametrize(
    "xs, ys, args, expected",
    [
        ([1, 1, 2], [0.5, 0.2, 0.5], (1, 1, 1, 1, 0, 1), [2]),  # xlo = xhi: only x == xlo, in column 0
        ([1, 0, 2, NAN, 0.5], [0, 0, 0, 0, INF], (2, 1, 0, 1, 0, 1), [1, 1]),  # upper edge in the last bin
        ([0.5, 0.5], [0.5, 0.7, 0.9], (1, 1, 0, 1, 0, 1), [2]),  # surplus ys ignored
        ([0.5], [0.5], (2, 2, 1, 0, 0, 1), [0, 0, 0, 0]),  # reversed x range holds nothing
    ],
)
def test_hist2d_cases(xs, ys, args, expected):
    assert q.hist2d(xs, ys, *args) == expected


def test_hist2d_matches_numpy():
    rng = np.random.default_rng(11)
    x = rng.standard_normal(300_000)
    y = rng.standard_normal(300_000) * 2 + 1
    grid = np.array(q.hist2d(x, y, 40, 30, -2, 2, -3, 5)).reshape(30, 40)
    ref, _, _ = np.histogram2d(x, y, bins=(40, 30), range=((-2, 2), (-3, 5)))
    assert np.array_equal(grid, ref.T)


@pytest.mark.parametrize(
    "xs, ys, nx, ny, box, expected",
    [
        # spans of 2e308 on x, on y and on both; 0 lies on the inner edge and goes up
        ([-1e308, 1e308, 0.0], [0.5, 0.5, 0.5], 2, 1, (-1e308, 1e308, 0, 1), [1, 2]),
        ([0.5, 0.5, 0.5], [-1e308, 1e308, 0.0], 1, 2, (0, 1, -1e308, 1e308), [1, 2]),
        ([-BIG, BIG, -1e300, 1e308], [BIG, -BIG, 1e300, -1e300], 2, 2, (-BIG, BIG, -BIG, BIG), [0, 2, 2, 0]),
        ([-1.7e308, 1.7e308, 1e307], [0.0, 0.0, 0.0], 4, 1, (-1.7e308, 1.7e308, -1, 1), [1, 0, 1, 1]),
    ],
)
def test_hist2d_spans_past_the_largest_double(xs, ys, nx, ny, box, expected):
    got = q.hist2d(xs, ys, nx, ny, *box)
    assert got == expected
    assert got == q.hist2d([x * DOWN for x in xs], [y * DOWN for y in ys], nx, ny, *[b * DOWN for b in box])
    ref, _, _ = np.histogram2d(np.array(xs) * DOWN, np.array(ys) * DOWN, bins=(nx, ny),
                               range=((box[0] * DOWN, box[1] * DOWN), (box[2] * DOWN, box[3] * DOWN)))
    assert got == ref.T.ravel().tolist()


@pytest.mark.parametrize("nx, ny", [(0, 3), (3, 0), (0, 0)])
def test_hist2d_needs_bins(nx, ny):
    with pytest.raises(ValueError) as info:
        q.hist2d([1], [1], nx, ny, 0, 1, 0, 1)
    assert str(info.value) == "hist2d needs at least one bin on each axis; got nx=0 or ny=0"


def test_hist2d_refuses_huge_grids():
    with pytest.raises(MemoryError) as info:
        q.hist2d([1], [1], 100000, 10000, 0, 1, 0, 1)
    assert str(info.value) == (
        "hist2d would allocate 100000 x 10000 bins (8.0 GB, limit 4 GB); reduce the resolution or the bin count")


# ---------------------------------------------------------------- hexbin


def test_hexbin_lattice_sizes_and_spacing():
    cells, sx, sy = q.hexbin([], [], 10, 0, 1, 0, 1)
    assert len(cells) == 11 * 6 + 10 * 5 == 116
    pad = 1e-9
    assert sx == pytest.approx((1 + 2 * pad) / 10, rel=1e-15)
    assert sy == 0.2
    # lattice A row by row, then lattice B at the cell centres
    assert cells[0][:2] == pytest.approx((-pad, 0.0))
    assert cells[1][:2] == pytest.approx((-pad + sx, 0.0))
    assert cells[11][:2] == pytest.approx((-pad, sy))
    assert cells[66][:2] == pytest.approx((-pad + sx / 2, sy / 2))
    assert all(c[2] == 0 for c in cells)


def hex_count(cells, x, y):
    return sum(c[2] for c in cells if math.isclose(c[0], x, abs_tol=1e-12) and math.isclose(c[1], y, abs_tol=1e-12))


def test_hexbin_points_on_lattice_points_and_centres():
    cells, sx, sy = q.hexbin([], [], 4, 0, 4, 0, 4)
    xmin = cells[0][0]
    # exactly on lattice-A points; exactly on a lattice-B centre; NaN skipped
    xs = [xmin + 1 * sx, xmin + 2 * sx, xmin + 2.5 * sx, NAN, 1.0]
    ys = [0 * sy, 1 * sy, 0.5 * sy, 1.0, NAN]
    cells, _, _ = q.hexbin(xs, ys, 4, 0, 4, 0, 4)
    assert sum(c[2] for c in cells) == 3
    assert hex_count(cells, xmin + sx, 0) == 1
    assert hex_count(cells, xmin + 2 * sx, sy) == 1
    assert hex_count(cells, xmin + 2.5 * sx, 0.5 * sy) == 1


def test_hexbin_every_sample_goes_to_its_nearest_centre():
    rng = np.random.default_rng(5)
    x, y = rng.uniform(0, 3, 5000), rng.uniform(-1, 1, 5000)
    cells, sx, sy = q.hexbin(x, y, 6, 0, 3, -1, 1)
    centres = np.array([(c[0], c[1]) for c in cells])
    counts = np.array([c[2] for c in cells])
    assert counts.sum() == 5000
    # nearest in the metric that makes the cells regular hexagons
    d = ((x[:, None] - centres[None, :, 0]) / sx) ** 2 + 3 * ((y[:, None] - centres[None, :, 1]) / sy) ** 2
    nearest = np.bincount(d.argmin(axis=1), minlength=len(cells))
    assert np.array_equal(nearest, counts)


@pytest.mark.parametrize(
    "lo, hi, expected",
    [
        (0, 0, (-0.1, 0.1)),
        (2, 2, (1.8, 2.2)),
        (-2, -2, (-2.2, -1.8)),
        (3, 1, (1, 3)),
    ],
)
def test_hexbin_empty_and_reversed_ranges(lo, hi, expected):
    cells, sx, sy = q.hexbin([], [], 2, 0, 1, lo, hi)
    ny = max(math.floor(2 / SQRT3), 1)
    assert sy == pytest.approx((expected[1] - expected[0]) / ny)
    assert cells[0][1] == pytest.approx(expected[0])


def test_hexbin_samples_outside_the_lattice_are_dropped():
    cells, _, _ = q.hexbin([100.0, -100.0, 0.5], [0.5, 0.5, 0.5], 4, 0, 1, 0, 1)
    assert sum(c[2] for c in cells) == 1


def test_hexbin_refuses_huge_grids():
    with pytest.raises(MemoryError, match=r"^hexbin would allocate two lattices of 100001 x 57736 and 100000 x "
                                          r"57735 cells \(369\.5 GB, limit 4 GB\); reduce the resolution"):
        q.hexbin([1], [1], 100000, 0, 1, 0, 1)
    with pytest.raises(MemoryError, match="^hexbin would allocate"):
        q.hexbin([1], [1], 2**64 - 1, 0, 1, 0, 1)


def test_hexbin_gridsize_zero_behaves_as_one():
    assert q.hexbin([0.5], [0.5], 0, 0, 1, 0, 1) == q.hexbin([0.5], [0.5], 1, 0, 1, 0, 1)



@pytest.mark.parametrize(
    "xs, ys, gridsize, box",
    [
        ([-1e308, 1e308, 0.0], [0.0, 0.0, 0.0], 2, (-1e308, 1e308, -1, 1)),
        ([0.0, 0.3, -0.3], [-1e308, 1e308, 0.0], 4, (-1, 1, -1e308, 1e308)),
        ([-1.7e308, 1.7e308, 1e308, -5e307, 0.0], [-1.7e308, 1.7e308, 1e308, 0.0, 0.0], 7,
         (-1.7e308, 1.7e308, -1.7e308, 1.7e308)),
    ],
)
def test_hexbin_spans_past_the_largest_double(xs, ys, gridsize, box):
    cells, sx, sy = q.hexbin(xs, ys, gridsize, *box)
    assert math.isfinite(sx) and math.isfinite(sy) and sx > 0 and sy > 0
    assert all(math.isfinite(c[0]) and math.isfinite(c[1]) for c in cells)
    assert sum(c[2] for c in cells) == len(xs)
    nx = gridsize
    ny = max(math.floor(nx / SQRT3), 1)
    row = [c[0] for c in cells[: nx + 1]]
    assert row == sorted(row) and len(set(row)) == nx + 1
    # scaled down by a power of two the lattices and counts are the same
    small, ssx, ssy = q.hexbin([x * DOWN for x in xs], [y * DOWN for y in ys], gridsize, *[b * DOWN for b in box])
    assert (sx, sy) == (ssx / DOWN, ssy / DOWN)
    assert [(c[0], c[1], c[2]) for c in cells] == [(x / DOWN, y / DOWN, n) for x, y, n in small]
    assert len(cells) == (nx + 1) * (ny + 1) + nx * ny


@pytest.mark.parametrize(
    "gridsize, box, message",
    [
        # one cell cannot be 2e308 wide, one row cannot be 2e308 high
        (1, (-1e308, 1e308, 0, 1), "hexbin: the x range from -1e+308 to 1e+308 is too wide for one cell of finite "
                                   "width; argument 'gridsize' must be at least 2, or narrow 'xlo' and 'xhi'"),
        (3, (0, 1, -1e308, 1e308), "hexbin: the y range from -1e+308 to 1e+308 is too wide for one cell of finite "
                                   "width; argument 'gridsize' must be at least 4, or narrow 'ylo' and 'yhi'"),
    ],
)
def test_hexbin_cells_that_cannot_be_finite_are_refused(gridsize, box, message):
    with pytest.raises(ValueError) as info:
        q.hexbin([0.0], [0.0], gridsize, *box)
    assert str(info.value) == message


@pytest.mark.parametrize("v", [BIG, -BIG, 1.7e308])
def test_hexbin_widens_an_empty_range_next_to_the_largest_double(v):
    cells, sx, sy = q.hexbin([v], [v], 4, v, v, v, v)
    assert math.isfinite(sx) and math.isfinite(sy) and sx > 0 and sy > 0
    assert all(math.isfinite(c[0]) and math.isfinite(c[1]) for c in cells)
    assert sum(c[2] for c in cells) == 1
    xs = [c[0] for c in cells[:5]]
    assert xs[0] <= v <= xs[-1] + sx / 2


def part_hexbin(xs, ys, gridsize, xlo, xhi, ylo, yhi):
    """The hexbin formulas step by step in Python floats (the same doubles)."""
    nx = max(gridsize, 1)
    ny = max(math.floor(nx / SQRT3), 1)

    def axis(lo, hi):
        mn, mx = min(lo, hi), max(lo, hi)
        if mx > mn:
            return mn, mx
        if mn == 0 and mx == 0:
            return -0.1, 0.1
        return mn - abs(mn) * 0.1, mx + abs(mx) * 0.1

    def round_away(v):
        t = math.trunc(v)
        return t + math.copysign(1, v) if abs(v - t) >= 0.5 else t

    xmin, xmax = axis(xlo, xhi)
    ymin, ymax = axis(ylo, yhi)
    p = (xmax - xmin) * 1e-9
    xmin -= p
    xmax += p
    sx, sy = (xmax - xmin) / nx, (ymax - ymin) / ny
    a = [0] * ((nx + 1) * (ny + 1))
    b = [0] * (nx * ny)
    for x, y in zip(xs, ys):
        if not (math.isfinite(x) and math.isfinite(y)):
            continue
        u, t = (x - xmin) / sx, (y - ymin) / sy
        ia, ja = round_away(u), round_away(t)
        da = (u - ia) * (u - ia) + 3 * ((t - ja) * (t - ja))
        ib, jb = math.floor(u), math.floor(t)
        db = (u - ib - 0.5) * (u - ib - 0.5) + 3 * ((t - jb - 0.5) * (t - jb - 0.5))
        if db >= da:
            if 0 <= ia < nx + 1 and 0 <= ja < ny + 1:
                a[int(ia) * (ny + 1) + int(ja)] += 1
        elif 0 <= ib < nx and 0 <= jb < ny:
            b[ib * ny + jb] += 1
    cells = [(xmin + ia * sx, ymin + ja * sy, float(a[ia * (ny + 1) + ja]))
             for ja in range(ny + 1) for ia in range(nx + 1)]
    cells += [(xmin + (ib + 0.5) * sx, ymin + (jb + 0.5) * sy, float(b[ib * ny + jb]))
              for jb in range(ny) for ib in range(nx)]
    return cells, sx, sy


@pytest.mark.parametrize(
    "seed, gridsize, box",
    [(1, 5, (0, 3, -1, 1)), (2, 9, (-2.5, 2.5, 1e-3, 7e-3)), (3, 4, (1e6, 1e6 + 3, -1e-6, 1e-6)),
     (4, 3, (2, 2, 5, 5))],
)
def test_hexbin_ordinary_ranges_follow_the_formulas_bit_for_bit(seed, gridsize, box):
    rng = np.random.default_rng(seed)
    xlo, xhi, ylo, yhi = box
    xs = rng.uniform(min(xlo, xhi) - 0.2 * abs(xhi - xlo) - 0.1, max(xlo, xhi) + 0.1, 300).tolist()
    ys = rng.uniform(min(ylo, yhi) - 0.1 * abs(yhi - ylo), max(ylo, yhi) + 0.1 * abs(yhi - ylo) + 0.1, 300).tolist()
    assert q.hexbin(xs, ys, gridsize, *box) == part_hexbin(xs, ys, gridsize, *box)
