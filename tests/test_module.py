"""The module object, the argument binder and the borrow flag."""
import array
import inspect
import threading

import numpy as np
import pytest

import _quillmar_core as q
from svgutil import parse, path_ops, paths


def test_all_starts_with_classes_and_is_ordered():
    assert q.__all__[0] == "Scene"
    registered_classes = [n for n in ("Scene", "Rect", "AxesLayout", "Layout") if hasattr(q, n)]
    assert q.__all__[: len(registered_classes)] == registered_classes
    for name in q.__all__:
        assert hasattr(q, name), name
    assert "InternalError" not in q.__all__


def test_internal_error_is_not_an_exception_subclass():
    assert issubclass(q.InternalError, BaseException)
    assert not issubclass(q.InternalError, Exception)


def test_every_callable_has_a_text_signature_and_docstring():
    for name in q.__all__:
        obj = getattr(q, name)
        if isinstance(obj, type):
            continue
        assert obj.__module__ == "_quillmar_core"
        assert obj.__text_signature__ is not None, name
        assert obj.__doc__.strip(), name
    for name, meth in vars(q.Scene).items():
        if callable(meth) and not name.startswith("_"):
            assert meth.__text_signature__.startswith("($self"), name


def test_scene_signatures():
    assert q.Scene.__text_signature__ == "(width, height)"
    assert q.Scene.__doc__.splitlines()[0] == "A scene under construction."
    sig = inspect.signature(q.Scene.begin_group)
    assert list(sig.parameters)[1:] == ["a", "b", "c", "d", "e", "f", "clip", "opacity", "clip_circle"]
    assert q.Scene.add_path.__text_signature__ == (
        '($self, points, stroke_color=None, stroke_width=1.0, fill_color=None, close=False, dash=None, '
        'cap="butt", join="round", fill_rule="nonzero")'
    )


def test_scene_attributes_are_read_only_page_size():
    s = q.Scene(10, 7.5)
    assert (s.width, s.height) == (10.0, 7.5)
    with pytest.raises(AttributeError):
        s.width = 20
    with pytest.raises(AttributeError):
        s.foo = 1


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.add_path(), "Scene.add_path() missing 1 required positional argument: 'points'"),
        (
            lambda s: s.begin_group(1, 0),
            "Scene.begin_group() missing 4 required positional arguments: 'c', 'd', 'e', and 'f'",
        ),
        (
            lambda s: s.add_image(b"", 1),
            "Scene.add_image() missing 5 required positional arguments: 'height', 'x', 'y', 'w', and 'h'",
        ),
        (
            lambda s: s.add_path([], None, 1.0, None, False, None, "butt", "round", "nonzero", 1),
            "Scene.add_path() takes from 1 to 9 positional arguments but 10 were given",
        ),
        (lambda s: s.end_group(1), "Scene.end_group() takes 0 positional arguments but 1 was given"),
        (lambda s: s.end_group(1, 2), "Scene.end_group() takes 0 positional arguments but 2 were given"),
        (lambda s: s.add_path([], colour=1), "Scene.add_path() got an unexpected keyword argument 'colour'"),
        (lambda s: s.add_path([], points=[]), "Scene.add_path() got multiple values for argument 'points'"),
        (lambda s: q.Scene(1), "Scene() missing 1 required positional argument: 'height'"),
        (lambda s: q.Scene(1, 2, 3), "Scene() takes 2 positional arguments but 3 were given"),
        # a keyword with no UTF-8 form names no parameter either
        (lambda s: q.nice_ticks(0, 1, **{"\ud800": 1}), "nice_ticks() got an unexpected keyword argument '\ud800'"),
    ],
)
def test_binding_errors_use_the_interpreters_wording(call, message):
    s = q.Scene(10, 10)
    with pytest.raises(TypeError) as exc:
        call(s)
    assert str(exc.value) == message


