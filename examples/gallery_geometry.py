"""Geometry gallery: lines, bands, markers, heat maps, clipped and translucent groups, images."""
from figsave import save
import math

import numpy as np


BLUE = (31, 119, 180, 255)
ORANGE = (255, 127, 14, 255)
GREY = (120, 120, 120, 255)


def _frame(s, x, y, w, h):
    s.add_path([(x, y), (x + w, y), (x + w, y + h), (x, y + h)], stroke_color=GREY, stroke_width=0.8, close=True)


def _line_and_band(core):
    s = core.Scene(640, 400)
    n = 100_000
    t = np.linspace(0, 20, n)
    y = np.sin(t) * np.exp(-t / 15) + 0.05 * np.sin(t * 40)
    y[40_000:42_000] = np.nan  # a gap in the data
    lo, hi = y - 0.2, y + 0.2
    ax, bx = 560 / 20, 40
    ay, by = -150, 200
    _frame(s, 40, 40, 560, 320)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(40, 40, 560, 320))
    s.add_band_xform(t[::100], lo[::100], hi[::100], ax, bx, ay, by, (31, 119, 180, 60))
    s.add_line_xform(t, y, ax, bx, ay, by, BLUE, 1.2)
    s.add_line_xform(t, -y * 0.5, ax, bx, ay, by, ORANGE, 1.0, dash=[6, 3], cap="butt")
    s.end_group()
    return s


def _markers(core):
    s = core.Scene(640, 300)
    codes = ["o", "s", "D", "^", "v", "+", "x"]
    rng = np.random.default_rng(7)
    for i, code in enumerate(codes):
        xs = rng.random(30) * 70 + 20 + i * 85
        ys = rng.random(30) * 100 + 30
        s.add_markers_xform(xs, ys, 1, 0, 1, 0, code, 9, BLUE, edge_color=(0, 0, 0, 255), edge_width=0.5)
        cols = [(int(255 * v), 80, int(255 * (1 - v)), 255) for v in np.linspace(0, 1, 30)]
        s.add_markers_xform_colored(xs, ys + 130, 1, 0, 1, 0, code, 9, cols)
    return s


def _lut():
    # a simple blue-white-red ramp as a 256-entry RGBA table
    out = bytearray()
    for i in range(256):
        t = i / 255
        r = int(255 * min(1, 2 * t))
        b = int(255 * min(1, 2 * (1 - t)))
        g = int(255 * (1 - abs(2 * t - 1)))
        out += bytes((r, g, b, 255))
    return bytes(out)


def _heatmap(core):
    s = core.Scene(420, 420)
    w = h = 200
    yy, xx = np.mgrid[0:h, 0:w] / 40.0
    field = np.sin(xx) * np.cos(yy) + 0.1 * xx
    field[80:100, 80:140] = np.nan
    _frame(s, 20, 20, 380, 380)
    s.add_colormapped_image(field.ravel(), w, h, float(np.nanmin(field)), float(np.nanmax(field)), _lut(), False,
                            20, 20, 380, 380)
    return s


def _groups_and_image(core):
    s = core.Scene(640, 360)
    # a translucent group of overlapping shapes, composited as one layer
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
    for i, col in enumerate([(230, 50, 50, 255), (50, 160, 60, 255), (40, 80, 220, 255)]):
        cx, cy = 110 + i * 40, 150 + (i % 2) * 40
        pts = [(cx + 70 * math.cos(a / 20 * math.tau), cy + 70 * math.sin(a / 20 * math.tau)) for a in range(20)]
        s.add_path(pts, fill_color=col, close=True)
    s.end_group()
    # a rotated group clipped by a circle, with a nested rectangular clip
    c, sn = math.cos(0.3), math.sin(0.3)
    s.begin_group(c, sn, -sn, c, 420, 80, clip_circle=(80, 80, 90))
    for k in range(0, 200, 12):
        s.add_path([(k - 40, -40), (k - 40, 240)], stroke_color=BLUE, stroke_width=5)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(40, 40, 80, 80))
    s.add_path([(0, 0), (200, 200)], stroke_color=ORANGE, stroke_width=30)
    s.end_group()
    s.end_group()
    # an RGBA image with an alpha gradient, and the same flipped
    w, h = 64, 48
    img = np.zeros((h, w, 4), np.uint8)
    img[..., 0] = np.linspace(0, 255, w)[None, :]
    img[..., 1] = np.linspace(0, 255, h)[:, None]
    img[..., 2] = 128
    img[..., 3] = np.linspace(40, 255, w)[None, :]
    s.add_image(img.tobytes(), w, h, 40, 260, 128, 80)
    s.add_image(img.tobytes(), w, h, 200, 260, 128, 80, flip_x=True, flip_y=True)
    return s


FIGURES = {
    "geometry_lines": _line_and_band,
    "geometry_markers": _markers,
    "geometry_heatmap": _heatmap,
    "geometry_groups": _groups_and_image,
}


def figures(core, outdir):
    written = []
    for name, build in FIGURES.items():
        written += save(build(core), outdir, name, dpi=100)
    return written
