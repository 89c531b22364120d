"""Figure sheet: a 2 x 2 grid from solve_layout with ticks from nice_ticks, a histogram with
its density curve, filled contours with contour lines, a hexbin and a projected 3D scatter."""

import math

import numpy as np

from figsave import save

BLACK = (0, 0, 0, 255)
GREY = (110, 110, 110, 255)
LIGHT = (200, 200, 200, 255)
BLUE = (31, 119, 180, 255)
ORANGE = (230, 110, 20, 255)

TICK = 4.0
LABEL_SIZE = 10.0
TICK_SIZE = 8.0

# a perceptual ramp from dark violet through teal to yellow, as stops for _ramp
STOPS = [(0.0, (68, 1, 84)), (0.25, (59, 82, 139)), (0.5, (33, 145, 140)), (0.75, (94, 201, 98)),
         (1.0, (253, 231, 37))]


def _ramp(t, alpha=255):
    t = min(max(t, 0.0), 1.0)
    for (t0, c0), (t1, c1) in zip(STOPS, STOPS[1:]):
        if t <= t1:
            f = (t - t0) / (t1 - t0)
            return tuple(int(round(a + f * (b - a))) for a, b in zip(c0, c1)) + (alpha,)
    return STOPS[-1][1] + (alpha,)


class _Text:
    """Text when the module can shape it; otherwise sizes are estimated and nothing is drawn."""

    def __init__(self, core, scene):
        self.scene = scene
        self.enabled = hasattr(core.Scene, "add_text")

    def width(self, text, size):
        if self.enabled:
            return self.scene.measure_text(text, size)
        return 0.55 * size * len(text)

    def draw(self, x, y, text, size, color=BLACK, align="left"):
        if not self.enabled:
            return
        w = self.width(text, size)
        x -= {"left": 0.0, "center": w / 2, "right": w}[align]
        self.scene.add_text(x, y, text, size, color)


class _Axes:
    """Data-to-device mapping of one plot rectangle."""

    def __init__(self, plot, xlim, ylim):
        self.plot = plot
        self.xlim, self.ylim = xlim, ylim
        self.ax = plot.w / (xlim[1] - xlim[0])
        self.bx = plot.x - xlim[0] * self.ax
        self.ay = -plot.h / (ylim[1] - ylim[0])
        self.by = plot.y1 - ylim[0] * self.ay

    @property
    def coef(self):
        return self.ax, self.bx, self.ay, self.by

    def dev(self, x, y):
        return self.ax * x + self.bx, self.ay * y + self.by


def _ticks(core, lo, hi):
    return [(v, s) for v, s in core.nice_ticks(lo, hi, 6) if lo - 1e-9 * (hi - lo) <= v <= hi + 1e-9 * (hi - lo)]


def _decorate(core, s, text, a, axes, title, xlabel, ylabel):
    """Frame, ticks and labels of one axes, in the rectangles the layout solver returned."""
    p = axes.plot
    s.add_path([(p.x, p.y), (p.x1, p.y), (p.x1, p.y1), (p.x, p.y1)], stroke_color=BLACK, stroke_width=0.8,
               close=True)
    for v, label in _ticks(core, *axes.xlim):
        x, _ = axes.dev(v, 0)
        s.add_path([(x, p.y1), (x, p.y1 + TICK)], stroke_color=BLACK, stroke_width=0.8)
        text.draw(x, a.x_tick.y + TICK + TICK_SIZE, label, TICK_SIZE, align="center")
    for v, label in _ticks(core, *axes.ylim):
        _, y = axes.dev(0, v)
        s.add_path([(p.x - TICK, y), (p.x, y)], stroke_color=BLACK, stroke_width=0.8)
        text.draw(p.x - TICK - 2, y + TICK_SIZE * 0.35, label, TICK_SIZE, align="right")
    text.draw(a.title.x + a.title.w / 2, a.title.y1 - 5, title, 11.0, align="center")
    text.draw(a.xlabel.x + a.xlabel.w / 2, a.xlabel.y1 - 3, xlabel, LABEL_SIZE, align="center")
    if ylabel and text.enabled:
        # rotated a quarter turn about the middle of the y label strip
        cx, cy = a.ylabel.x + a.ylabel.w - 4, a.ylabel.y + a.ylabel.h / 2
        s.begin_group(0, -1, 1, 0, cx, cy)
        text.draw(0, 0, ylabel, LABEL_SIZE, align="center")
        s.end_group()


def _y_tick_width(core, text, lo, hi):
    return max(text.width(label, TICK_SIZE) for _, label in _ticks(core, lo, hi)) + TICK + 4