@pytest.mark.parametrize(
    "kwargs, exc_type, message",
    [
        ({"stroke_color": [255, 0, 0, 255]}, TypeError, "argument 'stroke_color': "),
        ({"stroke_color": (255, 0, 0)}, ValueError, "expected tuple of length 4, but got tuple of length 3"),
        ({"stroke_color": (256, 0, 0, 255)}, OverflowError, "out of range integral type conversion attempted"),
        ({"stroke_color": (-1, 0, 0, 255)}, OverflowError, "out of range integral type conversion attempted"),
        ({"stroke_color": (1.5, 0, 0, 255)}, TypeError, "argument 'stroke_color': "),
        ({"stroke_width": "2"}, TypeError, "argument 'stroke_width': "),
        ({"close": 1}, TypeError, "argument 'close': "),
        ({"cap": 3}, TypeError, "argument 'cap': "),
        ({"dash": "4 2"}, TypeError, "argument 'dash': "),
        ({"dash": {1.0, 2.0}}, TypeError, "argument 'dash': "),
    ],
)
def test_conversion_errors(kwargs, exc_type, message):
    s = q.Scene(10, 10)
    with pytest.raises(exc_type) as exc:
        s.add_path([(0, 0), (1, 1)], **kwargs)
    assert str(exc.value).startswith(message)
    if exc_type is TypeError:
        assert exc.value.__cause__ is not None
        assert str(exc.value) == message + str(exc.value.__cause__)
    # a failed call leaves the scene unchanged
    assert paths(parse(s)) == []


def test_str_is_never_a_sequence_of_points():
    s = q.Scene(10, 10)
    with pytest.raises(TypeError, match="^argument 'points': "):
        s.add_path("ab")


def test_unsigned_ints_accept_index_objects_and_refuse_floats():
    s = q.Scene(10, 10)
    s.add_image(bytes(4), np.uint32(1), True, 0, 0, 1, 1)  # bool is an int
    with pytest.raises(TypeError, match="^argument 'width': "):
        s.add_image(bytes(4), 1.0, 1, 0, 0, 1, 1)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        s.add_image(bytes(4), 2**32, 1, 0, 0, 1, 1)


@pytest.mark.parametrize("flag", [np.bool_(True), True])
def test_bool_accepts_numpy_booleans(flag):
    s = q.Scene(10, 10)
    s.add_path([(0, 0), (1, 0)], fill_color=(0, 0, 0, 255), close=flag)
    (p,) = paths(parse(s))
    assert path_ops(p.attrib["d"])[-1][0] == "Z"


def test_floats_accept_ints_and_float_convertible_objects():
    class F:
        def __float__(self):
            return 2.5

    s = q.Scene(10, 10)
    s.add_path([(F(), 1)], stroke_color=(0, 0, 0, 255), stroke_width=np.float32(3))
    (p,) = paths(parse(s))
    assert path_ops(p.attrib["d"]) == [("M", (2.5, 1.0))]
    assert p.attrib["stroke-width"] == "3.000"


LINE_KINDS = {
    "numpy float64": lambda v: np.array(v, dtype=np.float64),
    "array of C doubles": lambda v: array.array("d", v),
    "list of floats": lambda v: [float(x) for x in v],
    "tuple of ints": lambda v: tuple(int(x) for x in v),
    "numpy float32": lambda v: np.array(v, dtype=np.float32),
    "strided view": lambda v: np.repeat(np.array(v, dtype=np.float64), 2)[::2],
    "big-endian float64": lambda v: np.array(v, dtype=">f8"),
    "range": lambda v: range(len(v)),
}


@pytest.mark.parametrize("kind", LINE_KINDS)
def test_float_array_kinds(kind):
    values = [0, 1, 2, 3]
    xs = LINE_KINDS[kind](values)
    s = q.Scene(10, 10)
    s.add_line_xform(xs, xs, 1, 0, 1, 0, (0, 0, 0, 255), simplify=False)
    (p,) = paths(parse(s))
    assert path_ops(p.attrib["d"]) == [("M", (0, 0)), ("L", (1, 1)), ("L", (2, 2)), ("L", (3, 3))]


@pytest.mark.parametrize("bad", ["0123", {1.0: 2}, 3.0, np.zeros((2, 2))])
def test_float_array_refusals(bad):
    s = q.Scene(10, 10)
    with pytest.raises(TypeError, match="^argument 'xs': "):
        s.add_line_xform(bad, [0, 1], 1, 0, 1, 0, (0, 0, 0, 255))


