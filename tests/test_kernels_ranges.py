"""data_range, positive_range, paired_range and offset_range."""
import array
import math
import sys

import numpy as np
import pytest

import _quillmar_core as q

NAN, INF = math.nan, math.inf
BIG = sys.float_info.max


def sign(x):
    return math.copysign(1.0, x)


@pytest.mark.parametrize(
    "values, expected",
    [
        ([NAN, 1, INF, -2], (-2.0, 1.0)),
        ([], None),
        ([NAN], None),
        ([INF, -INF, NAN], None),
        ([3], (3.0, 3.0)),
        ([5e-324, -1e308, 1e308], (-1e308, 1e308)),
    ],
)
def test_data_range(values, expected):
    assert q.data_range(values) == expected


@pytest.mark.parametrize(
    "values, expected",
    [
        ([0, -1, 3, 0.5], (0.5, 3.0)),
        ([0, -1], None),
        ([-0.0, 0.0, NAN, INF], None),
        ([5e-324, 2], (5e-324, 2.0)),  # positive subnormals count
    ],
)
def test_positive_range(values, expected):
    assert q.positive_range(values) == expected


@pytest.mark.parametrize("n", [2, 3, 4, 5, 7, 8, 9, 1001])
@pytest.mark.parametrize("fn", [q.data_range, q.positive_range])
def test_every_position_counts(fn, n):
    # the extreme value at each index, around the vectorised body and its tail
    for i in range(n):
        base = np.full(n, 2.0)
        base[i] = 7.0
        assert fn(base) == (2.0, 7.0)
        base[i] = 1.0
        assert fn(base) == (1.0, 2.0)
        base[i] = NAN
        assert fn(base) == (2.0, 2.0)


@pytest.mark.parametrize(
    "values, lo_sign, hi_sign",
    [
        ([0.0, -0.0], 1, 1),
        ([-0.0, 0.0], -1, -1),
        ([NAN, 5.0, 3.0, 1.0, -0.0, 0.0, 0.0], -1, 1),
        # the two zeros fall into different vector lanes; the earlier one wins
        ([1.0, 0.0, 1.0, 1.0, -0.0, 1.0, 1.0, 1.0], 1, 1),
        ([-1.0, 0.0, -1.0, -1.0, -0.0, -1.0, -1.0, -1.0], -1, 1),
        ([1.0, -0.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.0], -1, 1),
        ([-1.0] * 5 + [-0.0, 0.0], 1, -1),
    ],
)
def test_ties_between_zeros_keep_the_first(values, lo_sign, hi_sign):
    lo, hi = q.data_range(np.array(values))
    if lo == 0:
        assert sign(lo) == lo_sign
    if hi == 0:
        assert sign(hi) == hi_sign


def test_data_range_matches_numpy_on_random_data():
    rng = np.random.default_rng(7)
    for n in (0, 1, 2, 5, 31, 1000, 100003):
        v = rng.standard_normal(n) * 1e3
        v[rng.random(n) < 0.05] = NAN
        v[rng.random(n) < 0.01] = INF
        v[rng.random(n) < 0.01] = -INF
        finite = v[np.isfinite(v)]
        expected = (float(finite.min()), float(finite.max())) if finite.size else None
        assert q.data_range(v) == expected
        pos = finite[finite > 0]
        assert q.positive_range(v) == ((float(pos.min()), float(pos.max())) if pos.size else None)


@pytest.mark.parametrize(
    "values",
    [
        lambda: [1.0, 4.0, -2.5],
        lambda: (1, 4, -2),
        lambda: np.array([1.0, 4.0, -2.5]),
        lambda: np.array([1.0, 4.0, -2.5], dtype=np.float32),
        lambda: np.array([1.0, 9.0, 4.0, 9.0, -2.5])[::2],
        lambda: array.array("d", [1.0, 4.0, -2.5]),
        lambda: range(-2, 5),
    ],
)
def test_accepted_float_arrays(values):
    lo, hi = q.data_range(values())
    assert lo in (-2.5, -2.0) and hi == 4.0


@pytest.mark.parametrize("bad", ["123", {1.0, 2.0}, 3.0, None, [1.0, "x"]])
def test_rejected_values_name_the_argument(bad):
    with pytest.raises(TypeError, match="^argument 'values': "):
        q.data_range(bad)


@pytest.mark.parametrize(
    "xs, ys, expected",
    [
        ([100, 1, 2], [NAN, 5, 6], ((1.0, 2.0), (5.0, 6.0))),
        ([1, 2, 3], [4, 5], ((1.0, 2.0), (4.0, 5.0))),
        ([1, INF], [4, 5], ((1.0, 1.0), (4.0, 4.0))),
        ([NAN, 1], [1, -INF], None),
        ([], [1, 2], None),
    ],
)
def test_paired_range(xs, ys, expected):
    assert q.paired_range(xs, ys) == expected


@pytest.mark.parametrize(
    "values, offsets, two_sided, expected",
    [
        ([10], [2], True, (8.0, 12.0)),
        ([10], [2], False, (12.0, 12.0)),
        ([10, 0], [INF, 1], True, (-1.0, 1.0)),  # the infinite offset drops only its own entry
        # an end of two finite numbers past the largest double stands at the largest one
        ([1e308], [1e308], True, (0.0, BIG)),
        ([1, 2, 3], [0.5], True, (0.5, 1.5)),
        ([NAN], [1], True, None),
        ([], [], True, None),
    ],
)
def test_offset_range(values, offsets, two_sided, expected):
    assert q.offset_range(values, offsets, two_sided) == expected


@pytest.mark.parametrize(
    "values, offsets, two_sided, expected",
    [
        ([1e308], [1e308], False, (BIG, BIG)),
        ([-1e308, 3], [1e308, 1], True, (-BIG, 4.0)),
        ([-1.7e308], [-1.7e308], True, (-BIG, 0.0)),
        ([BIG, 1.0], [BIG, 2.0], True, (-1.0, BIG)),
        # an infinite offset is still dropped, not taken as an overflow
        ([1e308, 2.0], [INF, 1.0], True, (1.0, 3.0)),
    ],
)
def test_offset_range_ends_past_the_largest_double(values, offsets, two_sided, expected):
    got = q.offset_range(values, offsets, two_sided)
    assert got == expected
    assert all(math.isfinite(v) for v in got)


def test_offset_range_counts_the_difference_first():
    # d = -0 - 0 = -0 comes first; s = -0 + 0 = +0 ties with it and is not taken
    lo, hi = q.offset_range([-0.0], [0.0])
    assert sign(lo) == -1 and sign(hi) == -1


def test_two_sided_must_be_a_bool():
    with pytest.raises(TypeError, match="^argument 'two_sided': "):
        q.offset_range([1], [1], 1)
    assert q.offset_range([1], [1], np.bool_(False)) == (2.0, 2.0)
