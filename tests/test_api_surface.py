"""What a user, an editor and a notebook see of the module: version, signatures
and docstrings of every callable, defaults that can be passed explicitly, the
page size, the raw pixels and the notebook display methods."""
import inspect
import io
import pathlib
import re
import tomllib

import numpy as np
import pytest
from PIL import Image

import _quillmar_core as q

ROOT = pathlib.Path(__file__).resolve().parent.parent
BLACK = (0, 0, 0, 255)
LUT = bytes(v for i in range(256) for v in (i, 255 - i, 128, 255))


def callables():
    for name in q.__all__:
        obj = getattr(q, name)
        if isinstance(obj, type):
            if obj is q.Scene:
                for attr, member in vars(obj).items():
                    if callable(member) and not attr.startswith("__"):
                        yield f"Scene.{attr}", member
        else:
            yield name, obj


CALLABLES = dict(callables())


def test_version_matches_the_project():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert q.__version__ == project["version"]
    assert "__version__" not in q.__all__


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_signature_and_docstring(name):
    fn = CALLABLES[name]
    sig = inspect.signature(fn)
    assert all(p.default is not Ellipsis for p in sig.parameters.values()), sig
    assert "..." not in fn.__text_signature__
    doc = fn.__doc__
    assert doc and doc.splitlines()[0].strip(), "the prose starts right after the signature"
    # every argument is explained in the docstring
    missing = [p for p in sig.parameters if p != "self" and not re.search(rf"\b{p}\b", doc)]
    assert not missing, missing


def test_module_docstring_and_help_of_the_data_fast_path():
    assert q.__doc__ == ""  # the module's own docstring stays empty; Scene carries the overview
    doc = " ".join(q.Scene.add_line_xform.__doc__.split())
    for needed in ("X = ax * S(x) + bx", "Y = ay * S(y) + by", "points", "y down", "(r, g, b, a)",
                   '"log"', '"symlog:<linthresh>"', "TypeError", "Returns None"):
        assert needed in doc, needed
    overview = " ".join(q.Scene.__doc__.split())
    assert "(r, g, b, a)" in overview and "y growing downward" in overview and "points" in overview


# ---------------------------------------------------------------- explicit defaults

def scene():
    return q.Scene(60, 40)


def values(n=12):
    return np.linspace(0.5, 3.0, n)


def layout_summary(layout):
    rects = [a.plot for a in layout.axes] + [layout.suptitle, layout.legend]
    return [(r.x, r.y, r.w, r.h) for r in rects]


def drawn():
    s = scene()
    s.add_path([(5, 5), (50, 30)], stroke_color=BLACK, stroke_width=2)
    s.add_text(5, 30, "Ag", 12)
    s.add_image(bytes(range(64)), 4, 4, 30, 2, 25, 25)  # embedded at the export's dpi
    return s


# (callable, required arguments, how a call is observed): "scene" compares the
# scene's SVG after the call, "result" the return value.
REQUIRED = {
    "Scene.begin_group": ((1, 0, 0, 1, 3, 4), "scene"),
    "Scene.add_path": (([(0, 0), (10, 5), (3, 9)],), "scene"),
    "Scene.add_image": ((bytes(range(16)), 2, 2, 1, 1, 8, 8), "scene"),
    "Scene.add_path_codes": (([(0, 0), (10, 5), (3, 9)],), "scene"),
    "Scene.add_paths": (([(0, 0), (10, 5), (3, 9)], None, [1, 2]), "scene"),
    "Scene.begin_group_path": ((1, 0, 0, 1, 3, 4, [(0, 0), (40, 0), (40, 30)]), "group"),
    "Scene.add_markers_path": ((values(3), values(3) * 9, [(-2, -2), (2, -2), (0, 2)]), "scene"),
    "Scene.add_line_xform": ((values(), values()[::-1], 10, 2, -8, 35, BLACK), "scene"),
    "Scene.add_band_xform": ((values(), values() - 1, values() + 1, 10, 2, -5, 30, (0, 128, 0, 100)), "scene"),
    "Scene.add_markers_xform": ((values(), values(), 10, 2, 8, 3, "s", 4.0, (200, 0, 0, 255)), "scene"),
    "Scene.add_markers_xform_colored": ((values(3), values(3), 10, 2, 8, 3, "D", 4.0, [BLACK] * 3), "scene"),
    "Scene.add_colormapped_image": ((values(6), 3, 2, 0.5, 3.0, LUT, True, 2, 2, 30, 20), "scene"),
    "Scene.add_text": ((4, 20, "Text", 11), "scene"),
    "Scene.add_math": ((4, 20, r"$x^2$", 11), "scene"),
    "Scene.measure_text": (("Text", 11), "result"),
    "Scene.measure_math": ((r"$\alpha$", 11), "result"),
    "Scene.font_vmetrics": ((11,), "result"),
    "Scene.text_decorations": ((11,), "result"),
    "Scene.missing_glyphs": (("a\u0378b",), "result"),
    "Scene.math_unknown_commands": ((r"$\nosuch x$", 11), "result"),
    "Scene.to_png": ((), "result"),
    "Scene.to_rgba": ((), "result"),
    "Scene.to_svg": ((), "result"),
    "Scene.to_pdf": ((), "result"),
    "nice_ticks": ((0.0, 13.0), "result"),
    "solve_layout": ((400, 300, 1, 2, [(12.0, 10, 10, 8, 20, 0, 0, 0, 0)] * 2), "result"),
    "offset_range": ((values(), values() / 4), "result"),
    "histogram": ((values(), 5), "result"),
    "scenes_to_gif": (("frames", 1.0, 10), "result"),
    "scenes_to_apng": (("frames", 72.0, 1, 10), "result"),
    "list_colormaps": ((), "result"),
}


