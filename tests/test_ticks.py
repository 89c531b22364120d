"""nice_ticks: tick values and their labels."""
import math
import random
import sys
from fractions import Fraction

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import _quillmar_core as q

NAN, INF = math.nan, math.inf


@pytest.mark.parametrize(
    "vmin, vmax, max_ticks, expected",
    [
        (0, 1, 7, [(0.0, "0.0"), (0.2, "0.2"), (0.4, "0.4"), (0.6, "0.6"), (0.8, "0.8"), (1.0, "1.0")]),
        (1, 0, 7, [(0.0, "0.0"), (0.2, "0.2"), (0.4, "0.4"), (0.6, "0.6"), (0.8, "0.8"), (1.0, "1.0")]),
        (0, 100, 7, [(0.0, "0"), (20.0, "20"), (40.0, "40"), (60.0, "60"), (80.0, "80"), (100.0, "100")]),
        (0, 2.5, 7, [(0.0, "0.0"), (0.5, "0.5"), (1.0, "1.0"), (1.5, "1.5"), (2.0, "2.0"), (2.5, "2.5")]),
        (-1, 1, 7, [(-1.0, "-1.0"), (-0.5, "-0.5"), (0.0, "0.0"), (0.5, "0.5"), (1.0, "1.0")]),
        # no multiple of the step 0.5 in range: the bounds, with the step's one decimal
        (0.55, 0.85, 2, [(0.55, "0.6"), (0.85, "0.8")]),
        (5, 5, 7, [(5.0, "5")]),
        (0.5, 0.5, 7, [(0.5, "0")]),  # tie rounded to even
        (NAN, 1, 7, [(1.0, "1")]),
        (0, INF, 7, [(0.0, "0")]),
        (-INF, 3, 7, [(-INF, "-inf")]),
        (0, 10, 3, [(0.0, "0"), (5.0, "5"), (10.0, "10")]),
        (-0.3, -0.1, 7, [(-0.3, "-0.30"), (-0.25, "-0.25"), (-0.2, "-0.20"), (-0.15, "-0.15"), (-0.1, "-0.10")]),
        (1e-7, 5e-7, 5, [(1e-7, "0.0000001"), (2e-7, "0.0000002"), (3e-7, "0.0000003"), (4e-7, "0.0000004"),
                         (5e-7, "0.0000005")]),
    ],
)
def test_ticks(vmin, vmax, max_ticks, expected):
    assert q.nice_ticks(vmin, vmax, max_ticks) == expected


def test_twelve_digit_rounding_removes_float_noise():
    values = [v for v, _ in q.nice_ticks(0.1, 0.7)]
    assert values == [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7]
    assert 0.30000000000000004 not in values


def test_zero_tick_is_positive_zero_and_unsigned():
    (v, label), = [t for t in q.nice_ticks(-1, 1) if t[0] == 0]
    assert math.copysign(1, v) == 1 and label == "0.0"
    assert q.nice_ticks(-0.0, -0.0) == [(0.0, "0")]


@pytest.mark.parametrize("vmin, vmax", [(0, 1), (-3.7, 12.2), (1e5, 1e5 + 3)])
def test_max_ticks_zero_one_and_two_agree(vmin, vmax):
    assert q.nice_ticks(vmin, vmax, 0) == q.nice_ticks(vmin, vmax, 1) == q.nice_ticks(vmin, vmax, 2)


def test_keyword_and_default():
    assert q.nice_ticks(vmin=0, vmax=1, max_ticks=7) == q.nice_ticks(0, 1)


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((0, 1, -1), OverflowError, "out of range integral type conversion attempted"),
        ((0, 1, 2.0), TypeError, "argument 'max_ticks': "),
        (("0", 1), TypeError, "argument 'vmin': "),
    ],
)
def test_argument_errors(args, exc, message):
    with pytest.raises(exc) as info:
        q.nice_ticks(*args)
    assert str(info.value).startswith(message)


def test_huge_max_ticks_is_refused_with_the_count():
    with pytest.raises(MemoryError) as info:
        q.nice_ticks(0, 1, 10**9)
    assert str(info.value) == (
        "nice_ticks would allocate 500000000 ticks (50.0 GB, limit 4 GB); reduce the resolution or the bin count")


def test_large_max_ticks_within_the_limit_is_honoured():
    ticks = q.nice_ticks(0, 1, 1001)
    assert len(ticks) == 1001 and ticks[1] == (0.001, "0.001") and ticks[-1] == (1.0, "1.000")


