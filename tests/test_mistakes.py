"""Common caller mistakes: each is an ordinary exception (never the internal-error
class) of the right type whose message names the argument at fault."""
import multiprocessing

import numpy as np
import pytest

import _quillmar_core as q

BLACK = (0, 0, 0, 255)
LUT = bytes(range(256)) * 4  # 256 entries of r, g, b, a


def scene():
    return q.Scene(40, 30)


MISTAKES = [
    # (what the caller did, call, exception class, text the message must hold)
    ("colour with three components", lambda: scene().add_path([(0, 0), (1, 1)], fill_color=(255, 0, 0)),
     ValueError, "argument 'fill_color'"),
    ("colour given as a list", lambda: scene().add_path([(0, 0), (1, 1)], stroke_color=[255, 0, 0, 255]),
     TypeError, "argument 'stroke_color'"),
    ("colour component above 255", lambda: scene().add_path([(0, 0)], fill_color=(0, 0, 0, 256)),
     OverflowError, "argument 'fill_color'"),
    ("colour as floats 0..1", lambda: scene().add_text(1, 10, "x", 10, color=(1.0, 0.0, 0.0, 1.0)),
     TypeError, "argument 'color'"),
    ("one bad colour among many",
     lambda: scene().add_markers_xform_colored([1, 2], [1, 2], 1, 0, 1, 0, "o", 4, [BLACK, (1, 2, 3)]),
     ValueError, "argument 'colors'"),
    ("2-D array where a 1-D one is expected",
     lambda: scene().add_line_xform(np.zeros((3, 2)), [1.0, 2.0, 3.0], 1, 0, 1, 0, BLACK),
     TypeError, "argument 'xs'"),
    ("H x W x 4 uint8 array as image bytes",
     lambda: scene().add_image(np.zeros((2, 2, 4), np.uint8), 2, 2, 0, 0, 10, 10),
     TypeError, "argument 'rgba'"),
    ("a string where numbers are expected", lambda: q.data_range("1 2 3"), TypeError, "argument 'values'"),
    ("fewer values than width x height",
     lambda: scene().add_colormapped_image([0.0, 1.0, 2.0], 2, 2, 0, 3, LUT, True, 0, 0, 2, 2),
     ValueError, "argument 'values'"),
    ("lookup table of the wrong byte count",
     lambda: scene().add_colormapped_image([0.0, 3.0], 2, 1, 0, 3, LUT[:512], True, 0, 0, 2, 1),
     ValueError, "argument 'lut'"),
    ("map_colors with a short lookup table", lambda: q.map_colors([0.0, 1.0], LUT[:400], 0, 1, "linear"),
     ValueError, "argument 'lut'"),
    ("contour colours missing for a band",
     lambda: q.contourf_image([2.5] * 4, 2, 2, [0, 1, 2, 3], bytes(8), 1), ValueError, "argument 'band_lut'"),
    ("colormap from no stops", lambda: q.colormap_table_from_stops([], "oklab"), ValueError, "argument 'stops'"),
    ("unknown colormap name, then its table used",
     lambda: q.colormap_rgba_lut(q.colormap_table("no-such-map"), 1.0), TypeError, "argument 'table'"),
    ("axis bounds whose span overflows", lambda: q.nice_ticks(-1e308, 1e308), ValueError, "vmax - vmin"),
    ("negative tick count", lambda: q.nice_ticks(0, 1, -1), OverflowError, "argument 'max_ticks'"),
    ("dpi as a string", lambda: scene().to_png(dpi="200"), TypeError, "argument 'dpi'"),
    ("dpi far too large for memory", lambda: scene().to_png(dpi=1e7), ValueError, "dpi"),
    ("negative frame delay", lambda: q.scenes_to_apng([scene()], 72, -1, 10), OverflowError, "argument 'delay_num'"),
    ("negative bin count", lambda: q.histogram([1.0, 2.0], -1), OverflowError, "argument 'bins'"),
    ("histogram range with three bounds", lambda: q.histogram([1.0], 4, range=(0, 1, 2)),
     ValueError, "argument 'range'"),
    ("zero bins on an axis", lambda: q.hist2d([1.0], [1.0], 0, 4, 0, 1, 0, 1), ValueError, "nx=0"),
    ("layout cell with eight sizes", lambda: q.solve_layout(100, 100, 1, 1, [(1.0,) * 8]),
     ValueError, "argument 'cells'"),
    ("clip rectangle given as a list", lambda: scene().begin_group(1, 0, 0, 1, 0, 0, clip=[0, 0, 5, 5]),
     TypeError, "argument 'clip'"),
    ("unknown deficiency name", lambda: q.simulate_cvd((10, 20, 30), "protan"), ValueError, "CVD kind"),
    ("sRGB given as floats 0..1", lambda: q.srgb_to_lab((1.0, 0.5, 0.2)), TypeError, "argument 'rgb'"),
    ("page size as a string", lambda: q.Scene("40", 30), TypeError, "argument 'width'"),
    ("something else than a scene among the frames", lambda: q.scenes_to_gif([scene(), "frame"], 1, 10),
     TypeError, "argument 'scenes'"),
]


