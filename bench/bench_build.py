"""Scene building from raw arrays (no peer: matplotlib builds no retained scene natively)."""
import numpy as np

import _quillmar_core as q
from bench.common import median_time


def run(report):
    rng = np.random.default_rng(0)
    n = 1_000_000
    xs = np.linspace(0, 1000, n)
    ys = np.cumsum(rng.normal(0, 1, n))
    coef = (0.5, 50.0, -0.2, 300.0)

    def line(simplify):
        s = q.Scene(640, 480)
        s.add_line_xform(xs, ys, *coef, (31, 119, 180, 255), 1.0, simplify=simplify)

    report("add_line_xform 1e6 float64 points, simplified", median_time(lambda: line(True)), None)
    report("add_line_xform 1e6 float64 points, not simplified", median_time(lambda: line(False)), None)

    # the same data as Python lists: the sequence path
    xl, yl = xs.tolist(), ys.tolist()

    def line_lists():
        s = q.Scene(640, 480)
        s.add_line_xform(xl, yl, *coef, (31, 119, 180, 255), 1.0)

    report("add_line_xform 1e6 points from lists", median_time(line_lists, repeat=3), None)

    mx, my = rng.random(100_000) * 600, rng.random(100_000) * 400

    def scatter():
        s = q.Scene(640, 480)
        s.add_markers_xform(mx, my, 1, 20, 1, 40, "o", 4.0, (200, 30, 30, 255))

    report("add_markers_xform 1e5 points", median_time(scatter), None)

    field = rng.random(2000 * 2000)
    lut = bytes(v for i in range(256) for v in (i, i, 255 - i, 255))

    def heat():
        s = q.Scene(640, 480)
        s.add_colormapped_image(field, 2000, 2000, 0, 1, lut, True, 0, 0, 640, 480)

    report("add_colormapped_image 2000 x 2000", median_time(heat), None)
