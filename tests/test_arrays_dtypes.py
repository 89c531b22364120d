"""Numeric arrays of every real item type and layout give exactly what the same
items give as a list of Python floats (float() of each item: integers rounded to
the nearest double, bools as 0 and 1), for the kernels and the data builders;
shapes the item-by-item path refuses are refused with its very error."""

import array
import warnings

import pytest

import _quillmar_core as qm

np = pytest.importorskip("numpy")

BIG = 2**53 + 1  # the first integer a double cannot hold

# Per dtype: values that stress the conversion (extremes, rounding, signs).
EDGES = {
    "float64": [0.0, -0.0, 1.5, -2.25, 0.1, 1e300, -1e-300, 5e-324, 2.0**60 + 2.0**8],
    "float32": [0.0, -0.0, 1.5, -2.25, 0.1, 3.4e38, -1.2e-38, 1e-45, 16777217.0],
    "float16": [0.0, -0.0, 1.5, -2.25, 0.1, 65504.0, -6e-8, 6.1e-5, 2049.0, 5.96e-8, -65504.0, 3.0e-5],
    "int8": [0, 1, -1, 127, -128, 5],
    "int16": [0, 1, -1, 32767, -32768, 300],
    "int32": [0, 1, -1, 2**31 - 1, -(2**31), 123456789],
    "int64": [0, 1, -1, 2**63 - 1, -(2**63), BIG, -BIG, 2**53 + 3, 2**62 + 2**9 + 1],
    "uint8": [0, 1, 255, 128, 7],
    "uint16": [0, 1, 65535, 40000],
    "uint32": [0, 1, 2**32 - 1, 3000000000],
    "uint64": [0, 1, 2**64 - 1, BIG, 2**63 + 1025, 2**63],
    "bool": [True, False, True, True],
}
DTYPES = sorted(EDGES)


def as_list(a):
    """The item-by-item reading this must agree with."""
    return [float(x) for x in a]


def edge_array(dtype):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.array(EDGES[dtype], dtype=dtype)


