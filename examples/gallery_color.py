"""Colour gallery: every built-in colormap by category, with its colour-vision-deficiency
safety ratio (worst of the three kinds) and its perceptual-uniformity score beside it,
then the same sheet as a protanope, a deuteranope and a tritanope would see it (with the
ratio for that deficiency and the uniformity of the simulated colours); and a sheet of
the categorical palettes."""

from figsave import save

KINDS = ["protanopia", "deuteranopia", "tritanopia"]
CATEGORIES = ["perceptually_uniform", "sequential", "diverging", "cyclic", "miscellaneous"]

WIDTH = 900.0
COLUMNS = 2
ROW_H = 14.0
STRIP_W = 230.0
STRIP_H = 10.0
NAME_W = 100.0
SCORE_W = 90.0
CELL_W = NAME_W + STRIP_W + SCORE_W
HEADING_H = 22.0
MARGIN = 20.0
BLACK = (0, 0, 0, 255)
FRAME = (160, 160, 160, 255)


def _has_text(core):
    return hasattr(core.Scene, "add_text")


def _layout(core):
    """Rows per category, laid out in COLUMNS columns; returns (height, placements)."""
    rows = []
    for cat in CATEGORIES:
        rows.append(("heading", cat))
        rows.extend(("map", name) for name in core.list_colormaps(cat))
    per_col = -(-len(rows) // COLUMNS)
    placements = []
    for i, row in enumerate(rows):
        col, r = divmod(i, per_col)
        x = MARGIN + col * (CELL_W + 20.0)
        y = MARGIN + 30.0 + r * ROW_H
        placements.append((row, x, y))
    height = MARGIN * 2 + 30.0 + per_col * ROW_H
    return height, placements


def _strip(core, table, kind):
    if kind is not None:
        table = [core.simulate_cvd(c, kind) for c in table]
    return bytes(v for c in table for v in (*c, 255))


def _scores(core, table, kind):
    """Safety ratio (the worst kind, or the sheet's kind) and the uniformity of what is seen."""
    if kind is None:
        safety = min(core.cvd_safety_ratio(table, k) for k in KINDS)
        seen = table
    else:
        safety = core.cvd_safety_ratio(table, kind)
        seen = [core.simulate_cvd(c, kind) for c in table]
    return f"cvd {safety:.2f}  unif {core.perceptual_uniformity(seen):.2f}"


def _colormap_sheet(core, kind):
    height, placements = _layout(core)
    s = core.Scene(WIDTH, height)
    if kind is None:
        title = "Colormaps (cvd: worst safety ratio of the three deficiencies"
    else:
        title = f"Colormaps as seen with {kind} (cvd: safety ratio for {kind}"
    text = _has_text(core)
    if text:
        s.add_text(MARGIN, MARGIN + 12.0, title + "; unif: variation of the perceptual steps, 0 is even)", 12.0)
    for (what, value), x, y in placements:
        if what == "heading":
            if text:
                s.add_text(x, y + 11.0, value.replace("_", " "), 10.0, color=(60, 60, 60, 255))
            else:
                s.add_path([(x, y + 8.0), (x + CELL_W, y + 8.0)], stroke_color=FRAME, stroke_width=1.0)
            continue
        table = core.colormap_table(value)
        sx = x + NAME_W
        s.add_image(_strip(core, table, kind), 256, 1, sx, y + 1.0, STRIP_W, STRIP_H)
        s.add_path([(sx, y + 1.0), (sx + STRIP_W, y + 1.0), (sx + STRIP_W, y + 1.0 + STRIP_H),
                    (sx, y + 1.0 + STRIP_H)], stroke_color=FRAME, stroke_width=0.5, close=True)
        if text:
            s.add_text(x, y + 9.5, value, 8.0, color=BLACK)
            s.add_text(sx + STRIP_W + 6.0, y + 9.5, _scores(core, table, kind), 7.0, color=BLACK)
    return s


def _palette_sheet(core):
    names = core.list_palettes()
    swatch, gap = 14.0, 2.0
    long_w = 64 * (6.0 + 0.5)
    long_h = 4 * (swatch / 2 + 1.0)
    palettes = [core.categorical_palette(n) for n in names]
    height = MARGIN * 2 + 30.0 + sum(max(long_h if len(c) > 32 else 0, swatch) + 6.0 for c in palettes)
    s = core.Scene(WIDTH, height)
    text = _has_text(core)
    if text:
        s.add_text(MARGIN, MARGIN + 12.0, "Categorical palettes", 12.0)
    y = MARGIN + 30.0
    for name, colors in zip(names, palettes):
        x = MARGIN + NAME_W + 20.0
        if len(colors) > 32:
            # the 256-colour Glasbey sets: four rows of 64 small swatches
            w = long_w / 64
            for i, c in enumerate(colors):
                row, col = divmod(i, 64)
                px, py = x + col * w, y + row * (swatch / 2 + 1.0)
                s.add_path([(px, py), (px + w, py), (px + w, py + swatch / 2), (px, py + swatch / 2)],
                           fill_color=(*c, 255), close=True)
            used = long_h
        else:
            for i, c in enumerate(colors):
                px = x + i * (swatch + gap)
                s.add_path([(px, y), (px + swatch, y), (px + swatch, y + swatch), (px, y + swatch)],
                           fill_color=(*c, 255), stroke_color=FRAME, stroke_width=0.5, close=True)
            used = swatch
        if text:
            s.add_text(MARGIN, y + 10.0, name, 8.0)
        y += max(used, swatch) + 6.0
    return s


def _write(scene, outdir, stem):
    return save(scene, outdir, stem, dpi=110)


def figures(core, outdir):
    written = []
    written += _write(_colormap_sheet(core, None), outdir, "color_colormaps")
    for kind in KINDS:
        written += _write(_colormap_sheet(core, kind), outdir, f"color_colormaps_{kind}")
    written += _write(_palette_sheet(core), outdir, "color_palettes")
    return written

