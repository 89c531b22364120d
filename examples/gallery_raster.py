"""Raster gallery: a dense scatter, stroke styles, a transparent PNG, and a short
animation saved as animated PNG and as GIF."""
import math

import numpy as np

BLUE = (31, 119, 180, 255)
ORANGE = (255, 127, 14, 255)
GREY = (120, 120, 120, 255)
BLACK = (0, 0, 0, 255)


def _frame(s, x, y, w, h):
    s.add_path([(x, y), (x + w, y), (x + w, y + h), (x, y + h)], stroke_color=GREY, stroke_width=0.8, close=True)


def _dense_scatter(core):
    # 100,000 markers in one node: stamped from pre-rasterised tiles
    s = core.Scene(640, 480)
    rng = np.random.default_rng(1)
    n = 100_000
    xs = rng.standard_normal(n)
    ys = 0.6 * xs + 0.8 * rng.standard_normal(n)
    _frame(s, 40, 30, 560, 420)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(40, 30, 560, 420))
    ax, bx, ay, by = 560 / 9, 320, -420 / 9, 240
    s.add_markers_xform(xs, ys, ax, bx, ay, by, "o", 2.5, (31, 119, 180, 60))
    t = np.hypot(xs, ys)
    keep = t > 3.2
    cols = [(255, int(200 * (1 - min(1, (v - 3.2) / 1.5))), 0, 255) for v in t[keep]]
    s.add_markers_xform_colored(xs[keep], ys[keep], ax, bx, ay, by, "D", 5, cols, edge_color=BLACK, edge_width=0.4)
    s.end_group()
    return s


def _strokes(core):
    s = core.Scene(640, 300)
    caps = ["butt", "square", "round"]
    joins = ["miter", "bevel", "round"]
    for i, (cap, join) in enumerate(zip(caps, joins)):
        x = 40 + i * 200
        s.add_path([(x, 120), (x + 60, 40), (x + 120, 120)], stroke_color=BLUE, stroke_width=18, cap=cap, join=join)
        s.add_path([(x, 120), (x + 60, 40), (x + 120, 120)], stroke_color=(255, 255, 255, 255), stroke_width=1)
    for j, dash in enumerate([[8, 4], [2, 3], [12, 3, 2, 3], [1, 1] * 20 + [20, 4]]):
        y = 170 + j * 30
        s.add_path([(40, y), (600, y)], stroke_color=ORANGE, stroke_width=3, dash=dash, cap="butt")
    return s


def _transparent_badge(core):
    # drawn on a transparent page: the PNG keeps straight alpha
    s = core.Scene(200, 200)
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.8)
    pts = [(100 + 90 * math.cos(a / 60 * math.tau), 100 + 90 * math.sin(a / 60 * math.tau)) for a in range(60)]
    s.add_path(pts, fill_color=(40, 80, 220, 255), close=True)
    s.add_path(pts[::12], fill_color=(255, 200, 0, 200), close=True, stroke_color=BLACK, stroke_width=3, join="round")
    s.end_group()
    return s


def _wave_frames(core, n=12):
    frames = []
    t = np.linspace(0, 4 * math.pi, 800)
    for k in range(n):
        s = core.Scene(320, 200)
        _frame(s, 20, 20, 280, 160)
        phase = k / n * math.tau
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(20, 20, 280, 160))
        y = np.sin(t + phase) * np.exp(-t / 12)
        s.add_band_xform(t[::10], y[::10] - 0.15, y[::10] + 0.15, 280 / t[-1], 20, -70, 100, (31, 119, 180, 50))
        s.add_line_xform(t, y, 280 / t[-1], 20, -70, 100, BLUE, 2.0)
        s.add_markers_xform(t[::40], y[::40], 280 / t[-1], 20, -70, 100, "o", 5, ORANGE)
        s.end_group()
        frames.append(s)
    return frames


def figures(core, outdir):
    written = []
    for name, build, kw in (
        ("raster_scatter", _dense_scatter, {"dpi": 150}),
        ("raster_strokes", _strokes, {"dpi": 150}),
        ("raster_transparent", _transparent_badge, {"dpi": 200, "transparent": True}),
    ):
        scene = build(core)
        p = outdir / f"{name}.png"
        p.write_bytes(scene.to_png(**kw))
        written.append(p)
        p = outdir / f"{name}.pdf"
        p.write_bytes(scene.to_pdf(tagged=True, title=name.replace("_", " "), alt=f"Gallery figure: {name}"))
        written.append(p)
    frames = _wave_frames(core)
    p = outdir / "raster_wave.apng.png"
    p.write_bytes(core.scenes_to_apng(frames, 100, 1, 12))
    written.append(p)
    p = outdir / "raster_wave.gif"
    p.write_bytes(core.scenes_to_gif(frames, 100 / 72, 8))
    written.append(p)
    return written
