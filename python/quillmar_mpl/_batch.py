"""Path collections in one core call.

matplotlib's generic draw_path_collection calls draw_path once per path, each
time with a graphics context of its own: for a scatter with sizes, a
LineCollection or an uneven mesh of 1e5 paths that is seconds of Python. Here
the paths are transformed together in numpy and handed over in one
``Scene.add_paths`` call, which appends the same nodes path by path.
"""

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
    codes = np.full(len(verts), Path.LINETO, np.uint8)
    codes[starts[counts > 0]] = Path.MOVETO
    for j, c in coded:
        codes[starts[j]:starts[j] + counts[j]] = c
    return verts, codes, counts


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
    if dash is False:
        return False
    flip = renderer._flip_m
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
        if _edge_is_face(facecolors, edgecolors, linewidths, dash):
            # the outline stroked in the face colour is the face grown by half
            # the line width: one fill, as for a scatter of one size
            width = float(linewidths[0]) if len(linewidths) else float(gc.get_linewidth())
            grown = _grown(shapes, base, path.codes, mats, width / 2.0)
            if grown is not None:
                shapes, edgecolors = grown, []
        which = ids % len(mats)
        verts = (shapes[which[keep]] + shift[keep][:, None, :]).reshape(-1, 2)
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
    _emit(renderer, gc, verts, codes, counts, i[keep], facecolors, edgecolors, linewidths, dash)
    return True


def _edge_is_face(facecolors, edgecolors, linewidths, dash):
    fc, ec = np.asarray(facecolors, dtype=float), np.asarray(edgecolors, dtype=float)
    lw = np.asarray(linewidths, dtype=float)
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
    return centres[:, None] + (shapes - centres[:, None]) * factor[:, None, None]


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
    m = renderer._flip_m @ master
    verts = _affine(cells, m)
    if edgecolors is None:
        edgecolors = facecolors
    dash = _one_dash(gc, [], False)
    counts = np.full(w * h, 5, np.int64)
    _emit(renderer, gc, verts, None, counts, np.arange(w * h), facecolors, edgecolors,
          np.array([gc.get_linewidth()], float), dash)
    return True


def _emit(renderer, gc, verts, codes, counts, items, facecolors, edgecolors, linewidths, dash):
    """Paths of `counts` vertices each (page points), painted as item i of
    the collection's colour and width cycles is."""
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
    if n_ec:
        ec = np.asarray(edgecolors, dtype=float).reshape(-1, 4)[items % n_ec]
        widths = (np.asarray(linewidths, dtype=float)[items % len(linewidths)] if len(linewidths)
                  else np.full(len(items), float(gc.get_linewidth())))
        strokes = _colors_u8(ec, alpha=forced)
        strokes[(ec[:, 3] == 0) | ~(widths > 0), 3] = 0
        if not strokes[:, 3].any():
            strokes = widths = None
    if fills is None and strokes is None:
        return
    cap, join = _CAPS.get(gc.get_capstyle(), "butt"), _JOINS.get(gc.get_joinstyle(), "round")
    renderer._set_clip(gc)
    verts = np.ascontiguousarray(verts, dtype=float)
    renderer.scene.add_paths(verts, None if codes is None else np.ascontiguousarray(codes, dtype=np.uint8),
                             counts.astype(np.float64), fill_colors=fills, stroke_colors=strokes,
                             stroke_widths=None if widths is None else np.ascontiguousarray(widths, dtype=float),
                             dash=dash, cap=cap, join=join)


def _gouraud_pieces(k):
    """Barycentric corners of the k * k flat pieces a triangle is cut into."""
    pieces = []
    for a in range(k):
        for b in range(k - a):
            pieces.append(((a, b), (a + 1, b), (a, b + 1)))
            if a + b < k - 1:
                pieces.append(((a + 1, b), (a + 1, b + 1), (a, b + 1)))
    return np.array([[[1 - (a + b) / k, a / k, b / k] for a, b in piece] for piece in pieces])


def gouraud(renderer, gc, triangles_array, colors_array, transform, steps):
    """Shaded triangles as small flat pieces, each coloured at its centre and
    outlined in its own colour so that neighbours meet without seams. A
    triangle is cut into at most `steps` pieces along each edge, fewer where
    its colours differ by a few levels or it spans about a pixel."""
    from ._backend import _colors_u8

    renderer._set_clip(gc)
    tri = (transform + renderer._flip).transform(np.asarray(triangles_array, dtype=float).reshape(-1, 2))
    tri = tri.reshape(-1, 3, 2)
    cols = np.asarray(colors_array, dtype=float).reshape(-1, 3, 4)
    if not len(tri):
        return
    # four levels of colour or a pixel per piece at most
    levels = np.nan_to_num((cols.max(axis=1) - cols.min(axis=1)).max(axis=1) * 255.0 / 4.0, nan=steps)
    edges = np.hypot(*(tri - np.roll(tri, 1, axis=1)).transpose(2, 0, 1)).max(axis=1) / renderer._k
    cuts = np.clip(np.ceil(np.minimum(levels, np.nan_to_num(edges, nan=steps))), 1, steps).astype(int)
    quads, centres, order = [], [], []
    for k in np.unique(cuts):
        which = np.nonzero(cuts == k)[0]
        bary = _gouraud_pieces(int(k))  # (pieces, 3 corners, 3 weights)
        pts = np.einsum("pcw,twx->tpcx", bary, tri[which])  # (triangles, pieces, 3, 2)
        quads.append(np.concatenate([pts, pts[:, :, :1]], axis=2).reshape(-1, 4, 2))
        centres.append(np.einsum("pw,twx->tpx", bary.mean(axis=1), cols[which]).reshape(-1, 4))
        order.append(np.repeat(which, len(bary)))
    # the pieces in triangle order, as the triangles come
    rank = np.argsort(np.concatenate(order), kind="stable")
    quads, centre = np.concatenate(quads)[rank], np.concatenate(centres)[rank]
    shown = centre[:, 3] > 0
    quads = quads[shown]
    if not len(quads):
        return
    colors = _colors_u8(centre[shown])
    renderer.scene.add_paths(np.ascontiguousarray(quads.reshape(-1, 2)),
                             np.tile(np.array([1, 2, 2, 79], np.uint8), len(quads)), np.full(len(quads), 4.0),
                             fill_colors=colors, stroke_colors=colors, stroke_widths=[0.25], join="round")
