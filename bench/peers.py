"""The same figures drawn with skia-python and pycairo (each renders on one
thread and encodes its own PNG), and text pages drawn with matplotlib, for the
raster benchmarks. Data are turned
into each library's own objects (points, paths) before timing where the
library offers a reusable form, so the peers are timed on drawing and
encoding, not on Python loops we could have spared them."""
import io
import math

try:
    import skia
except ImportError:  # the bench set-up installs it
    skia = None
try:
    import cairo
except ImportError:
    cairo = None

FONT = "Liberation Sans"


def available():
    return {"skia-python": skia is not None, "pycairo": cairo is not None}


def _px(v, k):
    return max(1, round(v * k))


# ------------------------------------------------------------------ skia


def skia_text(w, h, dpi, xs, ys, labels, size):
    k = dpi / 72
    surf = skia.Surface(_px(w, k), _px(h, k))
    c = surf.getCanvas()
    c.clear(skia.ColorWHITE)
    font = skia.Font(skia.Typeface(FONT), size * k)
    paint = skia.Paint(AntiAlias=True, Color=skia.ColorBLACK)
    for x, y, t in zip(xs, ys, labels):
        c.drawString(t, x * k, y * k, font, paint)
    return surf.makeImageSnapshot().encodeToData().bytes()


def skia_points(px, py):
    """Device-space points for skia_scatter and skia_line (built untimed)."""
    return [skia.Point(float(x), float(y)) for x, y in zip(px, py)]


def skia_scatter(w, h, dpi, points, diameter_pt, rgba):
    k = dpi / 72
    surf = skia.Surface(_px(w, k), _px(h, k))
    c = surf.getCanvas()
    c.clear(skia.ColorWHITE)
    paint = skia.Paint(AntiAlias=True, Color=skia.Color(*rgba[:3], rgba[3]), StrokeWidth=diameter_pt * k,
                       StrokeCap=skia.Paint.kRound_Cap)
    c.drawPoints(skia.Canvas.kPoints_PointMode, points, paint)
    return surf.makeImageSnapshot().encodeToData().bytes()


def skia_line(w, h, dpi, points, width_pt, rgba):
    k = dpi / 72
    surf = skia.Surface(_px(w, k), _px(h, k))
    c = surf.getCanvas()
    c.clear(skia.ColorWHITE)
    path = skia.Path()
    path.addPoly(points, False)
    paint = skia.Paint(AntiAlias=True, Color=skia.Color(*rgba[:3], rgba[3]), StrokeWidth=width_pt * k,
                       Style=skia.Paint.kStroke_Style)
    c.drawPath(path, paint)
    return surf.makeImageSnapshot().encodeToData().bytes()


# ------------------------------------------------------------------ cairo


def mpl_text(plt, w, h, dpi, xs, ys, labels, size):
    """matplotlib: one fig.text per label (page points, y down), then savefig to PNG."""
    f = plt.figure(figsize=(w / 72, h / 72), dpi=dpi)
    for x, y, t in zip(xs, ys, labels):
        f.text(x / w, 1 - y / h, t, fontsize=size)
    buf = io.BytesIO()
    f.savefig(buf, format="png", dpi=dpi)
    plt.close(f)
    return buf.getvalue()


def _cairo_page(w, h, dpi):
    k = dpi / 72
    surf = cairo.ImageSurface(cairo.FORMAT_ARGB32, _px(w, k), _px(h, k))
    ctx = cairo.Context(surf)
    ctx.set_source_rgb(1, 1, 1)
    ctx.paint()
    return surf, ctx


def _cairo_png(surf):
    buf = io.BytesIO()
    surf.write_to_png(buf)
    return buf.getvalue()


def cairo_text(w, h, dpi, xs, ys, labels, size):
    k = dpi / 72
    surf, ctx = _cairo_page(w, h, dpi)
    ctx.set_source_rgb(0, 0, 0)
    ctx.select_font_face(FONT)
    ctx.set_font_size(size * k)
    for x, y, t in zip(xs, ys, labels):
        ctx.move_to(x * k, y * k)
        ctx.show_text(t)
    return _cairo_png(surf)


def cairo_dots_path(px, py, diameter_px):
    """One path of all the discs (device space), built untimed and appended when drawing."""
    surf = cairo.ImageSurface(cairo.FORMAT_ARGB32, 1, 1)
    ctx = cairo.Context(surf)
    r = diameter_px / 2
    for x, y in zip(px, py):
        ctx.new_sub_path()
        ctx.arc(float(x), float(y), r, 0, 2 * math.pi)
    return ctx.copy_path()


def cairo_polyline_path(px, py):
    surf = cairo.ImageSurface(cairo.FORMAT_ARGB32, 1, 1)
    ctx = cairo.Context(surf)
    ctx.move_to(float(px[0]), float(py[0]))
    for x, y in zip(px[1:], py[1:]):
        ctx.line_to(float(x), float(y))
    return ctx.copy_path()


def cairo_fill(w, h, dpi, path, rgba):
    surf, ctx = _cairo_page(w, h, dpi)
    ctx.set_source_rgba(*(v / 255 for v in rgba))
    ctx.append_path(path)
    ctx.fill()
    return _cairo_png(surf)


def cairo_stroke(w, h, dpi, path, width_pt, rgba):
    surf, ctx = _cairo_page(w, h, dpi)
    ctx.set_source_rgba(*(v / 255 for v in rgba))
    ctx.set_line_width(width_pt * dpi / 72)
    ctx.append_path(path)
    ctx.stroke()
    return _cairo_png(surf)