def _histogram_panel(core, s, text, a, data, xlim, ylim):
    axes = _Axes(a.plot, xlim, ylim)
    edges, dens = core.histogram(data, 40, range=xlim, density=True)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(a.plot.x, a.plot.y, a.plot.w, a.plot.h))
    for x0, x1, d in zip(edges, edges[1:], dens):
        (px0, py0), (px1, py1) = axes.dev(x0, 0), axes.dev(x1, d)
        s.add_path([(px0, py0), (px1, py0), (px1, py1), (px0, py1)], fill_color=(31, 119, 180, 110),
                   stroke_color=(31, 119, 180, 200), stroke_width=0.4, close=True)
    grid = np.linspace(*xlim, 400)
    kde = core.gaussian_kde(data.tolist(), grid.tolist(), 0.0)
    s.add_line_xform(grid, np.array(kde), *axes.coef, ORANGE, 1.8)
    s.end_group()
    _decorate(core, s, text, a, axes, "Histogram and Gaussian KDE", "value", "density")


def _contour_panel(core, s, text, a, field, extent, edges):
    h, w = field.shape
    axes = _Axes(a.plot, extent[:2], extent[2:])
    nb = len(edges) - 1
    band_lut = b"".join(bytes(_ramp(k / (nb - 1))) for k in range(nb))
    rgba, W, H = core.contourf_image(field.ravel(), w, h, edges, band_lut, 4)
    s.add_image(rgba, W, H, a.plot.x, a.plot.y, a.plot.w, a.plot.h)
    # grid units to device: column 0 at the left, row 0 at the bottom
    sx, sy = a.plot.w / (w - 1), a.plot.h / (h - 1)
    for k, closed, pts in core.contour_lines(field.ravel(), w, h, edges[1:-1]):
        dev = [(a.plot.x + gx * sx, a.plot.y1 - gy * sy) for gx, gy in pts]
        s.add_path(dev, stroke_color=(255, 255, 255, 200) if k >= nb // 2 else (20, 20, 20, 200), stroke_width=0.7,
                   close=closed)
    # colour bar in the strip the solver kept at the right of the cell, as tall as the plot
    bar_x, bar_w = a.cbar.x + 4, a.cbar.w - 4
    step = a.plot.h / nb
    for k in range(nb):
        y0 = a.plot.y1 - (k + 1) * step
        s.add_path([(bar_x, y0), (bar_x + bar_w, y0), (bar_x + bar_w, y0 + step), (bar_x, y0 + step)],
                   fill_color=_ramp(k / (nb - 1)), close=True)
    s.add_path([(bar_x, a.plot.y), (bar_x + bar_w, a.plot.y), (bar_x + bar_w, a.plot.y1), (bar_x, a.plot.y1)],
               stroke_color=BLACK, stroke_width=0.6, close=True)
    _decorate(core, s, text, a, axes, "Filled contours and contour lines", "x", "y")


def _hexbin_panel(core, s, text, a, x, y, xlim, ylim):
    axes = _Axes(a.plot, xlim, ylim)
    cells, sx, sy = core.hexbin(x, y, 24, *xlim, *ylim)
    top = max(c[2] for c in cells)
    # the cell around each centre: a hexagon in the metric that makes the two lattices regular
    shape = [(0, sy / 3), (sx / 2, sy / 6), (sx / 2, -sy / 6), (0, -sy / 3), (-sx / 2, -sy / 6), (-sx / 2, sy / 6)]
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(a.plot.x, a.plot.y, a.plot.w, a.plot.h))
    for cx, cy, count in cells:
        if count == 0:
            continue
        pts = [axes.dev(cx + dx, cy + dy) for dx, dy in shape]
        s.add_path(pts, fill_color=_ramp(math.log1p(count) / math.log1p(top)), close=True)
    s.end_group()
    _decorate(core, s, text, a, axes, "Hexagonal binning", "x", "y")


