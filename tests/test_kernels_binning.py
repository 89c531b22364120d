"""histogram, hist2d and hexbin, with the allocation guard they share."""
import math

import numpy as np
import pytest

import _quillmar_core as q

NAN, INF = math.nan, math.inf
SQRT3 = 1.7320508075688772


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
