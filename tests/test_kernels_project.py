"""cube_screen_bbox and project3d: the orthographic camera."""
import itertools
import math

import numpy as np
import pytest

import _quillmar_core as q

NAN, INF = math.nan, math.inf


def camera(elev, azim):
    """The camera basis (view, right, up) from its geometric definition."""
    e, a = np.radians(elev), np.radians(azim)
    view = np.array([np.cos(e) * np.cos(a), np.cos(e) * np.sin(a), np.sin(e)])
    view /= np.linalg.norm(view)
    right = np.cross([0.0, 0.0, 1.0], view)
    if np.linalg.norm(right) < 1e-6:
        right = np.array([1.0, 0.0, 0.0])
    right /= np.linalg.norm(right)
    return view, right, np.cross(view, right)


def reference(xs, ys, zs, elev, azim, box, dev):
    view, right, up = camera(elev, azim)
    xmin, xspan, ymin, yspan, zmin, zspan = box
    ccx, ccy, scx, scy, scale = dev
    n = np.stack([(xs - xmin) / xspan - 0.5, (ys - ymin) / yspan - 0.5, (zs - zmin) / zspan - 0.5], axis=1)
    return (n @ right - scx) * scale + ccx, ccy - (n @ up - scy) * scale, n @ view


@pytest.mark.parametrize(
    "elev, azim, expected",
    [
        (0, 0, (-0.5, 0.5, -0.5, 0.5)),
        (90, 0, (-0.5, 0.5, -0.5, 0.5)),
        (-90, 45, (-0.5, 0.5, -0.5, 0.5)),
        (0, 90, (-0.5, 0.5, -0.5, 0.5)),
    ],
)
def test_axis_aligned_boxes(elev, azim, expected):
    assert q.cube_screen_bbox(elev, azim) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("elev, azim", [(30, -60), (10, 20), (-45, 135), (89.9, 3), (60, 300)])
def test_box_matches_the_projected_corners(elev, azim):
    _, right, up = camera(elev, azim)
    corners = np.array(list(itertools.product((-0.5, 0.5), repeat=3)))
    sx, sy = corners @ right, corners @ up
    got = q.cube_screen_bbox(elev, azim)
    assert got == pytest.approx((sx.min(), sx.max(), sy.min(), sy.max()), abs=1e-12)
    # seen corner-on the x extent is the sum of |right| components
    assert got[1] - got[0] == pytest.approx(np.abs(right).sum(), abs=1e-12)


def test_oblique_view_is_wider_than_the_cube():
    lo, hi, _, _ = q.cube_screen_bbox(30, -60)
    assert hi - lo > 1


@pytest.mark.parametrize("elev, azim", [(NAN, 0), (0, NAN), (INF, 0)])
def test_non_finite_angles(elev, azim):
    assert q.cube_screen_bbox(elev, azim) == (INF, -INF, INF, -INF)
    out = q.project3d([1.0], [2.0], [3.0], elev, azim, 0, 1, 0, 1, 0, 1, 100, 100, 0, 0, 50)
    assert all(math.isnan(v[0]) for v in out)


BOX = (-2.0, 4.0, 10.0, 5.0, 0.0, 1e3)
DEV = (320.0, 240.0, 0.03, -0.02, 180.0)


@pytest.mark.parametrize("elev, azim", [(30, -60), (0, 0), (90, 0), (-20, 200), (45, 45)])
def test_project3d_matches_numpy_camera(elev, azim):
    rng = np.random.default_rng(int(elev * 7 + azim))
    xs = rng.uniform(-2, 2, 500)
    ys = rng.uniform(10, 15, 500)
    zs = rng.uniform(0, 1e3, 500)
    got = q.project3d(xs, ys, zs, elev, azim, *BOX, *DEV)
    ref = reference(xs, ys, zs, elev, azim, BOX, DEV)
    for g, r in zip(got, ref):
        assert isinstance(g, list) and len(g) == 500
        assert np.allclose(g, r, rtol=0, atol=1e-9)


def test_box_centre_lands_on_the_device_point():
    xmin, xspan, ymin, yspan, zmin, zspan = BOX
    ccx, ccy, scx, scy, scale = DEV
    dx, dy, depth = q.project3d([xmin + xspan / 2], [ymin + yspan / 2], [zmin + zspan / 2], 30, -60, *BOX, *DEV)
    assert dx[0] == pytest.approx(ccx - scx * scale)
    assert dy[0] == pytest.approx(ccy + scy * scale)
    assert depth[0] == 0


def test_nearer_points_have_larger_depth_and_device_y_grows_down():
    # looking along +x from the front: the point with larger x is nearer
    dx, dy, depth = q.project3d([0.0, 1.0, 0.5], [0.5, 0.5, 0.5], [0.5, 0.5, 1.0], 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0,
                                10)
    assert depth[1] > depth[0]
    assert dy[2] < dy[0]  # higher z is higher on the page, a smaller device y


def test_lengths_and_non_finite_data():
    out = q.project3d([1, 2, 3], [1, 2, 3, 4, 5], [1, 2, 3, 4, 5], 30, 30, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 1)
    assert [len(v) for v in out] == [3, 3, 3]
    assert q.project3d([], [], [], 30, 30, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 1) == ([], [], [])
    dx, dy, depth = q.project3d([NAN, 1], [1, 1], [1, 1], 30, 30, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 1)
    assert math.isnan(dx[0]) and math.isnan(depth[0]) and math.isfinite(dx[1])
    # a zero span is not clamped: its axis turns infinite
    dx, _, _ = q.project3d([2.0], [1.0], [1.0], 0, 90, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1)
    assert math.isinf(dx[0])


def test_project3d_argument_errors():
    with pytest.raises(TypeError, match="^argument 'zs': "):
        q.project3d([1], [1], "1", 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 1)
    with pytest.raises(TypeError, match=r"^project3d\(\) missing 1 required positional argument: 'scale'"):
        q.project3d([1], [1], [1], 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0)