def _scatter3d_panel(core, s, text, a, elev=25.0, azim=-55.0):
    rng = np.random.default_rng(3)
    t = rng.uniform(0, 4 * math.pi, 1500)
    xs = np.cos(t) * (1 + 0.15 * rng.standard_normal(t.size))
    ys = np.sin(t) * (1 + 0.15 * rng.standard_normal(t.size))
    zs = t / (4 * math.pi) + 0.05 * rng.standard_normal(t.size)
    box = (-1.5, 3.0, -1.5, 3.0, -0.2, 1.4)
    bx0, bx1, by0, by1 = core.cube_screen_bbox(elev, azim)
    p = a.plot
    scale = 0.92 * min(p.w / (bx1 - bx0), p.h / (by1 - by0))
    place = (p.x + p.w / 2, p.y + p.h / 2, (bx0 + bx1) / 2, (by0 + by1) / 2, scale)

    # the data box: edges behind the points first
    corners = [(box[0] + i * box[1], box[2] + j * box[3], box[4] + k * box[5])
               for i in (0, 1) for j in (0, 1) for k in (0, 1)]
    cx, cy, cd = core.project3d(*zip(*corners), elev, azim, *box, *place)
    edges = [(u, v) for u in range(8) for v in range(u + 1, 8) if bin(u ^ v).count("1") == 1]
    back = min(range(8), key=lambda i: cd[i])
    for u, v in edges:
        if back in (u, v):
            s.add_path([(cx[u], cy[u]), (cx[v], cy[v])], stroke_color=LIGHT, stroke_width=0.8, dash=[3, 2])
    dx, dy, depth = core.project3d(xs, ys, zs, elev, azim, *box, *place)
    order = np.argsort(depth)  # far to near
    zmin, zspan = box[4], box[5]
    colours = [_ramp((zs[i] - zmin) / zspan, 230) for i in order]
    s.add_markers_xform_colored(np.array(dx)[order], np.array(dy)[order], 1, 0, 1, 0, "o", 4.0, colours,
                                edge_color=(255, 255, 255, 160), edge_width=0.3)
    for u, v in edges:
        if back not in (u, v):
            s.add_path([(cx[u], cy[u]), (cx[v], cy[v])], stroke_color=GREY, stroke_width=0.8)
    text.draw(a.title.x + a.title.w / 2, a.title.y1 - 5, f"3D scatter (elev {elev:g}, azim {azim:g})", 11.0,
              align="center")


def _sheet(core):
    width, height = 820.0, 660.0
    s = core.Scene(width, height)
    text = _Text(core, s)
    rng = np.random.default_rng(11)

    data = np.concatenate([rng.normal(-1.0, 0.7, 3000), rng.normal(2.0, 1.1, 2000)])
    lo, hi = core.data_range(data)
    hist_x = (math.floor(lo), math.ceil(hi))
    # the y limit: the tallest bar or curve, rounded up to the next tick
    _, dens = core.histogram(data, 40, range=hist_x, density=True)
    top = max(dens) * 1.05
    ticks = core.nice_ticks(0.0, top, 6)
    step = ticks[1][0] - ticks[0][0]
    hist_y = (0.0, math.ceil(top / step - 1e-9) * step)

    gy, gx = np.mgrid[-2:2:61j, -3:3:81j]
    field = np.exp(-((gx - 1) ** 2 + gy**2)) - 0.8 * np.exp(-((gx + 1.2) ** 2 + (gy - 0.6) ** 2) * 1.5) + 0.1 * gx
    flo, fhi = core.data_range(field.ravel())
    edges = np.linspace(flo, fhi, 10).tolist()

    hx = rng.standard_normal(20000)
    hy = 0.6 * hx + 0.8 * rng.standard_normal(20000)
    (hxlo, hxhi), (hylo, hyhi) = core.paired_range(hx, hy)
    hex_x, hex_y = (math.floor(hxlo), math.ceil(hxhi)), (math.floor(hylo), math.ceil(hyhi))

    def cell(ylim, cbar_w=0.0):
        y_tick_w = _y_tick_width(core, text, *ylim)
        # title, xlabel, ylabel, x ticks, y ticks, colour bar, horizontal bar, min y tick room, bar pad
        return (22.0, 18.0, 16.0, TICK + TICK_SIZE + 4, y_tick_w, cbar_w, 0.0, 24.0, 6.0 if cbar_w else 0.0)

    cells = [cell(hist_y), cell((-2, 2), cbar_w=18.0), cell(hex_y), (22.0, 0, 0, 0, 0, 0, 0, 0, 0)]
    lay = core.solve_layout(width, height, 2, 2, cells, outer_margin=12.0, hspace=16.0, wspace=24.0,
                            suptitle_h=30.0)
    text.draw(lay.suptitle.x + lay.suptitle.w / 2, lay.suptitle.y1 - 10,
              "Layout, ticks and data kernels", 15.0, align="center")

    a_hist, a_cont, a_hex, a_3d = lay.axes
    _histogram_panel(core, s, text, a_hist, data, hist_x, hist_y)
    _contour_panel(core, s, text, a_cont, field, (-3.0, 3.0, -2.0, 2.0), edges)
    _hexbin_panel(core, s, text, a_hex, hx, hy, hex_x, hex_y)
    _scatter3d_panel(core, s, text, a_3d)
    return s


def figures(core, outdir):
    return save(_sheet(core), outdir, "layout_sheet", dpi=144.0)
