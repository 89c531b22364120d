"""Path collections in one core call.

matplotlib's generic draw_path_collection calls draw_path once per path, each
time with a graphics context of its own: for a scatter with sizes, a
LineCollection or an uneven mesh of 1e5 paths that is seconds of Python. Here
the paths are transformed together in numpy and handed over in one
``Scene.add_paths`` call, which appends the same nodes path by path.
"""

import warnings
from operator import attrgetter

import numpy as np
from matplotlib.path import Path
from matplotlib.transforms import Affine2DBase, IdentityTransform

_VERTICES, _CODES = attrgetter("vertices"), attrgetter("codes")
# Below this many paths the per-path route costs less than setting this one up.
MIN_PATHS = 32


def _affine(xy, m, translate=True):
    """xy (n, 2) through the 3 x 3 affine m, elementwise: a matrix product
    would go to BLAS, whose threads wait for a busy processor."""
    out = np.empty_like(xy, dtype=float)
    for r in (0, 1):
        out[:, r] = xy[:, 0] * m[r, 0] + xy[:, 1] * m[r, 1]
        if translate:
            out[:, r] += m[r, 2]
    return out


def _matrix(transform):
    if isinstance(transform, IdentityTransform):
        return np.eye(3)
    if isinstance(transform, Affine2DBase):
        return transform.get_matrix()
    return None


def _joined(paths):
    """Every path's vertices one after another, their codes (None when all
    are plain polylines) and the vertex count of each."""
    parts = list(map(_VERTICES, paths))
    counts = np.fromiter(map(len, parts), dtype=np.int64, count=len(parts))
    if not len(parts):
        return np.zeros((0, 2)), None, counts
    verts = np.concatenate(parts).astype(float, copy=False).reshape(-1, 2)
    coded = [(j, c) for j, c in enumerate(map(_CODES, paths)) if c is not None]
    if not coded:
        return verts, None, counts
    starts = np.cumsum(counts) - counts
    codes = _polyline_codes(counts, len(verts))
    for j, c in coded:
        codes[starts[j]:starts[j] + counts[j]] = c
    return verts, codes, counts


def _dot_at_start(gc, dash):
    """Whether the dashes begin in a gap that round or square caps would show
    as a dot: the path-by-path route cuts each sub-path's start instead."""
    from ._backend import _GapStart

    return isinstance(dash, _GapStart) and gc.get_capstyle() != "butt"


def _one_dash(gc, linestyles, stroked):
    """The dash list every stroke shares (None: solid), or False when the
    collection's paths are dashed in different ways."""
    offset, dashes = gc.get_dashes()
    if stroked and len(linestyles):
        first = linestyles[0]
        for ls in linestyles[1:]:
            if ls[0] != first[0] or not np.array_equal(np.asarray(ls[1], dtype=float) if ls[1] is not None else [],
                                                       np.asarray(first[1], dtype=float) if first[1] is not None
                                                       else []):
                return False
        offset, dashes = first
    if dashes is None or len(dashes) < 2 or sum(dashes) <= 0:
        return None
    dash = [float(d) for d in dashes]
    from ._backend import _rotate_dashes

    return _rotate_dashes(dash, float(offset)) if offset else dash


