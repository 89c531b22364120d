"""Renderer and canvas drawing matplotlib figures into a ``_quillmar_core.Scene``.

matplotlib hands the renderer display units (pixels at the figure's dpi, y
up); the renderer maps them into the scene's points (y down) as it builds
nodes, while line widths, dash lengths and font sizes arrive in points
already. The figure is thus laid out exactly as for Agg, and the export's dpi
sets the raster size (PNG) or the image resolution (SVG, PDF).
"""

import contextlib
import math
import os
import struct
import zlib

import numpy as np
from matplotlib import rcParams
from matplotlib.font_manager import FontProperties, fontManager, get_font
from matplotlib.backend_bases import (
    FigureCanvasBase,
    FigureManagerBase,
    GraphicsContextBase,
    RendererBase,
)
from matplotlib import _path as _mpl_path
from matplotlib.backends.backend_mixed import MixedModeRenderer
from matplotlib.path import Path
from matplotlib.transforms import Affine2D, Affine2DBase, IdentityTransform

import _quillmar_core as qc

from . import _batch

_CAPS = {"butt": "butt", "round": "round", "projecting": "square"}
_JOINS = {"miter": "miter", "round": "round", "bevel": "bevel"}
_BOLD_WORDS = {"bold", "heavy", "extra bold", "black", "demibold", "semibold", "demi", "ultrabold"}
# Hatch cells span one inch, as in matplotlib's raster output.
_HATCH_CELL = 72.0
# Share of a font's line ascent that ascender ink fills (0.82 in DejaVu Sans,
# 0.80 in Liberation Sans).
INK_ASCENT = 0.81
# Pixels of triangle boxes shaded at once (bounds the temporary arrays).
_SHADE_BATCH = 1 << 20
# Polylines of at least this many points (data lines) skip matplotlib's cleanup.
_LONG_POLYLINE = 1000


def _byte(v):
    v = float(v)
    if not v > 0.0:
        return 0
    if v >= 1.0:
        return 255
    return int(v * 255.0 + 0.5)


_RGBA8 = {}


def _rgba8(rgb, alpha):
    key = (rgb[0], rgb[1], rgb[2], alpha)
    hit = _RGBA8.get(key)
    if hit is None:
        if len(_RGBA8) >= 4096:
            _RGBA8.clear()
        hit = _RGBA8[key] = (_byte(rgb[0]), _byte(rgb[1]), _byte(rgb[2]), _byte(alpha))
    return hit


def _fill_alpha(gc, face):
    if gc.get_forced_alpha():
        return gc.get_alpha()
    return face[3] if len(face) > 3 else 1.0


def _colors_u8(colors, n=None, alpha=None):
    """RGBA floats as bytes, rounded half up; cycled to n rows if given."""
    c = np.asarray(colors, dtype=float).reshape(-1, 4)
    if n is not None and len(c) != n:
        c = np.resize(c, (n, 4))
    if alpha is not None:
        c = c.copy()
        c[:, 3] = alpha
    c = c * 255.0 + 0.5
    # clipped to [0, 255] first, the cast's truncation is the floor
    return np.clip(c, 0.0, 255.0, out=c).astype(np.uint8)


def _codes_u8(path):
    codes = path.codes
    return None if codes is None else np.ascontiguousarray(codes, dtype=np.uint8)


def math_text(s):
    """matplotlib's math string in the core's dialect: \\mathdefault and
    \\mathregular (the regular text face) are \\mathrm here."""
    if "\\math" in s:
        s = s.replace("\\mathdefault{", "\\mathrm{").replace("\\mathregular{", "\\mathrm{")
    return s


def font_selector(prop):
    """The core's font selector for a matplotlib FontProperties."""
    weight = prop.get_weight()
    if isinstance(weight, str):
        bold = weight in _BOLD_WORDS
    else:
        bold = weight >= 600
    italic = prop.get_style() in ("italic", "oblique")
    if bold and italic:
        return "body-bolditalic"
    if bold:
        return "body-bold"
    if italic:
        return "body-italic"
    return "body"


# Text metrics outlive one renderer: savefig draws a figure with several
# (layout pass, tight bbox, the real one) and figures are saved again and
# again. Bounded by clearing when full.
_METRICS_MAX = 8192
_CACHED_TEXT_MAX = 256  # longer texts are measured each time, not kept
_TEXT_METRICS = {}
_LINE_METRICS = {}
_RC_FONT_LISTS = ("font.serif", "font.sans-serif", "font.cursive", "font.fantasy", "font.monospace")


def _remember(cache, key, value):
    if len(cache) >= _METRICS_MAX:
        cache.clear()
    cache[key] = value
    return value


def _prop_key(prop):
    """What a FontProperties hashes by (it is mutable, so not the object): its
    whole state, as matplotlib hashes it, where that is hashable; else what its
    getters return."""
    state = tuple(vars(prop).values())
    try:
        hash(state)
    except TypeError:
        return (tuple(prop.get_family()), prop.get_slant(), prop.get_variant(), prop.get_weight(),
                prop.get_stretch(), prop.get_size_in_points(), prop.get_file(), prop.get_math_fontfamily())
    return state


def _font_lookup_state():
    """What matplotlib's font lookup depends on beside the FontProperties."""
    return (tuple(tuple(rcParams[k]) for k in _RC_FONT_LISTS), tuple(rcParams["font.family"]),
            len(fontManager.ttflist))


def line_metrics(prop, dpi, lookup_state=None):
    """(ascent, descent, line gap) in display units of the font matplotlib
    resolves for `prop`, from its OS/2 or hhea table as matplotlib's text
    layout reads them, or Nones to let it measure instead. `lookup_state` is
    _font_lookup_state(), taken now if not given."""
    # the same inputs as matplotlib's own font lookup cache
    key = (_prop_key(prop), lookup_state or _font_lookup_state(), float(dpi))
    hit = _LINE_METRICS.get(key)
    if hit is not None:
        return hit
    out = (None, None, None)
    font = get_font(fontManager._find_fonts_by_props(prop))
    for table_name, gap_key, ascent_key, descent_key in (("OS/2", "sTypoLineGap", "sTypoAscender", "sTypoDescender"),
                                                        ("hhea", "lineGap", "ascent", "descent")):
        table = font.get_sfnt_table(table_name)
        if table is None:
            continue
        # the same expression as matplotlib's, so the floats come out equal
        scale = 1 / font.get_sfnt_table("head")["unitsPerEm"] * prop.get_size_in_points() * dpi / 72
        out = (table[ascent_key] * scale, -table[descent_key] * scale, table[gap_key] * scale)
        break
    return _remember(_LINE_METRICS, key, out)


# Whether saving a figure makes the core's body font (a process-wide setting)
# follow matplotlib's default font family, as matplotlib's users expect.
FOLLOW_RC_FONTS = True
_GENERIC_FAMILIES = ("serif", "sans-serif", "monospace", "cursive", "fantasy")


def follow_rc_fonts():
    """Make the core's body font follow matplotlib's ``font.family``: the
    families of its generic lists (``font.sans-serif`` by default) and the
    ones it names, in its order, then DejaVu Sans, where matplotlib falls
    back when it finds none of them."""
    if not FOLLOW_RC_FONTS:
        return
    families = []
    for family in rcParams["font.family"]:
        family = str(family)
        if family in _GENERIC_FAMILIES:
            families.extend(str(f) for f in rcParams["font." + family])
        else:
            families.append(family)
    if families and "DejaVu Sans" not in families:
        families.append("DejaVu Sans")  # matplotlib's own last resort, as for it
    if families and qc.get_sans_serif() != families:
        qc.set_sans_serif(families)


# Whether a FontProperties resolves (in matplotlib) to another face than
# the default family's in the same style, per lookup state.
_OUTLINED = {}
# Whether math text holds commands the core's math does not know, by string.
_MATH_OUTLINED = {}
_PLAIN_WEIGHTS = frozenset(("normal", "regular", "book", "bold", 400, 700))
_PLAIN_STRETCH = frozenset(("normal", 500))