def spread_array(dtype, n=257):
    """n values over the dtype's range, not sorted, no two neighbours alike."""
    i = np.arange(n)
    if dtype == "bool":
        return (i * 7 % 3) == 0
    info = np.finfo(dtype) if dtype.startswith("float") else np.iinfo(dtype)
    if dtype.startswith("float"):
        return (((i * 7919) % n) / n * 200.0 - 100.0).astype(dtype)
    lo, hi = int(info.min), int(info.max)
    vals = [lo + (hi - lo) * ((k * 7919) % n) // (n - 1) for k in range(n)]
    return np.array(vals, dtype=dtype)


def layouts(a):
    """The same items as differently laid-out arrays."""
    out = {"contiguous": a.copy()}
    wide = np.empty(a.size * 3, dtype=a.dtype)
    wide[::3] = a
    out["strided"] = wide[::3]
    rev = a[::-1].copy()
    out["reversed"] = rev[::-1]
    out["byteswapped"] = a.astype(a.dtype.newbyteorder())
    if a.dtype.itemsize > 1:
        out["misaligned"] = np.frombuffer(b"\0" + a.tobytes(), dtype=a.dtype, offset=1)
    return out


LAYOUTS = ["contiguous", "strided", "reversed", "byteswapped", "misaligned"]
CASES = [(d, lay) for d in DTYPES for lay in LAYOUTS if not (lay == "misaligned" and d in ("int8", "uint8", "bool"))]


def same(a, b):
    return repr(a) == repr(b)


@pytest.mark.parametrize("dtype,layout", CASES)
def test_each_item_reads_as_its_float(dtype, layout):
    a = layouts(edge_array(dtype))[layout]
    # a one-item view shows the exact double each item became
    for i in range(a.size):
        one = a[i : i + 1]
        assert same(qm.data_range(one), qm.data_range(as_list(one))), (dtype, layout, i)
        assert same(qm.positive_range(one), qm.positive_range(as_list(one))), (dtype, layout, i)


@pytest.mark.parametrize("dtype,layout", CASES)
def test_kernels_agree_with_the_list_path(dtype, layout):
    a = layouts(spread_array(dtype))[layout]
    b = spread_array("float64", a.size)[::-1].copy()
    ref = as_list(a)
    assert same(qm.data_range(a), qm.data_range(ref))
    assert same(qm.paired_range(a, b), qm.paired_range(ref, b))
    assert same(qm.offset_range(a, a), qm.offset_range(ref, ref))
    assert same(qm.histogram(a, 13), qm.histogram(ref, 13))
    lo, hi = min(ref), max(ref) + 1.0
    assert same(qm.hist2d(a, b, 7, 5, lo, hi, -100, 100), qm.hist2d(ref, b, 7, 5, lo, hi, -100, 100))
    assert same(qm.gaussian_kde(a[:40], a[:9], 2.5), qm.gaussian_kde(ref[:40], ref[:9], 2.5))


def test_every_half_reads_as_its_float():
    # All finite float16 values in one array, so the reading goes through its
    # block conversion (subnormals and both zeros included), against the same
    # values as float64: a projection's outputs differ if any input does.
    halves = np.arange(65536, dtype=np.uint16).view(np.float16)
    halves = halves[np.isfinite(halves)]
    wide = halves.astype(np.float64)
    zeros = np.zeros(halves.size)
    args = (30.0, -60.0, -1.0, 2.0, -1.0, 2.0, -1.0, 2.0, 0.5, 0.5, 1.0, 1.0, 1.0)
    assert qm.project3d(halves, zeros, zeros, *args) == qm.project3d(wide, zeros, zeros, *args)
    assert qm.project3d(zeros, zeros, halves[::-1], *args) == qm.project3d(zeros, zeros, wide[::-1], *args)


def _line_svg(xs, ys):
    s = qm.Scene(500, 400)
    s.add_line_xform(xs, ys, 1e-3, 10.0, 2e-16, 5.0, (0, 0, 0, 255), 1.0, simplify=False)
    s.add_band_xform(xs, ys, ys, 1e-3, 10.0, 2e-16, 5.0, (0, 0, 255, 100))
    return s.to_svg()


def _markers_svg(xs, ys):
    s = qm.Scene(500, 400)
    colors = [((i * 37) % 256, (i * 11) % 256, 3, 255) for i in range(len(xs))]
    s.add_markers_xform_colored(xs, ys, 1e-3, 10.0, 2e-16, 5.0, "o", 3.0, colors)
    s.add_markers_xform(xs, ys, 1e-3, 10.0, 2e-16, 5.0, "s", 3.0, (1, 2, 3, 255))
    return s.to_svg()


@pytest.mark.parametrize("dtype,layout", CASES)
def test_builders_agree_with_the_list_path(dtype, layout):
    a = layouts(spread_array(dtype, 101))[layout]
    ref = as_list(a)
    scale = [float(v) * 1e-16 for v in ref]  # keeps 64-bit extremes on the page
    assert _line_svg(a, ref) == _line_svg(ref, ref)
    assert _line_svg(ref, a) == _line_svg(ref, ref)
    assert _markers_svg(a, ref) == _markers_svg(ref, ref)
    assert _markers_svg(scale, a) == _markers_svg(scale, ref)


@pytest.mark.parametrize("dtype", ["float32", "int16", "uint8", "float64"])
def test_colormapped_values_and_dash(dtype):
    values = spread_array(dtype, 48)[::-1]
    lut = qm.colormap_rgba_lut(qm.colormap_table("viridis"), 1.0)

    def svg(vals, dash):
        s = qm.Scene(100, 100)
        lo, hi = min(as_list(values)), max(as_list(values))
        s.add_colormapped_image(vals, 8, 6, lo, hi, lut, True, 0, 0, 50, 50)
        s.add_path([(0, 0), (90, 90)], stroke_color=(0, 0, 0, 255), dash=dash)
        return s.to_svg()

    dash = np.array([3, 1.5, 2], dtype=dtype if dtype != "uint8" else "float32")[::-1]
    assert svg(values, dash) == svg(as_list(values), as_list(dash))


# ---------------------------------------------------------------- byte arguments

BYTE_DTYPES = ["uint8", "int8", "int16", "uint16", "int32", "uint32", "int64", "uint64"]


@pytest.mark.parametrize("dtype", BYTE_DTYPES)
@pytest.mark.parametrize("layout", ["contiguous", "strided", "reversed", "byteswapped"])
def test_image_bytes_from_integer_arrays(dtype, layout):
    w, h = 5, 3
    base = np.array([(i * 53) % 128 for i in range(w * h * 4)], dtype=dtype)
    a = layouts(base)[layout]

    def svg(rgba):
        s = qm.Scene(50, 50)
        s.add_image(rgba, w, h, 0, 0, 50, 30)
        return s.to_svg()

    assert svg(a) == svg(bytes(int(v) for v in base))


@pytest.mark.parametrize(
    "values",
    [
        np.array([0, 256, 3, 4], dtype=np.int16),
        np.array([0, -1, 3, 4], dtype=np.int8),
        np.array([2**64 - 1, 0, 0, 0], dtype=np.uint64),
        np.array([5, 6, 7, -(2**63)], dtype=np.int64)[::-1],
    ],
)
def test_out_of_range_bytes_fail_as_item_by_item(values):
    def err(rgba):
        with pytest.raises(Exception) as e:
            qm.Scene(10, 10).add_image(rgba, 1, 1, 0, 0, 1, 1)
        return e.type, str(e.value)

    kind, message = err(values)
    assert (kind, message) == err([int(v) for v in values])
    assert kind is OverflowError and message.startswith("out of range integral type conversion attempted")
    assert "argument 'rgba'" in message


@pytest.mark.parametrize("dtype", ["float32", "float64", "bool"])
def test_non_integer_bytes_refused_as_before(dtype):
    a = np.zeros(4, dtype=dtype)
    with pytest.raises(TypeError, match="argument 'rgba'"):
        qm.Scene(10, 10).add_image(a, 1, 1, 0, 0, 1, 1)


# ---------------------------------------------------------------- shapes and other exporters


def _error(fn, arg):
    try:
        fn(arg)
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return type(e), str(e)
    return None


@pytest.mark.parametrize("dtype", ["float32", "int64", "uint8", "bool", "float64"])
@pytest.mark.parametrize("shape", [(), (4, 1), (1, 4), (2, 3)])
def test_shapes_the_item_path_refuses_still_fail_the_same(dtype, shape):
    a = np.ones(shape, dtype=dtype)
    got = _error(qm.data_range, a)
    assert got is not None and got[0] is TypeError and got[1].startswith("argument 'values': ")
    # the same shape of float64 takes the same way
    assert got[1] == _error(qm.data_range, np.ones(shape, dtype="float64"))[1]


def test_empty_rows_of_a_two_dimensional_array_are_no_items():
    assert qm.data_range(np.zeros((0, 3), dtype=np.float32)) is None


@pytest.mark.parametrize(
    "obj",
    [
        array.array("i", [3, -7, 2**31 - 1]),
        array.array("Q", [2**64 - 1, BIG, 0]),
        array.array("f", [0.1, -2.5]),
        array.array("b", [-128, 5]),
        memoryview(b"\x00\x07\xff"),
        bytearray(b"\x09\x80"),
        b"\x01\xfe",
        memoryview(np.array([1.5, -3.25, BIG], dtype=">f8")),
        memoryview(np.array([BIG, -5], dtype=">i8")),
        memoryview(np.arange(12, dtype="<u4"))[1::5],
    ],
    ids=lambda o: f"{type(o).__name__}",
)
def test_other_buffer_exporters(obj):
    ref = [float(x) for x in np.asarray(obj).tolist()] if isinstance(obj, memoryview) else [float(x) for x in obj]
    assert same(qm.data_range(obj), qm.data_range(ref))
    assert same(qm.histogram(obj, 4), qm.histogram(ref, 4))


def test_masked_items_stay_with_the_item_path():
    # a subclass that hands out items its own way is read item by item
    m = np.ma.masked_array(np.array([1, 50, 2, 3], dtype=np.float32), mask=[0, 1, 0, 0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert qm.data_range(m) == qm.data_range(list(m)) == (1.0, 3.0)


def test_strings_are_still_refused():
    with pytest.raises(TypeError, match="argument 'values'"):
        qm.data_range("123")