def draw(renderer, gc, master_transform, paths, all_transforms, offsets, offset_trans, facecolors, edgecolors,
         linewidths, linestyles, urls):
    """Draws the collection as draw_path would, path by path, in one
    ``add_paths`` call; False (drawing nothing) where that is not possible:
    hatches, links, sketches, per-path dashes, non-affine transforms, a
    transform per path of several paths, or too few paths to gain."""
    if gc.get_hatch() is not None or gc.get_sketch_params() is not None or any(u is not None for u in urls):
        return False
    n_paths, n_transforms = len(paths), len(all_transforms)
    offsets = np.asarray(offsets, dtype=float).reshape(-1, 2) if len(offsets) else np.zeros((0, 2))
    n_ids = max(n_paths, n_transforms) if n_paths else 0
    n = max(n_ids, len(offsets))
    if n_paths == 0 or n < MIN_PATHS or (n_paths > 1 and n_transforms > 1):
        return False
    if len(facecolors) == 0 and len(edgecolors) == 0:
        return True  # nothing to paint, as for matplotlib
    master = _matrix(master_transform)
    if master is None:
        return False
    dash = _one_dash(gc, linestyles, len(edgecolors) > 0)
    if dash is False or _dot_at_start(gc, dash):
        return False
    # pixels (y down) until the end, where matplotlib's snapping is measured
    flip = renderer._flip_px_m
    i = np.arange(n)
    ids = i % n_ids
    # offsets go through their own transform into display units, then onto the page
    if len(offsets):
        shift = offset_trans.transform(offsets)[i % len(offsets)]
        keep = np.isfinite(shift).all(axis=1)
    else:
        shift = np.zeros((n, 2))
        keep = np.ones(n, bool)
    shift = _affine(shift, flip, translate=False)

    snap = gc.get_snap()
    if n_paths == 1:
        # one shape under a transform each (a scatter with sizes)
        path = paths[0]
        base = np.asarray(path.vertices, dtype=float).reshape(-1, 2)
        fm = flip @ master
        mats = np.matmul(fm, np.asarray(all_transforms, dtype=float).reshape(-1, 3, 3)) if n_transforms else fm[None]
        shapes = np.empty((len(mats), len(base), 2))
        for r in (0, 1):
            shapes[:, :, r] = (mats[:, r, 0, None] * base[None, :, 0] + mats[:, r, 1, None] * base[None, :, 1]
                               + mats[:, r, 2, None])
        if _edge_is_face(facecolors, edgecolors, linewidths, dash) and not _axis_aligned(base, path.codes):
            # the outline stroked in the face colour is the face grown by half
            # the line width: one fill, as for a scatter of one size (shapes
            # Agg snaps to pixels keep their outline, to be snapped alike)
            width = float(linewidths[0]) if len(linewidths) else float(gc.get_linewidth())
            grown = _grown(shapes, base, path.codes, mats, width / 2.0 / renderer._k)
            if grown is not None:
                shapes, edgecolors = grown, []
        which = ids % len(mats)
        if len(mats) == n and keep.all():
            shapes += shift[:, None, :]
            verts = shapes.reshape(-1, 2)
        else:
            verts = (shapes[which[keep]] + shift[keep][:, None, :]).reshape(-1, 2)
        if snap is None and path.codes is not None and np.isin(path.codes, (Path.CURVE3, Path.CURVE4)).any():
            snap = False  # a curved shape is never snapped
        codes = None if path.codes is None else np.tile(np.asarray(path.codes, dtype=np.uint8), int(keep.sum()))
        counts = np.full(int(keep.sum()), len(base), np.int64)
    else:
        m = flip @ master @ (np.asarray(all_transforms[0], dtype=float) if n_transforms else np.eye(3))
        chosen = (ids % n_paths)[keep]
        if not (len(chosen) == n_paths and np.array_equal(chosen, np.arange(n_paths))):
            paths = [paths[j] for j in chosen]
        verts, codes, counts = _joined(paths)
        verts = _affine(verts, m)
        verts += np.repeat(shift[keep], counts, axis=0)
    _emit(renderer, gc, verts, codes, counts, i[keep], facecolors, edgecolors, linewidths, dash, snap)
    return True