_BODY_ITALIC = {}


def _body_italic(font_state):
    """The core's italic body face (its PostScript name) under a font state."""
    hit = _BODY_ITALIC.get(font_state)
    if hit is None:
        if len(_BODY_ITALIC) >= 64:
            _BODY_ITALIC.clear()
        hit = _BODY_ITALIC[font_state] = dict(qc.resolved_font_variants()).get("body-italic", "")
    return hit


def _face_name(prop):
    return get_font(fontManager._find_fonts_by_props(prop)).postscript_name


class RendererQuillmar(RendererBase):
    """Draws into one Scene of width x height points from display units at `dpi`."""

    def __init__(self, width, height, dpi=72.0):
        super().__init__()
        self.width = float(width)
        self.height = float(height)
        self.dpi = float(dpi)
        self._k = 72.0 / self.dpi  # points per display unit
        self.scene = qc.Scene(self.width, self.height)
        # display units (y up) to page points (y down)
        self._flip = Affine2D().scale(self._k, -self._k).translate(0.0, self.height)
        self._flip_m = self._flip.get_matrix()
        # display units to pixels of the page at this dpi, y down: paths are
        # snapped to this grid, as Agg snaps them, before they become points
        self._flip_px = Affine2D().scale(1.0, -1.0).translate(0.0, self.height / self._k)
        self._flip_px_m = self._flip_px.get_matrix()
        self._scale = Affine2D().scale(self._k, -self._k)
        self._scale_m = self._scale.get_matrix()
        # (clip rectangle corners, its _clip_box, clip path, its matrix, groups opened)
        self._clip = (None, None, None, None, 0)
        self._last_box = (None, None)  # (corners, _clip_box of them)
        # text measurements depend on the process-wide font settings
        self._font_state = (tuple(qc.get_sans_serif()), qc.get_mathtext_fontset())
        self._lookup_state = _font_lookup_state()
        # matplotlib sets math letters in its math font set's italic; the core
        # in the body's italic: where the two differ, matplotlib sets the math
        self._math_by_mpl = (rcParams["mathtext.fontset"] != "dejavusans"
                             or _body_italic(self._font_state) != "DejaVuSans-Oblique")

    # ---------------------------------------------------------------- options

    def flipy(self):
        return False

    def get_canvas_width_height(self):
        return self.width / self._k, self.height / self._k

    def points_to_pixels(self, points):
        return points / self._k

    def option_image_nocomposite(self):
        return True

    def option_scale_image(self):
        return False

    def get_image_magnification(self):
        return 1.0

    def new_gc(self):
        return GraphicsContextBase()

    # ---------------------------------------------------------------- clipping

    def _clip_box(self, corners):
        """For clip rectangle corners [[x0, y0], [x1, y1]] in display units:
        the rectangle in page points (left, top, width, height) and the limits
        a drawing's page extent must keep to within it (x0, x1, y0, y1)."""
        (x0, y0), (x1, y1) = corners
        x, y, w, h = x0 * self._k, y0 * self._k, (x1 - x0) * self._k, (y1 - y0) * self._k
        e = 1e-6  # round-off where a line ends on the clip's edge
        return (x, self.height - y - h, w, h), (x - e, x + w + e, self.height - y - h - e, self.height - y + e)

    def _set_clip(self, gc, extent=None):
        """Opens the groups clipping as gc says. A drawing whose page extent
        (x0, y0, x1, y1; or a function giving it, called only when needed)
        neither the open clip nor the wanted one would cut stays in the open
        group: ticks and grid lines then do not alternate between clipped and
        unclipped groups."""
        rect = gc.get_clip_rectangle()
        corners = rect.get_points().tolist() if rect is not None else None
        cpath, ctrans = gc.get_clip_path()
        matrix = tuple(ctrans.get_matrix().ravel()) if cpath is not None else None
        c0, box0, p0, m0, _ = self._clip
        if c0 == corners and p0 is cpath and m0 == matrix:
            return
        box = None
        if corners is not None:
            # the drawings of one axes ask for the same clip in turn
            if self._last_box[0] != corners:
                self._last_box = (corners, self._clip_box(corners))
            box = self._last_box[1]
        if extent is not None and cpath is None and p0 is None:
            if callable(extent):
                extent = extent()
            if extent is not None and _inside(extent, box0) and _inside(extent, box):
                return
        self.close_clip()
        s = self.scene
        opened = 0
        if box is not None:
            s.begin_group(1.0, 0.0, 0.0, 1.0, 0.0, 0.0, clip=box[0])
            opened += 1
        if cpath is not None:
            verts = (ctrans + self._flip).transform(cpath.vertices)
            s.begin_group_path(1.0, 0.0, 0.0, 1.0, 0.0, 0.0, np.ascontiguousarray(verts, dtype=float),
                               _codes_u8(cpath))
            opened += 1
        self._clip = (corners, box, cpath, matrix, opened)

    def close_clip(self):
        for _ in range(self._clip[4]):
            self.scene.end_group()
        self._clip = (None, None, None, None, 0)

    def finish(self):
        """Close the groups still open; the scene is then complete."""
        self.close_clip()
        return self.scene

    # ---------------------------------------------------------------- paths

    def _stroke(self, gc):
        lw = gc.get_linewidth()
        rgb = gc.get_rgb()
        if lw <= 0 or rgb is None or rgb[3] <= 0:
            return None
        offset, dashes = gc.get_dashes()
        dash = None
        if dashes is not None and len(dashes) >= 2 and sum(dashes) > 0:
            dash = [float(d) for d in dashes]
            if offset:
                dash = _rotate_dashes(dash, float(offset))
        return dict(stroke_color=_rgba8(rgb, rgb[3]), stroke_width=float(lw), dash=dash,
                    cap=_CAPS.get(gc.get_capstyle(), "butt"), join=_JOINS.get(gc.get_joinstyle(), "round"))

    def draw_path(self, gc, path, transform, rgbFace=None):
        stroke = self._stroke(gc)
        fill = None
        if rgbFace is not None:
            a = _fill_alpha(gc, rgbFace)
            if a > 0:
                fill = _rgba8(rgbFace, a)
        hatch = gc.get_hatch()
        if fill is None and stroke is None and hatch is None:
            return
        if fill is None and hatch is None and self._long_polyline(gc, path, transform, stroke):
            return
        # Cleaned in pixels (y down), where matplotlib's snapping, simplification
        # threshold and sketch are measured, then scaled to points. Cleaning
        # takes a matrix as well as a transform.
        if isinstance(transform, IdentityTransform):
            tr = self._flip_px_m
        elif isinstance(transform, Affine2DBase):
            tr = np.dot(self._flip_px_m, transform.get_matrix())
        else:
            tr = transform + self._flip_px
        k = self._k
        unfilled = fill is None and hatch is None
        clip = (-1.0, -1.0, self.width / k + 1.0, self.height / k + 1.0) if unfilled else None
        # Path.cleaned without the Path it would wrap the result in
        verts, codes = _mpl_path.cleanup_path(path, tr, True, clip, gc.get_snap(), gc.get_linewidth() / k,
                                              path.should_simplify and unfilled, True, gc.get_sketch_params())
        verts *= k
        codes = np.ascontiguousarray(codes, dtype=np.uint8)

        extent = lambda: _path_extent(verts, codes, stroke)  # noqa: E731 (worked out only if the clip changes)
        if unfilled and len(codes) <= 3 and stroke["cap"] == "square" and stroke["dash"] is None:
            # A straight axis-aligned line with square caps (grid lines) cut
            # by a clip rectangle is the same rectangle as a flat-capped line
            # trimmed to the clip: drawn so, it needs no clip group, and the
            # grid and the unclipped ticks no longer alternate between groups.
            seg = verts[_drawn(codes)]
            trimmed = self._trim_to_clip(gc, seg, codes, stroke["stroke_width"]) if len(seg) == 2 else None
            if trimmed is not None:
                if len(trimmed) == 0:
                    return
                verts, codes = trimmed, None
                stroke = dict(stroke, cap="butt")
                extent = _extent(trimmed, stroke)
        self._set_clip(gc, extent)
        if fill is not None:
            self.scene.add_path_codes(verts, codes, fill_color=fill)
        if hatch is not None:
            self._draw_hatch(gc, verts, codes)
        if stroke is not None:
            if _starts_in_gap(stroke):
                cut = _cut_dash_lead(verts, codes, stroke["dash"])
                if cut is not None:
                    verts, codes, dash = cut
                    stroke = dict(stroke, dash=dash)
            self.scene.add_path_codes(verts, codes, **stroke)

    def _long_polyline(self, gc, path, transform, stroke):
        """Draws a long, plain, stroked polyline under an axis-aligned affine
        (a data line) through the core's own mapping and simplification, which
        do in one native pass what matplotlib's cleanup does point by point in
        a Path. False, drawing nothing, for anything else."""
        verts = path.vertices
        if (path.codes is not None or not path.should_simplify or len(verts) < _LONG_POLYLINE
                or not isinstance(transform, Affine2DBase) or gc.get_sketch_params() is not None
                or _starts_in_gap(stroke)):
            return False
        m = np.dot(self._flip_m, transform.get_matrix())
        if m[0, 1] != 0 or m[1, 0] != 0:
            return False
        self._set_clip(gc)
        # matplotlib's threshold is a distance either side of the line in pixels;
        # the core's is the corridor's whole width in points
        tau = 2.0 * rcParams["path.simplify_threshold"] * self._k
        self.scene.add_line_xform(verts[:, 0], verts[:, 1], m[0, 0], m[0, 2], m[1, 1], m[1, 2],
                                  simplify=tau > 0, simplify_threshold=tau, **stroke)
        return True

    def _trim_to_clip(self, gc, seg, codes, width):
        """The two points of the square-capped segment `seg` as a flat-capped
        segment covering the part of its stroke inside gc's clip rectangle
        (an empty array if none is), or None where that is not one rectangle
        (no clip rectangle, a clip path, a slanted or empty segment, a stroke
        cut across its width) or seg is not one move and one line."""
        if codes is not None and not (codes[0] == Path.MOVETO and codes[1] == Path.LINETO
                                      and (len(codes) == 2 or (len(codes) == 3 and codes[2] == Path.STOP))):
            return None
        rect = gc.get_clip_rectangle()
        if rect is None or gc.get_clip_path()[0] is not None:
            return None
        (cx0, cy0), (cx1, cy1) = rect.get_points().tolist()
        k = self._k
        x, y, w, h = cx0 * k, cy0 * k, (cx1 - cx0) * k, (cy1 - cy0) * k
        x0, x1, y0, y1 = x, x + w, self.height - y - h, self.height - y
        a, b = seg.tolist()
        bounds = ((x0, x1), (y0, y1))
        r = width / 2
        for along in (1, 0):  # a vertical line runs along y, a horizontal one along x
            across = 1 - along
            if a[across] != b[across] or a[along] == b[along]:
                continue
            c_lo, c_hi = bounds[across]
            if not (c_lo <= a[across] - r and a[across] + r <= c_hi):
                return None
            lo = max(min(a[along], b[along]) - r, bounds[along][0])
            hi = min(max(a[along], b[along]) + r, bounds[along][1])
            if not lo < hi:
                return np.empty((0, 2))
            out = np.empty((2, 2))
            out[:, across] = a[across]
            out[:, along] = (lo, hi) if a[along] < b[along] else (hi, lo)
            return out
        return None

    def _draw_hatch(self, gc, verts, codes):
        hpath = gc.get_hatch_path()
        hrgb = gc.get_hatch_color()
        lw = gc.get_hatch_linewidth()
        finite = verts[np.isfinite(verts).all(axis=1)]
        if hpath is None or hrgb is None or len(finite) == 0 or lw <= 0:
            return
        # Tiles are laid out from the page's top-left corner, each drawn upside
        # down (the hatch path is y-up), as Agg and matplotlib's SVG lay them.
        x0, x1 = finite[:, 0].min(), finite[:, 0].max()
        y0, y1 = finite[:, 1].min(), finite[:, 1].max()
        i0, i1 = int(math.floor(x0 / _HATCH_CELL)), int(math.ceil(x1 / _HATCH_CELL))
        j0, j1 = int(math.floor(y0 / _HATCH_CELL)), int(math.ceil(y1 / _HATCH_CELL))
        if (i1 - i0) * (j1 - j0) > 10000:
            return
        hv, hc = _hatch_cell(gc.get_hatch(), hpath)
        if len(hc) == 0:
            return
        hv = hv * _HATCH_CELL
        hv = np.stack([hv[:, 0], _HATCH_CELL - hv[:, 1]], axis=1)
        ii, jj = np.meshgrid(np.arange(i0, i1), np.arange(j0, j1))
        offs = np.stack([ii.ravel(), jj.ravel()], axis=1) * _HATCH_CELL
        allv = (hv[None, :, :] + offs[:, None, :]).reshape(-1, 2)
        allc = np.tile(np.asarray(hc, dtype=np.uint8), len(offs))
        color = _rgba8(hrgb, hrgb[3] if len(hrgb) > 3 else 1.0)
        s = self.scene
        s.begin_group_path(1.0, 0.0, 0.0, 1.0, 0.0, 0.0, verts, codes)
        if np.any(hc == Path.CLOSEPOLY):
            # dots, stars and rings are filled as well as outlined, as in Agg;
            # line hatches have nothing to fill
            s.add_path_codes(allv, allc, fill_color=color)
        s.add_path_codes(allv, allc, stroke_color=color, stroke_width=float(lw), cap="butt", join="miter")
        s.end_group()

    # ---------------------------------------------------------------- markers

    def draw_markers(self, gc, marker_path, marker_trans, path, trans, rgbFace=None):
        stroke = self._stroke(gc)
        fill = None
        if rgbFace is not None:
            a = _fill_alpha(gc, rgbFace)
            if a > 0:
                fill = _rgba8(rgbFace, a)
        if fill is None and stroke is None:
            return
        k = self._k
        # As Agg stamps them: the shape snapped in pixels, the centres on whole
        # pixels (rounded half up, y down).
        mt = marker_trans if isinstance(marker_trans, Affine2DBase) else Affine2D(marker_trans.get_matrix())
        shape, shape_codes = _mpl_path.cleanup_path(marker_path, np.dot(_FLIP_Y, mt.get_matrix()), True, None,
                                                    gc.get_snap(), gc.get_linewidth() / k, False, True, None)
        shape *= k
        shape_codes = np.ascontiguousarray(shape_codes, dtype=np.uint8)
        if path.codes is None:
            pts = _apply(trans, self._flip_px, self._flip_px_m, path.vertices)
        else:
            ends = [v[-2:] for v, _ in path.iter_segments(simplify=False) if len(v)]
            pts = _apply(trans, self._flip_px, self._flip_px_m, np.asarray(ends, dtype=float).reshape(-1, 2))
        pts = np.floor(pts + 0.5)
        pts *= k
        xs = np.ascontiguousarray(pts[:, 0], dtype=float)
        ys = np.ascontiguousarray(pts[:, 1], dtype=float)
        kw = {}
        if stroke is not None:
            kw = dict(edge_color=stroke["stroke_color"], edge_width=stroke["stroke_width"],
                      cap=stroke["cap"], join=stroke["join"])

        def extent():
            centres = _extent(pts, None)
            reach = _extent(shape, stroke)
            if centres is None or reach is None:
                return centres
            return (centres[0] + reach[0], centres[1] + reach[1], centres[2] + reach[2], centres[3] + reach[3])

        self._set_clip(gc, extent)
        self.scene.add_markers_path(xs, ys, shape, shape_codes, fill_color=fill, **kw)

    def draw_path_collection(self, gc, master_transform, paths, all_transforms, offsets, offset_trans,
                             facecolors, edgecolors, linewidths, linestyles, antialiaseds, urls,
                             offset_position, *, hatchcolors=None):
        if self._collection_as_markers(gc, master_transform, paths, all_transforms, offsets, offset_trans,
                                       facecolors, edgecolors, linewidths, linestyles, urls, hatchcolors):
            return
        if _batch.draw(self, gc, master_transform, paths, all_transforms, offsets, offset_trans, facecolors,
                       edgecolors, linewidths, linestyles, urls):
            return
        if gc.get_hatch() is None:
            # hatch colours colour nothing without a hatch, and setting one per
            # path (a colour conversion each) cost more than drawing the path
            hatchcolors = None
        super().draw_path_collection(gc, master_transform, paths, all_transforms, offsets, offset_trans,
                                     facecolors, edgecolors, linewidths, linestyles, antialiaseds, urls,
                                     offset_position, hatchcolors=hatchcolors)

    def _collection_as_markers(self, gc, master_transform, paths, all_transforms, offsets, offset_trans,
                               facecolors, edgecolors, linewidths, linestyles, urls, hatchcolors):
        """One marker node for a collection of one path at many offsets (a scatter)."""
        offsets = np.asarray(offsets, dtype=float)
        if len(paths) != 1 or len(all_transforms) > 1 or offsets.ndim != 2 or len(offsets) < 2:
            return False
        if gc.get_hatch() is not None:
            return False
        if any(u is not None for u in urls) or len(linewidths) > 1:
            return False
        if any(ls[1] is not None for ls in linestyles):
            return False
        n = len(offsets)
        fcs = np.asarray(facecolors, dtype=float).reshape(-1, 4) if len(facecolors) else np.zeros((0, 4))
        ecs = np.asarray(edgecolors, dtype=float).reshape(-1, 4) if len(edgecolors) else np.zeros((0, 4))
        lw = float(linewidths[0]) if len(linewidths) else float(gc.get_linewidth())
        forced = gc.get_alpha() if gc.get_forced_alpha() else None
        stroke_uniform = len(ecs) == 1 or len(ecs) == 0 or lw <= 0 or np.all(ecs == ecs[0])
        edge_is_face = (not stroke_uniform and len(ecs) == len(fcs) and np.array_equal(ecs, fcs))
        tr = master_transform
        if len(all_transforms):
            tr = Affine2D(all_transforms[0]) + master_transform
        path = paths[0]
        shape = _apply(tr, self._scale, self._scale_m, path.vertices)
        codes = _codes_u8(path)
        centers = _apply(offset_trans, self._flip, self._flip_m, offsets)
        xs = np.ascontiguousarray(centers[:, 0], dtype=float)
        ys = np.ascontiguousarray(centers[:, 1], dtype=float)
        grown = _grow_shape(shape, codes, lw / 2.0) if edge_is_face and lw > 0 else None
        if not stroke_uniform and grown is None:
            # Line markers ("+", "x", ...) in per-point colours: their strokes
            # become filled outlines, one colour per marker (the segments
            # enclose no area, so their face colours paint nothing).
            outline = _segment_outline(shape, codes, lw, gc.get_capstyle())
            if outline is None:
                return False
            self._set_clip(gc)
            self.scene.add_markers_path(xs, ys, outline[0], outline[1],
                                        colors=_colors_u8(ecs, n, forced))
            return True
        kw = {}
        if edge_is_face:
            if grown is not None:
                shape = grown
        elif len(ecs) and lw > 0 and ecs[0][3] > 0:
            ea = forced if forced is not None else ecs[0][3]
            kw = dict(edge_color=_rgba8(ecs[0], ea), edge_width=lw,
                      cap=_CAPS.get(gc.get_capstyle(), "butt"), join=_JOINS.get(gc.get_joinstyle(), "round"))
        self._set_clip(gc)
        shape = np.ascontiguousarray(shape, dtype=float)
        if len(fcs) > 1 and not np.all(fcs == fcs[0]):
            cols = _colors_u8(fcs, n, forced)
            self.scene.add_markers_path(xs, ys, shape, codes, colors=cols, **kw)
        else:
            fill = None
            if len(fcs):
                a = forced if forced is not None else fcs[0][3]
                if a > 0:
                    fill = _rgba8(fcs[0], a)
            if fill is None and not kw:
                return True
            self.scene.add_markers_path(xs, ys, shape, codes, fill_color=fill, **kw)
        return True

    def draw_quad_mesh(self, gc, master_transform, meshWidth, meshHeight, coordinates, offsets, offsetTrans,
                       facecolors, antialiased, edgecolors):
        if self._mesh_as_image(gc, master_transform, meshWidth, meshHeight, coordinates, offsets, facecolors,
                               edgecolors):
            return
        if self._mesh_by_colour(gc, master_transform, meshWidth, meshHeight, coordinates, offsets, facecolors,
                                edgecolors):
            return
        # meshes with edges: the cells in one call
        if _batch.draw_mesh(self, gc, master_transform, meshWidth, meshHeight, coordinates, offsets, offsetTrans,
                            facecolors, edgecolors):
            return
        super().draw_quad_mesh(gc, master_transform, meshWidth, meshHeight, coordinates, offsets, offsetTrans,
                               facecolors, antialiased, edgecolors)

    def _mesh_by_colour(self, gc, master_transform, w, h, coordinates, offsets, facecolors, edgecolors):
        """A mesh without edges as one filled path per cell colour (a colormap
        has a few hundred), its cells side by side in it, instead of one node
        per cell. Cells of a mesh do not overlap, so their order is moot."""
        fcs = _edgeless_cells(gc, w, h, offsets, facecolors, edgecolors)
        if fcs is None or gc.get_sketch_params() is not None:
            return False
        pts = _apply(master_transform, self._flip_px, self._flip_px_m,
                     np.asarray(coordinates, dtype=float).reshape(-1, 2)).reshape(h + 1, w + 1, 2)
        # each cell's corners, counter-clockwise, and a closing vertex
        quads = np.stack([pts[:-1, :-1], pts[:-1, 1:], pts[1:, 1:], pts[1:, :-1], pts[:-1, :-1]], axis=2)
        quads = quads.reshape(-1, 5, 2)
        d = np.diff(quads, axis=1)
        if np.all((d[..., 0] == 0) | (d[..., 1] == 0)):
            # Agg snaps the edges of upright cells to whole pixels (no seams)
            quads = np.floor(quads + 0.5)
        quads *= self._k
        cells = _colors_u8(fcs, alpha=gc.get_alpha() if gc.get_forced_alpha() else None)
        keep = (cells[:, 3] > 0) & np.isfinite(quads).all(axis=(1, 2))
        key = cells.view(np.uint32).reshape(-1)
        order = np.flatnonzero(keep)
        order = order[np.argsort(key[order], kind="stable")]
        if not len(order):
            return True
        cut = np.flatnonzero(np.diff(key[order])) + 1
        one = np.array([Path.MOVETO, Path.LINETO, Path.LINETO, Path.LINETO, Path.CLOSEPOLY], np.uint8)
        self._set_clip(gc)
        add = self.scene.add_path_codes
        for group in np.split(order, cut):
            add(np.ascontiguousarray(quads[group].reshape(-1, 2)), np.tile(one, len(group)),
                fill_color=tuple(cells[group[0]].tolist()))
        return True

    def _mesh_as_image(self, gc, master_transform, w, h, coordinates, offsets, facecolors, edgecolors):
        """An evenly spaced, axis-aligned mesh without edges is one image of its cells."""
        fcs = _edgeless_cells(gc, w, h, offsets, facecolors, edgecolors)
        if fcs is None:
            return False
        pts = (master_transform + self._flip).transform(np.asarray(coordinates, dtype=float).reshape(-1, 2))
        pts = pts.reshape(h + 1, w + 1, 2)
        xs, ys = pts[0, :, 0], pts[:, 0, 1]
        dx, dy = np.diff(xs), np.diff(ys)
        tol = 1e-6 * max(self.width, self.height)
        if not (np.all(np.isfinite(pts)) and np.all(np.abs(pts[..., 0] - xs[None, :]) <= tol)
                and np.all(np.abs(pts[..., 1] - ys[:, None]) <= tol)
                and np.all(np.abs(dx - dx[0]) <= tol) and np.all(np.abs(dy - dy[0]) <= tol)
                and abs(dx[0]) > tol and abs(dy[0]) > tol):
            return False
        forced = gc.get_alpha() if gc.get_forced_alpha() else None
        cells = _colors_u8(fcs, alpha=forced)
        self._set_clip(gc)
        # cell row 0 goes to the top unless the mesh runs upwards on the page
        self.scene.add_image(cells.reshape(-1), w, h, float(min(xs[0], xs[-1])), float(min(ys[0], ys[-1])),
                             float(abs(xs[-1] - xs[0])), float(abs(ys[-1] - ys[0])), flip_x=bool(dx[0] < 0),
                             flip_y=bool(dy[0] < 0))
        return True

    def draw_gouraud_triangles(self, gc, triangles_array, colors_array, transform):
        # No shading in the scene model: the triangles are shaded into an image
        # of the pixels they cover, as Agg shades them, each pixel coloured by
        # its centre's barycentric mix of the corner colours.
        tri = _apply(transform, self._flip_px, self._flip_px_m,
                     np.asarray(triangles_array, dtype=float).reshape(-1, 2)).reshape(-1, 3, 2)
        cols = np.asarray(colors_array, dtype=float).reshape(-1, 3, 4)
        keep = np.isfinite(tri).all(axis=(1, 2))
        tri, cols = tri[keep], cols[keep]
        if not len(tri):
            return
        k = self._k
        page = np.array([math.ceil(self.width / k - 1e-9), math.ceil(self.height / k - 1e-9)])
        lo = np.clip(np.floor(tri.min(axis=1)), 0, page)
        hi = np.clip(np.ceil(tri.max(axis=1)), 0, page)
        x0, y0 = lo.min(axis=0).astype(int)
        x1, y1 = hi.max(axis=0).astype(int)
        if x1 <= x0 or y1 <= y0:
            return
        img, covered = _shade_triangles(tri - (x0, y0), cols, (lo - (x0, y0)).astype(int), (hi - lo).astype(int),
                                        x1 - x0, y1 - y0)
        if gc.get_forced_alpha():
            img[..., 3] = np.where(covered, gc.get_alpha(), 0.0)
        # pixels the triangles' edges pass through take their neighbour's
        # colour; the triangles themselves, as a clip, then cut a smooth edge
        _spread_colours(img, covered)
        data = _colors_u8(img.reshape(-1, 4)).reshape(-1)
        # wound alike, so that edges shared inside the mesh leave no seam
        flip = (tri[:, 1, 0] - tri[:, 0, 0]) * (tri[:, 2, 1] - tri[:, 0, 1]) \
            < (tri[:, 2, 0] - tri[:, 0, 0]) * (tri[:, 1, 1] - tri[:, 0, 1])
        tri[flip] = tri[flip][:, ::-1]
        outline = np.concatenate([tri, tri[:, :1]], axis=1).reshape(-1, 2) * k
        codes = np.tile(np.array([Path.MOVETO, Path.LINETO, Path.LINETO, Path.CLOSEPOLY], np.uint8), len(tri))
        self._set_clip(gc)
        s = self.scene
        s.begin_group_path(1.0, 0.0, 0.0, 1.0, 0.0, 0.0, np.ascontiguousarray(outline), codes)
        s.add_image(data, x1 - x0, y1 - y0, x0 * k, y0 * k, (x1 - x0) * k, (y1 - y0) * k)
        s.end_group()

    # ---------------------------------------------------------------- images

    def draw_image(self, gc, x, y, im, transform=None):
        h, w = im.shape[:2]
        if w == 0 or h == 0:
            return
        self._set_clip(gc)
        wp, hp = w * self._k, h * self._k
        # matplotlib hands images over bottom row first (y up); the flat
        # contiguous array is read in place, without a bytes copy
        data = np.ascontiguousarray(im, dtype=np.uint8).reshape(-1)
        self.scene.add_image(data, w, h, float(x) * self._k, self.height - float(y) * self._k - hp, wp, hp,
                             flip_y=True)

    # ---------------------------------------------------------------- text

    def _outlined(self, prop):
        """Whether plain text in `prop` is drawn as outlines of matplotlib's
        face: the core sets text in its body family's four styles only, and
        `prop` asks for another face than the default family's in its style
        (a serif, monospace, light or condensed one)."""
        if (prop.get_weight() in _PLAIN_WEIGHTS and prop.get_stretch() in _PLAIN_STRETCH
                and tuple(prop.get_family()) == self._lookup_state[1] and prop.get_file() is None):
            return False  # the default family in a regular or bold weight: the body
        key = (_prop_key(prop), self._lookup_state)
        hit = _OUTLINED.get(key)
        if hit is None:
            selector = font_selector(prop)
            body = FontProperties(weight="bold" if "bold" in selector else "normal",
                                  style="italic" if "italic" in selector else "normal")
            hit = _remember(_OUTLINED, key, _face_name(prop) != _face_name(body))
        return hit

    def draw_text(self, gc, x, y, s, prop, angle, ismath=False, mtext=None):
        if not s:
            return
        if (self._math_outlined(s) if ismath is True else not ismath and self._outlined(prop)):
            # as matplotlib's SVG backend draws text by default
            return RendererBase.draw_text(self, gc, x, y, s, prop, angle, ismath, mtext)
        self._set_clip(gc)
        rgb = gc.get_rgb()
        alpha = gc.get_alpha() if gc.get_forced_alpha() else rgb[3]
        color = _rgba8(rgb, alpha)
        size = float(prop.get_size_in_points())
        font = font_selector(prop)
        if ismath:
            s = math_text(s)
        add = self.scene.add_math if ismath else self.scene.add_text
        X, Y = float(x) * self._k, self.height - float(y) * self._k
        if angle:
            th = math.radians(angle)
            c, sn = math.cos(th), math.sin(th)
            self.scene.begin_group(c, -sn, sn, c, X, Y)
            add(0.0, 0.0, s, size, color, font)
            self.scene.end_group()
        else:
            add(X, Y, s, size, color, font)

    def draw_tex(self, gc, x, y, s, prop, angle, *, mtext=None):
        # No TeX here: the string goes through the core's own math layout.
        self.draw_text(gc, x, y, s, prop, angle, ismath="TeX", mtext=mtext)

    def _math_outlined(self, s):
        """Whether math text is drawn as outlines of matplotlib's own math
        layout: matplotlib's math fonts are not the core's (another math font
        set, another body face), or it holds a command the core's math does
        not know (such as \\underline or \\boldsymbol), which the core would
        spell out. The one-character escapes (\\%, \\$, \\_) the core draws
        as their character."""
        if self._math_by_mpl:
            return True
        if "\\" not in s:
            return False
        hit = _MATH_OUTLINED.get(s)
        if hit is None:
            unknown = self.scene.math_unknown_commands(math_text(s), 10.0, "body")
            hit = _remember(_MATH_OUTLINED, s, any(len(c) > 1 for c in unknown))
        return hit

    def get_text_width_height_descent(self, s, prop, ismath):
        if (self._math_outlined(s) if ismath is True else not ismath and self._outlined(prop)):
            return RendererBase.get_text_width_height_descent(self, s, prop, ismath)
        size = float(prop.get_size_in_points())
        font = font_selector(prop)
        key = (self._font_state, s, size, font, bool(ismath))
        pts = _TEXT_METRICS.get(key)
        if pts is None:
            if ismath:
                w, asc, depth = self.scene.measure_math(math_text(s), size, font)
                pts = (w, asc + depth, depth)
            else:
                w = self.scene.measure_text(s, size, font)
                asc, desc, _gap = self.scene.font_vmetrics(size, font)
                # matplotlib spaces lines and labels by glyph ink, which stops at
                # the ascenders: the line ascent also holds room for accents.
                pts = (w, asc * INK_ASCENT + desc, desc)
            if len(s) <= _CACHED_TEXT_MAX:
                _remember(_TEXT_METRICS, key, pts)
        u = 1.0 / self._k
        return (pts[0] * u, pts[1] * u, pts[2] * u)

    def _get_font_height_metrics(self, prop):
        # matplotlib's text layout asks for these once per text and would
        # otherwise look the font up and parse its tables each time
        return line_metrics(prop, self.dpi, self._lookup_state)