def test_table_covers_every_callable_with_defaults():
    with_defaults = {name for name, fn in CALLABLES.items()
                     if any(p.default is not p.empty for p in inspect.signature(fn).parameters.values())}
    assert with_defaults == set(REQUIRED)


def observe(name, args, kwargs, how):
    args = tuple([drawn(), drawn()] if isinstance(a, str) and a == "frames" else a for a in args)
    if name.startswith("Scene."):
        s = drawn()
        result = getattr(s, name.split(".")[1])(*args, **kwargs)
        if isinstance(result, memoryview):
            result = (result.shape, result.tobytes())
        if how == "group":  # an open group is not exported: draw into it and close it
            s.add_path([(0, 0), (60, 40)], stroke_color=BLACK, stroke_width=3)
            s.end_group()
        return s.to_svg() if how in ("scene", "group") else result
    result = getattr(q, name)(*args, **kwargs)
    return layout_summary(result) if isinstance(result, q.Layout) else result


@pytest.mark.parametrize("name", sorted(REQUIRED))
def test_defaults_shown_can_be_passed_explicitly(name):
    args, how = REQUIRED[name]
    defaults = {p.name: p.default for p in inspect.signature(CALLABLES[name]).parameters.values()
                if p.default is not p.empty}
    omitted = observe(name, args, {}, how)
    explicit = observe(name, args, defaults, how)
    assert explicit == omitted
    # a positional call with the shown defaults is the same call too
    positional = tuple(defaults.values())
    assert observe(name, args + positional, {}, how) == omitted


@pytest.mark.parametrize("method", ["add_text", "add_math"])
def test_colour_none_means_opaque_black(method):
    a, b = scene(), scene()
    getattr(a, method)(4, 20, "Ab", 12, None)
    getattr(b, method)(4, 20, "Ab", 12, BLACK)
    assert a.to_svg() == b.to_svg()
    red = scene()
    getattr(red, method)(4, 20, "Ab", 12, (255, 0, 0, 255))
    assert red.to_svg() != a.to_svg()


@pytest.mark.parametrize("method, kwargs", [("to_svg", {"dpi": None}), ("to_pdf", {"dpi": None}),
                                            ("to_png", {"dpi": None}), ("to_rgba", {"transparent": None})])
def test_none_is_refused_where_the_default_is_a_number(method, kwargs):
    with pytest.raises(TypeError, match="^argument '(dpi|transparent)'"):
        getattr(scene(), method)(**kwargs)


# ---------------------------------------------------------------- page size

@pytest.mark.parametrize("w, h", [(60, 40), (12.25, 0.5), (-3, float("inf"))])
def test_width_and_height_are_the_page_size_as_given(w, h):
    s = q.Scene(w, h)
    assert (s.width, s.height) == (float(w), float(h))
    assert type(s.width) is float and type(s.height) is float
    for attr in ("width", "height"):
        with pytest.raises(AttributeError):
            setattr(s, attr, 1.0)