def _floats(values):
    """values as a float array, a masked one (a member at a masked offset) as
    nan without numpy's warning about it: that member is not drawn."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return np.asarray(values, dtype=float)


def _off_axis(verts, codes):
    """Per vertex: whether it is a curve's, or a line from the vertex before
    that is neither horizontal nor vertical (what keeps Agg from snapping)."""
    bad = np.isin(codes, (Path.CURVE3, Path.CURVE4))
    d = np.abs(np.diff(verts, axis=0))
    bad[1:] |= (d[:, 0] >= 1e-4) & (d[:, 1] >= 1e-4) & (codes[1:] == Path.LINETO)
    return bad, d


def _polyline_codes(counts, total):
    """The codes of plain polylines of `counts` vertices each."""
    codes = np.full(total, Path.LINETO, np.uint8)
    starts = np.cumsum(counts) - counts
    codes[starts[counts > 0]] = Path.MOVETO
    return codes


def _axis_aligned(verts, codes):
    """Whether a shape has straight segments only, all horizontal or vertical
    (the shapes Agg snaps to pixels)."""
    verts = np.asarray(verts, dtype=float)
    if codes is None:
        codes = _polyline_codes(np.array([len(verts)]), len(verts))
    return not _off_axis(verts, codes)[0].any()


def _snapped(verts, codes, counts, mode, widths):
    """Pixel vertices of paths of `counts` vertices each snapped as Agg snaps a
    collection's paths: a path of at most 1024 vertices whose segments are all
    straight and horizontal or vertical (every path when mode is True, none
    when False) has its vertices rounded to pixel centres for an odd whole
    line width in pixels (`widths`, one per path), to pixel corners otherwise."""
    if mode is False or not len(counts):
        return verts
    starts = np.cumsum(counts) - counts
    if codes is None:
        codes = _polyline_codes(counts, len(verts))
    if mode is None:
        bad, d = _off_axis(verts, codes)
        with np.errstate(invalid="ignore"):
            bad[1:] |= np.isnan(d).any(axis=1) & (codes[1:] == Path.LINETO)
        full = counts > 0
        snap = np.zeros(len(counts), bool)
        snap[full] = np.add.reduceat(bad, starts[full]) == 0
        snap &= counts <= 1024
    else:
        snap = counts > 0
    if not snap.any():
        return verts
    half = np.where(np.floor(np.asarray(widths, dtype=float) + 0.5) % 2 == 1, 0.5, 0.0)
    at = np.repeat(snap, counts)
    out = verts.copy()
    out[at] = np.floor(out[at] + 0.5) + np.repeat(half, counts)[at][:, None]
    return out


def _edge_is_face(facecolors, edgecolors, linewidths, dash):
    fc, ec = np.asarray(facecolors, dtype=float), np.asarray(edgecolors, dtype=float)
    lw = _floats(linewidths)
    return (dash is None and len(fc) > 0 and fc.shape == ec.shape and np.array_equal(fc, ec)
            and len(lw) > 0 and np.all(lw == lw[0]) and lw[0] > 0)


def shape_radius(shape, codes):
    """(centre, inscribed radius) of a closed marker outline: the centre of
    its box and the least distance from there to its edges (to its on-curve
    points for Bezier circles, whose control points lie outside). None for an
    open or empty outline."""
    if codes is None or not np.any(codes == Path.CLOSEPOLY):
        return None
    pts = shape[(codes != Path.CLOSEPOLY) & (codes != Path.STOP)]
    pts = pts[np.isfinite(pts).all(axis=1)]
    if len(pts) < 3:
        return None
    centre = (pts.min(axis=0) + pts.max(axis=0)) / 2.0
    if np.any(np.isin(codes, (Path.CURVE3, Path.CURVE4))):
        inner = np.hypot(*(pts - centre).T).min()
    else:
        a, b = pts, np.roll(pts, -1, axis=0)
        seg = b - a
        ln = np.hypot(seg[:, 0], seg[:, 1])
        ok = ln > 0
        if not np.any(ok):
            return None
        inner = (np.abs(seg[ok, 0] * (centre[1] - a[ok, 1]) - seg[ok, 1] * (centre[0] - a[ok, 0])) / ln[ok]).min()
    return (centre, inner) if inner > 0 else None


def _grown(shapes, base, codes, mats, d):
    """shapes[t] (a closed shape under the similarity mats[t]) with its
    inscribed radius grown by d, each scaled about its centre: exact for
    circles and regular polygons. None for an open shape or a transform that
    is not a similarity."""
    found = shape_radius(base, codes)
    if found is None:
        return None
    centre, inner = found
    lin = mats[:, :2, :2]
    scale = np.sqrt(np.abs(lin[:, 0, 0] * lin[:, 1, 1] - lin[:, 0, 1] * lin[:, 1, 0]))
    tol = 1e-9 * np.maximum(scale, 1e-300)
    rotation = (np.abs(lin[:, 0, 0] - lin[:, 1, 1]) <= tol) & (np.abs(lin[:, 0, 1] + lin[:, 1, 0]) <= tol)
    mirror = (np.abs(lin[:, 0, 0] + lin[:, 1, 1]) <= tol) & (np.abs(lin[:, 0, 1] - lin[:, 1, 0]) <= tol)
    if not (np.all(rotation | mirror) and np.all(scale > 0)):
        return None
    centres = np.einsum("tij,j->ti", lin, centre) + mats[:, :2, 2]
    factor = 1.0 + d / (inner * scale)
    shapes -= centres[:, None]  # in place: the caller's array is its own
    shapes *= factor[:, None, None]
    shapes += centres[:, None]
    return shapes


def draw_mesh(renderer, gc, master_transform, w, h, coordinates, offsets, offset_trans, facecolors, edgecolors):
    """A quad mesh as the cells matplotlib's generic route makes of it (a
    closed five-point polygon each, edges in the face colours when none are
    given), without a Path per cell; False where that route is needed."""
    if gc.get_hatch() is not None or gc.get_sketch_params() is not None or w * h < MIN_PATHS:
        return False
    master = _matrix(master_transform)
    if master is None:
        return False
    if offsets is not None and len(offsets) and np.any(np.asarray(offsets, dtype=float) != 0):
        return False
    c = np.asarray(coordinates, dtype=float).reshape(h + 1, w + 1, 2)
    cells = np.stack([c[:-1, :-1], c[:-1, 1:], c[1:, 1:], c[1:, :-1], c[:-1, :-1]], axis=2).reshape(-1, 2)
    m = renderer._flip_px_m @ master
    verts = _affine(cells, m)
    if edgecolors is None:
        edgecolors = facecolors
    dash = _one_dash(gc, [], False)
    if _dot_at_start(gc, dash):
        return False
    counts = np.full(w * h, 5, np.int64)
    _emit(renderer, gc, verts, None, counts, np.arange(w * h), facecolors, edgecolors,
          np.array([gc.get_linewidth()], float), dash)
    return True


def _emit(renderer, gc, verts, codes, counts, items, facecolors, edgecolors, linewidths, dash, snap=None):
    """Paths of `counts` vertices each (pixels, y down), snapped and scaled to
    points, painted as item i of the collection's colour and width cycles is."""
    from ._backend import _CAPS, _JOINS, _colors_u8

    forced = gc.get_alpha() if gc.get_forced_alpha() else None
    n_fc, n_ec = len(facecolors), len(edgecolors)
    fills = None
    if n_fc:
        fc = np.asarray(facecolors, dtype=float).reshape(-1, 4)[items % n_fc]
        clear = fc[:, 3] == 0  # no fill, whatever the forced alpha
        fills = _colors_u8(fc, alpha=forced)
        fills[clear, 3] = 0
        if not fills[:, 3].any():
            fills = None
    strokes = widths = None
    snap_widths = np.zeros(len(items))  # a path without an edge is drawn with width 0
    if n_ec:
        ec = np.asarray(edgecolors, dtype=float).reshape(-1, 4)[items % n_ec]
        widths = (_floats(linewidths)[items % len(linewidths)] if len(linewidths)
                  else np.full(len(items), float(gc.get_linewidth())))
        snap_widths = np.where(ec[:, 3] == 0, 0.0, widths)
        strokes = _colors_u8(ec, alpha=forced)
        strokes[(ec[:, 3] == 0) | ~(widths > 0), 3] = 0
        if not strokes[:, 3].any():
            strokes = widths = None
    if fills is None and strokes is None:
        return
    cap, join = _CAPS.get(gc.get_capstyle(), "butt"), _JOINS.get(gc.get_joinstyle(), "round")
    k = renderer._k
    verts = _snapped(verts, codes, counts, gc.get_snap() if snap is None else snap, snap_widths / k)
    verts *= k
    renderer._set_clip(gc)
    verts = np.ascontiguousarray(verts, dtype=float)
    renderer.scene.add_paths(verts, None if codes is None else np.ascontiguousarray(codes, dtype=np.uint8),
                             counts.astype(np.float64), fill_colors=fills, stroke_colors=strokes,
                             stroke_widths=None if widths is None else np.ascontiguousarray(widths, dtype=float),
                             dash=dash, cap=cap, join=join)