@pytest.mark.parametrize("max_ticks", [2**63, 2**64 - 1])
def test_max_ticks_beyond_any_count_is_refused(max_ticks):
    with pytest.raises(MemoryError, match="^nice_ticks would allocate "):
        q.nice_ticks(0, 1, max_ticks)


BIG = sys.float_info.max


@pytest.mark.parametrize(
    "lo, hi, expected",
    [
        # the bounds widened by the tolerance overflow although the span does not
        (0.0, BIG, [0.0, 5e307, 1e308, 1.5e308]),
        (-BIG, 5e-324, [-1.5e308, -1e308, -5e307, 0.0]),
        (-BIG, -BIG / 2, [-1.6e308, -1.4e308, -1.2e308, -1e308]),
    ],
)
def test_ranges_next_to_the_largest_doubles(lo, hi, expected):
    assert [v for v, _ in q.nice_ticks(lo, hi)] == pytest.approx(expected, rel=1e-12)


def test_overflowing_span_is_a_value_error():
    with pytest.raises(ValueError, match="^nice_ticks: the span overflows.*vmax - vmin"):
        q.nice_ticks(-1e308, 1e308)


@pytest.mark.parametrize(
    "lo, hi, n", [(1e17, 1e17 + 64, 7), (1e12, 999999999999.9999, 6), (-1e16, -1e16 + 4, 7)]
)
def test_ranges_finer_than_their_precision_give_distinct_ticks(lo, hi, n):
    # multiples of the step beyond 2**53, where k + 1 == k in floating point: the
    # loop still ends and no tick is repeated
    values = [v for v, _ in q.nice_ticks(lo, hi, n)]
    assert 1 <= len(values) <= n
    assert len(set(values)) == len(values)


def part_step(span, n):
    m = 10.0 ** math.floor(math.log10(span / n))
    limit = (n - 1) + 1e-9
    for c in (1.0, 2.0, 2.5, 5.0):
        if span / (c * m) <= limit:
            return c * m
    return 10 * m


def round_away(v):
    t = math.trunc(v)
    return t + math.copysign(1.0, v) if abs(v - t) >= 0.5 else float(t)


def part_ticks(vmin, vmax, max_ticks):
    """The tick locator step by step in Python floats, for ranges whose sums stay finite."""
    n = max(max_ticks, 2)
    lo, hi = min(vmin, vmax), max(vmin, vmax)
    s2 = hi - lo
    step2 = 1.0 if s2 == 0 else part_step(s2, n)
    d = 17
    for w in range(18):
        x = 10.0**w * abs(step2)
        if x >= 0.999999999 and abs(x - round_away(x)) < 1e-6 * x:
            d = w
            break
    if lo == hi:
        values = [lo]
    else:
        step = part_step(hi - lo, n)
        eps = 1e-9 * step
        k0, k1 = math.ceil((lo - eps) / step), math.floor((hi + eps) / step)
        values = [] if k1 >= k0 else [lo, hi]
        k = float(k0)
        while k1 >= k0 and k <= k1 + 0.5:
            v = step * k
            if v != 0:
                e = math.floor(math.log10(abs(v)))
                f = 10.0 ** (11.0 - e)
                if math.isfinite(f) and f != 0:
                    v = round_away(v * f) / f
            values.append(v + 0.0)
            k += 1
    labels = []
    for v in values:
        text = "%.*f" % (d, v + 0.0)
        if text.startswith("-0") and set(text[1:]) <= set("0."):
            text = text[1:]
        labels.append(text)
    return list(zip(values, labels))


def ordinary_ranges():
    rnd = random.Random(7)
    cases = [(0, 1, 7), (-3.7, 12.2, 7), (1e5, 1e5 + 3, 5), (0.1, 0.7, 7), (-1e-12, 3e-12, 9), (2.5e20, 7.5e20, 4)]
    for _ in range(400):
        mag = 10.0 ** rnd.uniform(-30, 30)
        lo = rnd.uniform(-1, 1) * mag
        hi = lo + mag * 10.0 ** rnd.uniform(-6, 1)
        cases.append((lo, hi, rnd.choice([0, 2, 3, 5, 7, 10, 21, 30])))
    return cases