# ---------------------------------------------------------------- to_rgba

def painted(w, h):
    s = q.Scene(w, h)
    s.add_path([(0, 0), (w, h), (0, h)], fill_color=(255, 0, 0, 128), close=True)
    s.add_path([(w, 0), (0, h)], stroke_color=(0, 90, 200, 255), stroke_width=3)
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
    s.add_markers_xform([1, 2, 3], [1, 2, 3], w / 4, 0, h / 4, 0, "o", 6, (10, 200, 10, 200))
    s.end_group()
    return s


@pytest.mark.parametrize(
    "w, h, dpi, transparent",
    [(40, 40, 72.0, False), (40, 40, 72.0, True), (73.5, 21, 97.3, False), (73.5, 21, 97.3, True),
     (10, 30, -5, True)],  # an invalid dpi means 72 in both
)
def test_to_rgba_is_what_to_png_encodes(w, h, dpi, transparent):
    s = painted(w, h)
    raw = s.to_rgba(dpi=dpi, transparent=transparent)
    assert raw.format == "B" and raw.readonly and raw.itemsize == 1
    png = Image.open(io.BytesIO(s.to_png(dpi=dpi, transparent=transparent))).convert("RGBA")
    assert raw.shape == (png.height, png.width, 4)
    expected = np.asarray(png)
    got = np.asarray(raw)
    assert got.dtype == np.uint8 and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    alpha = got[..., 3]
    if transparent:
        assert alpha.min() == 0 and 0 < alpha.max()
    else:
        assert (alpha == 255).all()


def test_to_rgba_straight_alpha_and_row_order():
    s = q.Scene(4, 2)
    s.add_path([(0, 0), (4, 0), (4, 1), (0, 1)], fill_color=(200, 100, 50, 128), close=True)
    px = np.asarray(s.to_rgba(dpi=72.0, transparent=True))
    assert px.shape == (2, 4, 4)
    # top row painted, not premultiplied (the round trip through premultiplied may lose one step)
    np.testing.assert_array_equal(px[0, :, 3], [128] * 4)
    np.testing.assert_allclose(px[0, :, :3], [[200, 100, 50]] * 4, atol=1)
    np.testing.assert_array_equal(px[1], [[0, 0, 0, 0]] * 4)


def test_to_rgba_is_read_only_and_not_copied():
    raw = painted(20, 10).to_rgba(dpi=72.0)
    a, b = np.asarray(raw), np.asarray(raw)
    assert np.shares_memory(a, b)
    assert not a.flags.writeable
    with pytest.raises(ValueError):
        a[0, 0, 0] = 1
    with pytest.raises(TypeError):
        raw[0, 0, 0] = 1
    # the pixels outlive the scene and the view they were taken from
    del raw
    assert a.sum() > 0


def test_to_rgba_refuses_a_writable_buffer_request():
    raw = painted(8, 8).to_rgba(dpi=72.0)
    before = raw.tobytes()
    with open("/dev/zero", "rb", buffering=0) as zeros, pytest.raises(TypeError, match="read-write"):
        zeros.readinto(raw.obj)  # asks the exporter for a writable buffer
    assert raw.tobytes() == before and any(before)
    # the exporter itself gives the same read-only view
    assert memoryview(raw.obj).shape == raw.shape


def test_to_rgba_obeys_the_borrow_flag():
    s = q.Scene(10, 10)
    seen = []

    class Hook:
        def __float__(self):
            try:
                s.to_rgba()
            except RuntimeError as e:
                seen.append(str(e))
            return 1.0

    s.add_path([(Hook(), 0)], stroke_color=BLACK)
    assert seen == ["Already mutably borrowed"]
    assert np.asarray(s.to_rgba()).shape[2] == 4


# ---------------------------------------------------------------- notebook display

def test_repr_png_is_a_modest_png_of_the_scene():
    s = painted(144, 72)
    png = s._repr_png_()
    img = Image.open(io.BytesIO(png))
    assert img.format == "PNG"
    assert img.size == (200, 100)  # 100 dpi
    assert png == s.to_png(dpi=100.0)


def test_repr_svg_is_the_svg_document():
    s = painted(30, 20)
    assert s._repr_svg_() == s.to_svg()
    assert s._repr_svg_().lstrip().startswith("<?xml")
