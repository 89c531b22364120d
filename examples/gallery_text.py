"""Text gallery: a titled plot frame with axis labels and tick labels aligned by
measuring, the body styles with underline and strikeout from the font's own metrics,
and a multilingual label that needs fallback faces."""

from figsave import save

GREY = (120, 120, 120, 255)
BLACK = (0, 0, 0, 255)
BLUE = (31, 119, 180, 255)
RED = (214, 39, 40, 255)


def _centered(s, x, y, text, size, **kw):
    s.add_text(x - s.measure_text(text, size, kw.get("font", "body")) / 2, y, text, size, **kw)


def _right(s, x, y, text, size, **kw):
    s.add_text(x - s.measure_text(text, size, kw.get("font", "body")), y, text, size, **kw)


def _plot_frame(core):
    s = core.Scene(480, 340)
    x0, y0, w, h = 70, 50, 380, 230
    s.add_path([(x0, y0), (x0 + w, y0), (x0 + w, y0 + h), (x0, y0 + h)], stroke_color=GREY, close=True)
    _centered(s, x0 + w / 2, 32, "Damped oscillation", 14, font="body-bold")
    asc, desc, _ = s.font_vmetrics(9)
    for i, v in enumerate([0, 2, 4, 6, 8, 10]):
        x = x0 + w * i / 5
        s.add_path([(x, y0 + h), (x, y0 + h + 4)], stroke_color=GREY)
        _centered(s, x, y0 + h + 6 + asc, f"{v}", 9)
    for i, v in enumerate(["\u22121.0", "\u22120.5", "0.0", "0.5", "1.0"]):  # true minus signs
        y = y0 + h - h * i / 4
        s.add_path([(x0 - 4, y), (x0, y)], stroke_color=GREY)
        _right(s, x0 - 6, y + (asc - desc) / 2, v, 9)
    _centered(s, x0 + w / 2, y0 + h + 36, "time t (s)", 11)
    # a vertical axis label: text drawn in a rotated group
    label = "amplitude A(t)"
    s.begin_group(0, -1, 1, 0, 24, y0 + h / 2)
    s.add_text(-s.measure_text(label, 11) / 2, 0, label, 11)
    s.end_group()
    import math

    pts = [(x0 + w * k / 200, y0 + h / 2 - h / 2 * 0.9 * math.exp(-k / 80) * math.cos(k / 6)) for k in range(201)]
    s.add_path(pts, stroke_color=BLUE, stroke_width=1.5)
    s.add_text(x0 + 240, y0 + 30, "A(t) = e^(\u2212t/4) cos 2\u03c0t", 10, BLUE, font="body-italic")
    return s


def _styles(core):
    s = core.Scene(420, 230)
    y = 40
    for sel in ["body", "body-bold", "body-italic", "body-bolditalic", "math"]:
        text = f"{sel}: Sphinx of black quartz"
        s.add_text(20, y, text, 16, font=sel)
        y += 36
    # underline and strikeout from the face's own post and OS/2 values
    under, uthick, strike, sthick = s.text_decorations(16)
    w = s.measure_text("body: Sphinx of black quartz", 16)
    s.add_path([(20, 40 + under), (20 + w, 40 + under)], stroke_color=BLACK, stroke_width=uthick)
    w = s.measure_text("body-bold: Sphinx of black quartz", 16, "body-bold")
    s.add_path([(20, 76 + strike), (20 + w, 76 + strike)], stroke_color=RED, stroke_width=sthick)
    return s


def _multilingual(core):
    s = core.Scene(520, 170)
    size = 15
    # one label across several scripts and symbols: characters the body face lacks
    # come from the fallback faces (math face first, then the host's symbol fonts)
    line = "Résumé · Ελληνικά · Русский · \u2200x\u2208\u211d, \u2211 \u221e · \u2605 \u2708 \u2603 \u263a"
    asc, desc, _ = s.font_vmetrics(size)
    w = s.measure_text(line, size)
    for y in (60 - asc, 60 + desc):
        s.add_path([(20, y), (20 + w, y)], stroke_color=(200, 200, 200, 255), stroke_width=0.5)
    s.add_text(20, 60, line, size)
    # right-to-left labels are shaped right to left (the script comes from the text)
    s.add_text(20, 95, "\u0627\u0644\u0639\u0631\u0628\u064a\u0629", size)
    s.add_text(100, 95, "\u05e2\u05d1\u05e8\u05d9\u05ea", size)
    missing = s.missing_glyphs(line)
    note = "every character has a face" if not missing else "no face on this host for: " + " ".join(missing)
    s.add_text(20, 130, note, 10, GREY)
    s.add_text(20, 150, f"body face: {core.resolved_font_name()}", 10, GREY)
    return s


def figures(core, outdir):
    written = []
    for name, build in [("text_plot_frame", _plot_frame), ("text_styles", _styles), ("text_multilingual", _multilingual)]:
        written += save(build(core), outdir, name, dpi=150.0)
    return written