@pytest.mark.parametrize("call, exc_type, named", [m[1:] for m in MISTAKES], ids=[m[0] for m in MISTAKES])
def test_mistake_gives_a_clear_error(call, exc_type, named):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is exc_type, f"{type(info.value).__name__}: {info.value}"
    assert isinstance(info.value, Exception)  # never the internal-error class
    assert named in str(info.value)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        # the length error keeps its wording and says what a colour is
        ({"fill_color": (255, 0, 0)}, "expected tuple of length 4, but got tuple of length 3 "
                                      "(argument 'fill_color': expected a tuple of 4 integers (r, g, b, a) in 0..255)"),
        ({"stroke_color": (0, 0, 0, 300)}, "out of range integral type conversion attempted "
                                           "(argument 'stroke_color': expected a tuple of 4 integers (r, g, b, a) "
                                           "in 0..255)"),
        ({"stroke_color": [0, 0, 0, 255]}, "argument 'stroke_color': 'list' object cannot be converted to 'tuple'; "
                                           "expected a tuple of 4 integers (r, g, b, a) in 0..255"),
    ],
)
def test_colour_messages_in_full(kwargs, message):
    with pytest.raises((TypeError, ValueError, OverflowError)) as info:
        scene().add_path([(0, 0), (1, 1)], **kwargs)
    assert str(info.value) == message


def test_kinds_without_a_description_gain_the_name():
    # ints are floats where floats are expected; only one beyond float range fails
    s = scene()
    s.add_path([(0, 0), (1, 1)], stroke_color=BLACK, stroke_width=2**70)
    with pytest.raises(OverflowError, match=r"\(argument 'stroke_width'\)$"):
        s.add_path([(0, 0), (1, 1)], stroke_color=BLACK, stroke_width=10**400)


def test_array_shape_is_described():
    with pytest.raises(TypeError) as info:
        q.data_range(np.zeros((4, 5)))
    assert str(info.value) == ("argument 'values': expected a 1-dimensional sequence or array of numbers, "
                               "got a 2-dimensional numpy.ndarray of shape (4, 5)")
    with pytest.raises(TypeError, match=r"array\.tobytes\(\)"):
        scene().add_image(np.zeros((3, 2, 4), np.uint8), 2, 3, 0, 0, 1, 1)


@pytest.mark.parametrize(
    "values",
    [np.zeros((4, 1)), np.zeros((1, 4)), np.zeros((2, 2), np.float32)],
)
def test_column_and_row_vectors_are_refused_too(values):
    # only 1-dimensional arrays are data arrays; a column vector is a mistake too
    with pytest.raises(TypeError, match=r"^argument 'values': expected a 1-dimensional"):
        q.data_range(values)


def test_failed_call_leaves_the_scene_unchanged():
    s = scene()
    before = s.to_svg()
    for bad in (lambda: s.add_colormapped_image([1.0], 2, 2, 0, 1, LUT, True, 0, 0, 4, 4),
                lambda: s.add_colormapped_image([1.0, 1.0], 2, 1, 0, 1, LUT[:16], True, 0, 0, 4, 4),
                lambda: s.add_path([(0, 0), (5, 5)], fill_color=(1, 2, 3))):
        with pytest.raises(ValueError):
            bad()
    assert s.to_svg() == before


BAD_CALLS = [
    (q.colormap_table_from_stops, ([], "oklab"), ValueError),
    (q.nice_ticks, (-1e308, 1e308), ValueError),
    (q.map_colors, ([0.0, 1.0], bytes(8), 0.0, 1.0, "linear"), ValueError),
    (q.contourf_image, ([2.5] * 4, 2, 2, [0, 1, 2, 3], bytes(8), 1), ValueError),
    (q.data_range, ("abc",), TypeError),
]


def test_bad_calls_in_pool_workers_come_back_as_exceptions():
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(2) as pool:
        pending = [(pool.apply_async(fn, args), exc) for fn, args, exc in BAD_CALLS]
        for result, exc in pending:
            with pytest.raises(exc):
                result.get(timeout=120)
        # the workers survived and still answer
        assert pool.apply_async(q.nice_ticks, (0.0, 1.0, 3)).get(timeout=120)[0] == (0.0, "0.0")
        with pytest.raises(ValueError):
            pool.starmap_async(q.colormap_table_from_stops, [([], "oklab"), ([], "lab")]).get(timeout=120)