def test_ordinary_ranges_follow_the_locator_bit_for_bit():
    for vmin, vmax, n in ordinary_ranges():
        got = q.nice_ticks(vmin, vmax, n)
        assert repr(got) == repr(part_ticks(vmin, vmax, n)), (vmin, vmax, n)


TWO53 = 2.0**53


@pytest.mark.parametrize(
    "lo, hi, max_ticks, expected",
    [
        # the doubles here are 2 apart: a step of 1 cannot be shown, the bounds stand
        (TWO53, TWO53 + 4, 7, [TWO53, TWO53 + 4]),
        (-1e16 - 20, -1e16, 21, [-1e16 - 20, -1e16]),
        # a step of 2 can: every even integer, none rounded to 12 digits
        (TWO53 - 4, TWO53 + 4, 7, [TWO53 - 4, TWO53 - 2, TWO53, TWO53 + 2, TWO53 + 4]),
        (1e15, 1e15 + 10, 21, [1e15 + 0.5 * k for k in range(21)]),
        (22688129810279.56, 22688129810279.58, 3, None),
        (1 - 1e-14, 1.0, 7, None),
        (-2.5676387589999395e161, -2.5676387589998296e161, 21, None),
        # quotients past 2^52 with the 10m fallback step: once 22 ticks for 21
        (4.64115648215743e-298, 4.6411564821574505e-298, 21, None),
    ],
)
def test_ranges_narrow_for_their_magnitude_keep_ticks_in_range(lo, hi, max_ticks, expected):
    ticks = q.nice_ticks(lo, hi, max_ticks)
    values = [v for v, _ in ticks]
    if expected is not None:
        assert values == expected
    assert 2 <= len(values) <= max(max_ticks, 2)
    assert all(a < b for a, b in zip(values, values[1:]))
    ulp = math.ulp(max(abs(lo), abs(hi)))
    assert lo - 4 * ulp <= values[0] and values[-1] <= hi + 4 * ulp
    assert len({len(s.partition(".")[2]) for _, s in ticks}) == 1
    if values != [lo, hi]:
        # every tick is the product of the step and its multiple, correctly rounded
        step = part_step(hi - lo, max(max_ticks, 2))
        k0 = math.ceil(Fraction(lo) / Fraction(step) - Fraction(1, 10**9))
        k1 = math.floor(Fraction(hi) / Fraction(step) + Fraction(1, 10**9))
        assert values == [float(Fraction(step) * k) for k in range(k0, k1 + 1)]


def test_subnormal_span_gives_the_bounds():
    lo, hi = -5e-324, 5e-324
    assert [v for v, _ in q.nice_ticks(lo, hi)] == [lo, hi]


finite = st.floats(min_value=-1e12, max_value=1e12, allow_nan=False, allow_infinity=False)


@settings(max_examples=300, deadline=None)
@given(finite, finite, st.integers(min_value=0, max_value=20))
def test_tick_properties(a, b, max_ticks):
    ticks = q.nice_ticks(a, b, max_ticks)
    lo, hi = min(a, b), max(a, b)
    values = [v for v, _ in ticks]
    labels = [s for _, s in ticks]
    assert values == sorted(values)
    if lo == hi:
        assert len(ticks) == 1
        return
    n = max(max_ticks, 2)
    # the step keeps span / step below n; the 1e-9 tolerance at the ends may add one
    assert len(ticks) <= n + 1
    span = hi - lo
    # beyond this, rounding to 12 significant digits dominates the step
    assume(span >= 1e-3 * max(abs(a), abs(b)))
    for v in values:
        assert lo - 1e-6 * span <= v <= hi + 1e-6 * span
    # one number of decimals for every label, and each label shows its value
    decimals = {len(s.partition(".")[2]) for s in labels}
    assert len(decimals) == 1
    d = decimals.pop()
    for v, s in ticks:
        assert abs(float(s) - v) <= 0.5 * 10.0**-d * (1 + 1e-9) + abs(v) * 1e-15
        assert not (s.startswith("-") and float(s) == 0)
    # equal steps between ticks at multiples of the step
    if len(values) >= 3:
        steps = [y - x for x, y in zip(values, values[1:])]
        assert max(steps) - min(steps) <= 1e-9 * max(abs(lo), abs(hi), span)
        mantissa = steps[0] / 10.0 ** math.floor(math.log10(steps[0]))
        assert any(math.isclose(mantissa, m, rel_tol=1e-6) for m in (1, 2, 2.5, 5, 10))