def test_borrow_conflicts_from_a_conversion_hook():
    """A builder holds the exclusive borrow while it converts its arguments."""
    s = q.Scene(10, 10)
    seen = []

    class Sneaky:
        def __float__(self):
            for attempt in (lambda: s.to_svg(), lambda: s.add_path([])):
                try:
                    attempt()
                except RuntimeError as e:
                    seen.append(str(e))
            return 1.0

    s.add_path([(Sneaky(), 0)], stroke_color=(0, 0, 0, 255))
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    # both borrows were released: the scene works again
    s.add_path([(0, 0)])
    assert len(paths(parse(s))) == 2


@pytest.mark.parametrize("export", ["to_svg", "to_rgba"])
def test_builder_during_export_on_another_thread_fails_at_once(export):
    s = q.Scene(100, 100)
    n = 2_000_000
    xs = np.linspace(0, 100, n)
    ys = np.sin(xs * 37.0) * 50 + 50
    s.add_line_xform(xs, ys, 1, 0, 1, 0, (0, 0, 0, 255), simplify=False)
    done = threading.Event()
    errors = []

    def run():
        try:
            for _ in range(3):
                getattr(s, export)()
        finally:
            done.set()

    t = threading.Thread(target=run)
    t.start()
    while not done.is_set():
        try:
            s.add_path([(0, 0)])
        except RuntimeError as e:
            errors.append(str(e))
    t.join()
    assert errors and set(errors) == {"Already borrowed"}


def test_borrow_released_after_a_failed_call():
    s = q.Scene(10, 10)
    with pytest.raises(TypeError):
        s.add_path([(0, 0)], stroke_color="red")
    s.add_path([(0, 0)])
    s.to_svg()


class _ClaimsHugeLength:
    """A sequence whose length says more than it yields."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 3:
            return 1.0
        raise IndexError


@pytest.mark.parametrize(
    "call",
    [
        lambda: q.data_range(range(10**12)),
        lambda: q.data_range(range(10**18)),
        lambda: q.data_range(np.broadcast_to(np.float64(1), (10**12,))),
        lambda: q.histogram(_ClaimsHugeLength(), 2),
        lambda: q.gaussian_kde(range(10**12), [0.0], 1.0),
        lambda: q.set_sans_serif(range(10**12)),
        lambda: q.Scene(10, 10).add_path(range(10**12)),
    ],
)
def test_a_sequence_claiming_more_than_memory_holds_is_a_memory_error(call):
    # room for the claimed length is made first, as list() does
    with pytest.raises(MemoryError):
        call()
    assert q.get_sans_serif()


_UNDER_A_MEMORY_LIMIT = r"""
import resource, sys
import _quillmar_core as q
resource.setrlimit(resource.RLIMIT_AS, (3 * 2**29, 3 * 2**29))
big = {"list": lambda: [0.5] * 10**8, "str": lambda: "x" * (9 * 10**8), "bytes": lambda: b"\0" * (9 * 10**8)}
calls = {"list": lambda v: q.data_range(v), "str": lambda v: q.set_mathtext_fontset(v),
         "bytes": lambda v: q.map_colors([0.5], v, 0, 1, "linear")}
value = big[sys.argv[1]]()
try:
    calls[sys.argv[1]](value)
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.parametrize("kind", ["list", "str", "bytes"])
def test_running_out_of_memory_while_converting_arguments_is_a_memory_error(kind):
    import subprocess
    import sys

    r = subprocess.run([sys.executable, "-c", _UNDER_A_MEMORY_LIMIT, kind], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr[-500:]
    assert r.stdout.strip() == "MemoryError"


_SECOND_MODULE = r"""
import gc, importlib.util
import _quillmar_core as q
spec = importlib.util.find_spec("_quillmar_core")
m = importlib.util.module_from_spec(spec)
spec.loader.exec_module(m)
assert m is not q
assert m.Scene is q.Scene and m.Layout is q.Layout and m.Rect is q.Rect
del m
gc.collect()
junk = [type("T%d" % i, (), {}) for i in range(2000)]
layout = q.solve_layout(100, 100, 2, 2, [])
assert isinstance(layout, q.Layout), type(layout)
assert len(layout.axes) == 4
assert isinstance(q.Scene(10, 10), q.Scene)
print("ok")
"""


def test_a_second_module_object_shares_the_types_and_outlives_nothing():
    import subprocess
    import sys

    r = subprocess.run([sys.executable, "-c", _SECOND_MODULE], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr[-500:]
    assert r.stdout.strip() == "ok"