_FLIP_Y = np.diag([1.0, -1.0, 1.0])


def _shade_triangles(tri, cols, start, size, w, h):
    """An h x w x 4 float image of triangles (n x 3 x 2 pixel corners, y down)
    with corner colours (n x 3 x 4) mixed linearly inside them; transparent
    elsewhere. `start` and `size` are each triangle's pixel box in the image.
    Triangles are shaded in batches of equal (power-of-two) box size."""
    img = np.zeros((h, w, 4))
    covered = np.zeros((h, w), dtype=bool)
    a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
    e1, e2 = b - a, c - a
    det = e1[:, 0] * e2[:, 1] - e2[:, 0] * e1[:, 1]
    ok = (det != 0) & (size > 0).all(axis=1)
    bw = 1 << np.ceil(np.log2(np.maximum(size[:, 0], 1))).astype(int)
    bh = 1 << np.ceil(np.log2(np.maximum(size[:, 1], 1))).astype(int)
    keys = bw.astype(np.int64) * (1 << 32) + bh
    for key in np.unique(keys[ok]):
        idx = np.flatnonzero(ok & (keys == key))
        kw, kh = int(key >> 32), int(key & 0xFFFFFFFF)
        step = max(1, _SHADE_BATCH // (kw * kh))
        cx = np.arange(kw)[None, None, :]
        cy = np.arange(kh)[None, :, None]
        for i in range(0, len(idx), step):
            j = idx[i:i + step]
            ix = start[j, 0][:, None, None] + cx
            iy = start[j, 1][:, None, None] + cy
            px = ix + 0.5 - a[j, 0][:, None, None]
            py = iy + 0.5 - a[j, 1][:, None, None]
            d = det[j][:, None, None]
            l1 = (px * e2[j, 1][:, None, None] - e2[j, 0][:, None, None] * py) / d
            l2 = (e1[j, 0][:, None, None] * py - px * e1[j, 1][:, None, None]) / d
            l0 = 1.0 - l1 - l2
            eps = -1e-9
            inside = (l0 >= eps) & (l1 >= eps) & (l2 >= eps) & (ix < w) & (iy < h)
            t, r, q = np.nonzero(inside)
            mix = (l0[t, r, q, None] * cols[j[t], 0] + l1[t, r, q, None] * cols[j[t], 1]
                   + l2[t, r, q, None] * cols[j[t], 2])
            img[iy[t, r, 0], ix[t, 0, q]] = mix
            covered[iy[t, r, 0], ix[t, 0, q]] = True
    return img, covered


def _spread_colours(img, covered):
    """Gives the uncovered pixels beside covered ones (in place) the colour of
    a covered neighbour."""
    for dy, dx in ((0, 1), (0, -1), (1, 0), (-1, 0)):
        src = covered[max(dy, 0):covered.shape[0] + min(dy, 0), max(dx, 0):covered.shape[1] + min(dx, 0)]
        dst = (slice(max(-dy, 0), covered.shape[0] + min(-dy, 0)), slice(max(-dx, 0), covered.shape[1] + min(-dx, 0)))
        take = src & ~covered[dst]
        img[dst][take] = img[max(dy, 0):img.shape[0] + min(dy, 0), max(dx, 0):img.shape[1] + min(dx, 0)][take]


def _edgeless_cells(gc, w, h, offsets, facecolors, edgecolors):
    """The cell colours (w * h rows of RGBA floats) of a quad mesh drawn
    without hatch, edges or offsets, or None for any other mesh."""
    if w < 1 or h < 1 or gc.get_hatch() is not None:
        return None
    if edgecolors is not None and len(edgecolors) and gc.get_linewidth() > 0:
        return None
    if offsets is not None and len(offsets) and np.any(np.asarray(offsets, dtype=float) != 0):
        return None
    fcs = np.asarray(facecolors, dtype=float)
    return fcs if fcs.shape == (w * h, 4) else None


def _apply(transform, post, post_m, values):
    """`(transform + post).transform(values)` for an affine `post` with matrix
    `post_m`: the same numbers, without building a transform where
    `transform` is affine."""
    if isinstance(transform, IdentityTransform):
        m = post_m
    elif isinstance(transform, Affine2DBase):
        m = np.dot(post_m, transform.get_matrix())
    else:
        return (transform + post).transform(values)
    return _mpl_path.affine_transform(np.asarray(values, dtype=float), m)


def _inside(extent, box):
    """Whether the page box `extent` keeps within the limits of a clip box from
    _clip_box (None: no clip)."""
    if box is None:
        return True
    x0, x1, y0, y1 = box[1]
    return extent[0] >= x0 and extent[2] <= x1 and extent[1] >= y0 and extent[3] <= y1


def _drawn(codes):
    """Which vertices of a cleaned path are drawn: it ends with a stop code at
    (0, 0), and closing vertices draw nothing (codes 1 to 4 remain)."""
    return (codes - np.uint8(1)) < 4


def _path_extent(verts, codes, stroke):
    """_extent of the vertices a cleaned path draws."""
    if len(codes) <= 9:
        # plain floats: numpy's per-call cost would dominate
        return _extent_list([p for p, c in zip(verts.tolist(), codes.tolist()) if 1 <= c <= 4], stroke)
    keep = _drawn(codes)
    if np.count_nonzero(keep) <= 8:
        return _extent(verts[keep], stroke)
    # reduced in place: no copy of a long path
    xs, ys = verts[:, 0], verts[:, 1]
    x0, x1 = xs.min(where=keep, initial=np.inf), xs.max(where=keep, initial=-np.inf)
    y0, y1 = ys.min(where=keep, initial=np.inf), ys.max(where=keep, initial=-np.inf)
    if not (math.isfinite(x0) and math.isfinite(x1) and math.isfinite(y0) and math.isfinite(y1)):
        return _extent(verts[keep], stroke)
    pad = _reach(stroke)
    return (x0 - pad, y0 - pad, x1 + pad, y1 + pad)


def _reach(stroke):
    """How far a stroke may reach beyond its outline (a miter join several widths)."""
    if stroke is None:
        return 0.0
    return stroke["stroke_width"] * (5.0 if stroke["join"] == "miter" else 0.75)


def _extent(verts, stroke):
    """Page box (x0, y0, x1, y1) of the finite vertices, widened by the reach of
    the stroke (a miter join may reach several widths out); None if empty."""
    if len(verts) <= 8:
        return _extent_small(verts, stroke)
    # per column (numpy reduces an (n, 2) array along its rows several times
    # slower); a NaN or infinity anywhere shows in the bounds
    xs, ys = verts[:, 0], verts[:, 1]
    x0, x1, y0, y1 = xs.min(), xs.max(), ys.min(), ys.max()
    if math.isfinite(x0) and math.isfinite(x1) and math.isfinite(y0) and math.isfinite(y1):
        pad = _reach(stroke)
        return (x0 - pad, y0 - pad, x1 + pad, y1 + pad)
    v = verts[np.isfinite(verts).all(axis=1)] if len(verts) else verts
    if len(v) == 0:
        return None
    if stroke is not None and stroke["cap"] == "butt" and len(v) == 2:
        # one straight segment with flat ends (grid lines, spines, ticks): it
        # reaches out across its direction only
        d = v[1] - v[0]
        ln = math.hypot(d[0], d[1])
        if ln > 0:
            n = np.array([-d[1], d[0]]) / ln * stroke["stroke_width"] / 2
            corners = np.vstack([v + n, v - n])
            (x0, y0), (x1, y1) = corners.min(axis=0), corners.max(axis=0)
            return (x0, y0, x1, y1)
    pad = _reach(stroke)
    (x0, y0), (x1, y1) = v.min(axis=0), v.max(axis=0)
    return (x0 - pad, y0 - pad, x1 + pad, y1 + pad)


def _extent_small(verts, stroke):
    """_extent of a few vertices (ticks, grid lines, boxes) in plain floats:
    numpy's per-call cost would dominate. Equal to the array version."""
    return _extent_list(verts.tolist(), stroke)


def _extent_list(pts, stroke):
    """_extent_small of vertices as a list of [x, y]."""
    isfinite = math.isfinite
    pts = [p for p in pts if isfinite(p[0]) and isfinite(p[1])]
    if not pts:
        return None
    if stroke is not None and stroke["cap"] == "butt" and len(pts) == 2:
        (ax, ay), (bx, by) = pts
        dx, dy = bx - ax, by - ay
        ln = math.hypot(dx, dy)
        if ln > 0:
            w = stroke["stroke_width"]
            nx, ny = -dy / ln * w / 2, dx / ln * w / 2
            xs, ys = (ax + nx, bx + nx, ax - nx, bx - nx), (ay + ny, by + ny, ay - ny, by - ny)
            return (min(xs), min(ys), max(xs), max(ys))
    pad = _reach(stroke)
    xs, ys = [p[0] for p in pts], [p[1] for p in pts]
    return (min(xs) - pad, min(ys) - pad, max(xs) + pad, max(ys) + pad)


_HATCH_CELLS = {}


def _hatch_cell(pattern, hpath):
    """A hatch path (unit cell, y up) cut to what its own cell shows, cached by
    pattern: Agg and the vector formats paint the cell as a tile, so strokes
    reaching into the next cell (the diagonals run from -0.5 to 1.5) are cut at
    its border, and the shapes centred on the right and top borders repeat
    those on the left and bottom ones. Drawn whole and tiled, they would be
    painted twice over and come out darker. Returns (vertices, codes)."""
    key = (pattern, len(hpath.vertices))
    hit = _HATCH_CELLS.get(key)
    if hit is not None:
        return hit
    v = np.asarray(hpath.vertices, dtype=float)
    c = hpath.codes
    if c is None:
        c = np.full(len(v), Path.LINETO, np.uint8)
        if len(c):
            c[0] = Path.MOVETO
    starts = list(np.flatnonzero(c == Path.MOVETO)) + [len(v)]
    out_v, out_c = [], []
    eps = 1e-3
    for a, b in zip(starts[:-1], starts[1:]):
        sv, sc = v[a:b], c[a:b]
        if np.all(sc[1:] == Path.LINETO):
            for p, q in zip(sv[:-1], sv[1:]):
                seg = _clip_unit(p, q)
                if seg is not None:
                    out_v.extend(seg)
                    out_c.extend((Path.MOVETO, Path.LINETO))
            continue
        pts = sv[sc != Path.CLOSEPOLY]
        cx, cy = (pts.min(axis=0) + pts.max(axis=0)) / 2.0
        if -eps <= cx < 1.0 - eps and -eps <= cy < 1.0 - eps:
            out_v.extend(sv)
            out_c.extend(sc)
    hit = (np.asarray(out_v, dtype=float).reshape(-1, 2), np.asarray(out_c, dtype=np.uint8))
    if len(_HATCH_CELLS) >= 256:
        _HATCH_CELLS.clear()
    _HATCH_CELLS[key] = hit
    return hit


def _clip_unit(p, q):
    """The part of segment p-q inside the unit square, or None (Liang-Barsky)."""
    t0, t1 = 0.0, 1.0
    d = q - p
    for dp, lo, hi in ((d[0], p[0], 1.0 - p[0]), (d[1], p[1], 1.0 - p[1])):
        # lo = p - 0 and hi = 1 - p along one axis; the segment keeps p + t*d in [0, 1]
        for num, den in ((lo, -dp), (hi, dp)):
            if den == 0:
                if num < 0:
                    return None
            else:
                t = num / den
                if den < 0:
                    t0 = max(t0, t)
                else:
                    t1 = min(t1, t)
    if t1 - t0 <= 1e-12:
        return None
    return (p + t0 * d, p + t1 * d)


class _GapStart(list):
    """Dashes from _rotate_dashes whose offset landed in a gap: they begin with
    an empty dash that was not in the pattern."""


def _starts_in_gap(stroke):
    """Whether a stroke's dashes begin with an empty dash of _rotate_dashes's
    making that its caps would draw as a dot."""
    return isinstance(stroke["dash"], _GapStart) and stroke["cap"] != "butt"


def _cut_dash_lead(verts, codes, dash):
    """For dashes that begin `dash[1]` into a gap (after an empty dash): each
    sub-path of a cleaned path of straight segments with that length cut off
    its start, and the dashes that then begin on a dash. Returns (vertices,
    codes, dashes), or None for a path with curves."""
    if codes is None:
        codes = np.full(len(verts), Path.LINETO, np.uint8)
        codes[0] = Path.MOVETO
    if np.isin(codes, (Path.CURVE3, Path.CURVE4)).any():
        return None
    lead = dash[1]
    out_v, out_c = [], []
    starts = list(np.flatnonzero(codes == Path.MOVETO)) + [len(codes)]
    for a, b in zip(starts[:-1], starts[1:]):
        sc = codes[a:b]
        sv = verts[a:b][(sc == Path.MOVETO) | (sc == Path.LINETO)]
        if np.any(sc == Path.CLOSEPOLY) and len(sv):
            sv = np.vstack([sv, sv[:1]])
        if len(sv) < 2:
            continue
        run = np.concatenate([[0.0], np.cumsum(np.hypot(*np.diff(sv, axis=0).T))])
        if run[-1] <= lead:
            continue  # wholly in the gap
        j = int(np.searchsorted(run, lead, side="right"))  # first vertex beyond the cut
        t = (lead - run[j - 1]) / (run[j] - run[j - 1])
        first = sv[j - 1] + t * (sv[j] - sv[j - 1])
        out_v.append(np.vstack([first, sv[j:]]))
        out_c.append(np.r_[Path.MOVETO, np.full(len(sv) - j, Path.LINETO)].astype(np.uint8))
    if not out_v:
        return np.empty((0, 2)), np.empty(0, np.uint8), dash
    return np.vstack(out_v), np.concatenate(out_c), dash[2:-1] + [dash[-1] + dash[1]]


def _rotate_dashes(dash, offset):
    """The dash pattern that starts `offset` into `dash` (the scene's dashes
    always start at 0). The piece cut at the offset is split in two with an
    empty piece of the other kind between them, so the period is unchanged."""
    if len(dash) % 2:
        dash = dash * 2
    offset %= sum(dash)
    i = 0
    while i < len(dash) - 1 and offset >= dash[i]:
        offset -= dash[i]
        i += 1
    pieces = [dash[i] - offset] + dash[i + 1:] + dash[:i] + [offset]
    if i % 2:
        pieces = _GapStart([0.0] + pieces)  # starts in a gap: an empty dash first
    if len(pieces) % 2:
        pieces.append(0.0)
    return pieces


def _segment_outline(shape, codes, w, capstyle):
    """The filled outline of a marker made of separate straight segments (a
    move and a line each) stroked by width w: one rectangle per segment, all
    wound alike so that crossings stay filled. None for other shapes and for
    round caps."""
    if capstyle not in ("butt", "projecting") or not w > 0:
        return None
    if codes is None:
        codes = np.full(len(shape), Path.LINETO, np.uint8)
        codes[0] = Path.MOVETO
    if len(codes) % 2 or not (np.all(codes[0::2] == Path.MOVETO) and np.all(codes[1::2] == Path.LINETO)):
        return None
    a, b = shape[0::2].astype(float), shape[1::2].astype(float)
    d = b - a
    ln = np.hypot(d[:, 0], d[:, 1])
    keep = ln > 0
    if not np.any(keep):
        return None
    a, b, d, ln = a[keep], b[keep], d[keep], ln[keep]
    u = d / ln[:, None]
    if capstyle == "projecting":
        a, b = a - u * w / 2, b + u * w / 2
    nrm = np.stack([-u[:, 1], u[:, 0]], axis=1) * (w / 2)
    quads = np.stack([a - nrm, b - nrm, b + nrm, a + nrm, a], axis=1).reshape(-1, 2)
    quad_codes = np.tile(np.array([Path.MOVETO, Path.LINETO, Path.LINETO, Path.LINETO, Path.CLOSEPOLY], np.uint8),
                         len(a))
    return np.ascontiguousarray(quads), quad_codes


def _grow_shape(shape, codes, d):
    """A closed marker outline stroked by width 2d in its own fill colour, as one
    fill: the shape scaled about its centre so that its inscribed radius grows
    by d. Exact for circles and regular polygons; None for open shapes."""
    found = _batch.shape_radius(shape, codes)
    if found is None:
        return None
    centre, inner = found
    return (shape - centre) * ((inner + d) / inner) + centre


# The calls artists make most often, bound on the mixed renderer to the renderer
# drawing at the moment: its proxying of other attributes through __getattr__
# costs about a microsecond per access, and a forwarding method half that.
_BOUND = ("draw_path", "draw_markers", "draw_text", "draw_path_collection", "draw_image", "draw_quad_mesh",
          "draw_gouraud_triangles", "new_gc", "open_group", "close_group", "points_to_pixels",
          "get_canvas_width_height", "flipy", "get_text_width_height_descent")


def _no_line_metrics(prop):
    # matplotlib then reads the font itself
    return None, None, None


class _MixedRenderer(MixedModeRenderer):
    """matplotlib's mixed vector/raster renderer with the calls artists make
    most often bound as attributes to the renderer drawing at the moment (the
    raster one while an artist is rasterized). They are bound again whenever
    that renderer changes, and around a layout pass that disables drawing, so
    that they pick up its no-op replacements."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # artists set these on the renderer they are handed; until then they
        # read the vector renderer's, which start out so
        self._rasterizing = False
        self._raster_depth = 0
        self._bind()

    def _bind(self):
        r = self._renderer
        for name in _BOUND:
            setattr(self, name, getattr(r, name))
        self._get_font_height_metrics = getattr(r, "_get_font_height_metrics", _no_line_metrics)

    def start_rasterizing(self):
        super().start_rasterizing()
        self._bind()

    def stop_rasterizing(self):
        super().stop_rasterizing()
        self._bind()

    @contextlib.contextmanager
    def _draw_disabled(self):
        # the drawing renderer's own no-ops, as matplotlib sets them on it
        try:
            with self._renderer._draw_disabled():
                self._bind()
                yield
        finally:
            self._bind()


class FigureCanvasQuillmar(FigureCanvasBase):
    """A non-interactive canvas saving PNG, SVG and PDF through the core."""

    filetypes = {
        "png": "Portable Network Graphics",
        "svg": "Scalable Vector Graphics",
        "pdf": "Portable Document Format",
    }

    @classmethod
    def get_default_filetype(cls):
        return "png"

    def _render(self, bbox_inches_restore=None, raster=False):
        """Draws the figure into a fresh scene; returns (scene, dpi). A raster
        page is cut to whole pixels as Agg cuts it (a tight bounding box is
        rarely a whole number of them), so that its pixel grid is the one
        paths are snapped to."""
        follow_rc_fonts()
        dpi = float(self.figure.dpi)
        width, height = self.figure.get_size_inches()
        if raster:
            # Agg's own cut, which takes a size a hair below a whole pixel as that pixel
            wpx, hpx = self.get_width_height(physical=True)
            width, height = wpx / dpi, hpx / dpi
        renderer = RendererQuillmar(width * 72.0, height * 72.0, dpi)
        mixed = _MixedRenderer(self.figure, width, height, dpi, renderer,
                                  bbox_inches_restore=bbox_inches_restore)
        self.figure.draw(mixed)
        return renderer.finish(), dpi

    def draw(self):
        follow_rc_fonts()
        width, height = self.figure.get_size_inches()
        self.figure.draw(RendererQuillmar(width * 72.0, height * 72.0, self.figure.dpi))
        return super().draw()

    def print_png(self, filename_or_obj, *, metadata=None, pil_kwargs=None, bbox_inches_restore=None, **kwargs):
        scene, dpi = self._render(bbox_inches_restore, raster=True)
        _write(filename_or_obj, _png_with_text(scene.to_png(dpi=dpi, transparent=True), metadata))

    def print_svg(self, filename_or_obj, *, metadata=None, bbox_inches_restore=None, **kwargs):
        scene, dpi = self._render(bbox_inches_restore)
        # fonts cut to the glyphs drawn: the same drawing in a twentieth of the bytes
        _write(filename_or_obj, _svg_with_metadata(scene.to_svg(dpi=dpi, subset_fonts=True), metadata).encode("utf-8"))

    def print_pdf(self, filename_or_obj, *, metadata=None, bbox_inches_restore=None, **kwargs):
        scene, dpi = self._render(bbox_inches_restore)
        title = (metadata or {}).get("Title")
        # the core writes document metadata into tagged documents only
        if title is None:
            doc = scene.to_pdf(dpi=dpi)
        else:
            doc = scene.to_pdf(tagged=True, title=str(title), dpi=dpi)
        _write(filename_or_obj, doc)


def _png_with_text(png, metadata):
    """The PNG with `metadata` (key: text; None values left out) as text
    chunks after its header, as matplotlib's PNG writer stores it: tEXt for
    Latin-1 text, iTXt (UTF-8) for any other."""
    if not metadata:
        return png
    chunks = []
    for key, value in metadata.items():
        if value is None:
            continue
        k, v = str(key).encode("latin-1", "replace")[:79], str(value)
        try:
            kind, body = b"tEXt", k + b"\0" + v.encode("latin-1")
        except UnicodeEncodeError:
            kind, body = b"iTXt", k + b"\0\0\0\0\0" + v.encode("utf-8")
        chunks.append(struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body)))
    # the signature (8 bytes) and the IHDR chunk (25) come first
    return png[:33] + b"".join(chunks) + png[33:]


# The Dublin Core entries matplotlib's SVG writer takes from savefig's metadata.
_SVG_DC_KEYS = ("Coverage", "Date", "Description", "Format", "Identifier", "Language", "Relation", "Source", "Title",
                "Type", "Contributor", "Creator", "Keywords", "Publisher", "Rights")


def _svg_with_metadata(svg, metadata):
    """The SVG with savefig's metadata: a <title> and a <desc> for viewers and
    the Dublin Core entries in an RDF <metadata> block, as matplotlib's SVG
    writer stores them (a list is joined by commas)."""
    if not metadata:
        return svg
    from xml.sax.saxutils import escape

    def text(v):
        return escape(", ".join(map(str, v)) if isinstance(v, (list, tuple)) else str(v))

    items = [(k, v) for k, v in metadata.items() if k in _SVG_DC_KEYS and v is not None]
    if not items:
        return svg
    head = []
    if metadata.get("Title") is not None:
        head.append(f"<title>{text(metadata['Title'])}</title>")
    if metadata.get("Description") is not None:
        head.append(f"<desc>{text(metadata['Description'])}</desc>")
    dc = "".join(f"<dc:{k.lower()}>{text(v)}</dc:{k.lower()}>" for k, v in items)
    head.append('<metadata><rdf:RDF xmlns:dc="http://purl.org/dc/elements/1.1/" '
                'xmlns:cc="http://creativecommons.org/ns#" xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
                f"<cc:Work>{dc}</cc:Work></rdf:RDF></metadata>")
    at = svg.index(">", svg.index("<svg")) + 1
    return svg[:at] + "\n" + "\n".join(head) + svg[at:]


def _write(target, data):
    if isinstance(target, (str, os.PathLike)):
        with open(target, "wb") as fh:
            fh.write(data)
        return
    try:
        target.write(data)
    except TypeError:
        # a text-mode handle (SVG into a StringIO or a file opened with "w")
        target.write(data.decode("utf-8"))


FigureManagerQuillmar = FigureManagerBase
