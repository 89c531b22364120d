"""Drawing our SVG and PDF output with real viewers, as numpy arrays, to compare with our PNG.

Every helper returns an (h, w, 3) or (h, w, 4) uint8 array. A missing viewer skips the calling
test on a developer's machine and fails it under CI, where scripts/setup installs them all.

    chromium_svgs(svgs, dpi)   many SVG documents drawn by one headless Chromium process (RGB on white)
    chromium_svg(svg, dpi)     one SVG document the same way
    rsvg(svg, dpi)             rsvg-convert (RGBA)
    pdftoppm(pdf, dpi)         poppler (RGB)
    mutool(pdf, dpi)           MuPDF (RGB)
    ghostscript(pdf, dpi)      Ghostscript (RGB)
    png_array(png)             PNG bytes decoded (RGBA)
    flatten(img)               RGBA composited onto white (RGB); RGB passes through
    mean_diff(a, b, box)       mean absolute channel difference, 0..255, after flattening
"""
import base64
import html
import io
import os
import re
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

TIMEOUT = 120  # seconds for one viewer run

CHROMIUM_NAMES = ("chromium", "chromium-browser")


def under_ci():
    return bool(os.environ.get("CI"))


def find_tool(*names):
    """The path of the first of `names` on PATH, or None."""
    for n in names:
        p = shutil.which(n)
        if p:
            return p
    return None


def need(*names):
    """The path of a viewer; skips the test when it is absent, except under CI where that is a failure."""
    p = find_tool(*names)
    if p is None:
        msg = f"viewer not installed: {' / '.join(names)} (scripts/setup installs it)"
        if under_ci():
            pytest.fail(msg)
        pytest.skip(msg)
    return p


def png_array(data):
    """PNG bytes (or a path) decoded as RGBA uint8."""
    from PIL import Image

    src = io.BytesIO(data) if isinstance(data, (bytes, bytearray)) else data
    with Image.open(src) as im:
        return np.asarray(im.convert("RGBA")).copy()


def _png_file_rgb(path):
    from PIL import Image

    with Image.open(path) as im:
        return np.asarray(im.convert("RGB")).copy()


def _run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, timeout=TIMEOUT, **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({r.returncode}): {r.stderr.decode(errors='replace')[-2000:]}")
    return r


def _as_bytes(doc):
    return doc.encode("utf-8") if isinstance(doc, str) else bytes(doc)


_NUM = r"([0-9.eE+-]+)"


def svg_size_pt(svg):
    """(width, height) of an SVG document in points, from its root width/height (pt or unitless px)."""
    text = svg if isinstance(svg, str) else svg.decode("utf-8")
    root = re.search(r"<svg\b[^>]*>", text, re.S).group(0)
    out = []
    for attr in ("width", "height"):
        m = re.search(r'\b%s="%s(pt|px)?"' % (attr, _NUM), root)
        if m is None:
            raise ValueError(f"SVG root has no usable {attr}")
        v = float(m.group(1))
        out.append(v if m.group(2) == "pt" else v * 72.0 / 96.0)
    return tuple(out)


def chromium_svgs(svgs, dpi=96.0):
    """Draws every SVG document in `svgs` with one headless Chromium run and returns one RGB array each,
    `dpi` pixels per inch (each image is shown at its CSS size, points * 96 / 72, and the device scale
    factor is dpi / 96). The page is white, so the arrays are the drawings flattened onto white."""
    exe = need(*CHROMIUM_NAMES)
    scale = float(dpi) / 96.0
    gap = 8  # device pixels between images
    max_row = 2400  # device pixels
    items = []
    x = y = row_h = 0
    for svg in svgs:
        w_pt, h_pt = svg_size_pt(svg)
        w = max(1, int(round(w_pt * dpi / 72.0)))
        h = max(1, int(round(h_pt * dpi / 72.0)))
        if x > 0 and x + w > max_row:
            x, y, row_h = 0, y + row_h + gap, 0
        items.append((x, y, w, h, w_pt, h_pt, svg))
        x += w + gap
        row_h = max(row_h, h)
    total_w = max((it[0] + it[2] for it in items), default=1)
    total_h = max((it[1] + it[3] for it in items), default=1)
    if total_h > 16000:
        raise ValueError("too many or too large SVGs for one screenshot")
    # The window is given in CSS pixels; round up so every device pixel of every image is inside. Headless
    # Chromium's viewport can be shorter than the window (room kept for browser chrome), so leave spare room.
    win_w = int(np.ceil((total_w + gap) / scale)) + 64
    win_h = int(np.ceil((total_h + gap) / scale)) + 256
    parts = []
    for x, y, w, h, w_pt, h_pt, svg in items:
        uri = "data:image/svg+xml;base64," + base64.b64encode(_as_bytes(svg)).decode("ascii")
        parts.append(
            '<img style="position:absolute;left:%.6fpx;top:%.6fpx;width:%.6fpx;height:%.6fpx" src="%s">'
            % (x / scale, y / scale, w_pt * 96.0 / 72.0, h_pt * 96.0 / 72.0, html.escape(uri))
        )
    page = (
        "<!DOCTYPE html><html><head><style>html,body{margin:0;padding:0;background:#fff;overflow:hidden}"
        "img{display:block}</style></head><body>" + "".join(parts) + "</body></html>"
    )
    with tempfile.TemporaryDirectory(prefix="qm-chromium-") as tmp:
        page_path = os.path.join(tmp, "page.html")
        shot = os.path.join(tmp, "shot.png")
        with open(page_path, "w", encoding="utf-8") as f:
            f.write(page)
        cmd = [
            exe,
            "--headless",
            "--disable-gpu",
            "--hide-scrollbars",
            "--mute-audio",
            "--no-first-run",
            "--disable-extensions",
            "--force-color-profile=srgb",
            "--user-data-dir=" + os.path.join(tmp, "profile"),
            "--force-device-scale-factor=%g" % scale,
            "--window-size=%d,%d" % (win_w, win_h),
            "--virtual-time-budget=5000",
            "--screenshot=" + shot,
            "file://" + page_path,
        ]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            cmd.insert(1, "--no-sandbox")
        _run(cmd, stdin=subprocess.DEVNULL)
        if not os.path.exists(shot):
            raise RuntimeError("chromium wrote no screenshot")
        full = _png_file_rgb(shot)
    out = []
    for x, y, w, h, *_ in items:
        out.append(full[y : y + h, x : x + w].copy())
    return out


def chromium_svg(svg, dpi=96.0):
    return chromium_svgs([svg], dpi)[0]


def rsvg(svg, dpi=96.0):
    """An SVG document drawn by rsvg-convert at `dpi` (RGBA, transparent where nothing is drawn)."""
    exe = need("rsvg-convert")
    r = _run([exe, "-f", "png", "-d", "%g" % dpi, "-p", "%g" % dpi], input=_as_bytes(svg))
    return png_array(r.stdout)


def _pdf_tool(pdf, render):
    with tempfile.TemporaryDirectory(prefix="qm-pdf-") as tmp:
        src = os.path.join(tmp, "in.pdf")
        with open(src, "wb") as f:
            f.write(pdf)
        out = render(tmp, src)
        return _png_file_rgb(out)


def pdftoppm(pdf, dpi=72.0, page=1):
    """A page of a PDF drawn by poppler's pdftoppm at `dpi` (RGB)."""
    exe = need("pdftoppm")

    def render(tmp, src):
        prefix = os.path.join(tmp, "out")
        _run([exe, "-png", "-r", "%g" % dpi, "-f", str(page), "-l", str(page), "-singlefile", src, prefix])
        return prefix + ".png"

    return _pdf_tool(pdf, render)


def mutool(pdf, dpi=72.0, page=1):
    """A page of a PDF drawn by MuPDF's mutool draw at `dpi` (RGB)."""
    exe = need("mutool")

    def render(tmp, src):
        out = os.path.join(tmp, "out.png")
        _run([exe, "draw", "-q", "-r", "%g" % dpi, "-c", "rgb", "-o", out, src, str(page)])
        return out

    return _pdf_tool(pdf, render)


def ghostscript(pdf, dpi=72.0, page=1):
    """A page of a PDF drawn by Ghostscript at `dpi` (RGB, antialiased)."""
    exe = need("gs")

    def render(tmp, src):
        out = os.path.join(tmp, "out.png")
        _run(
            [exe, "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=png16m", "-r%g" % dpi,
             "-dTextAlphaBits=4", "-dGraphicsAlphaBits=4", "-dFirstPage=%d" % page, "-dLastPage=%d" % page,
             "-sOutputFile=" + out, src],
            stdin=subprocess.DEVNULL,
        )
        return out

    return _pdf_tool(pdf, render)


def flatten(img, background=(255, 255, 255)):
    """An RGBA image composited onto an opaque background (straight alpha), as float RGB 0..255.
    RGB input comes back as float unchanged."""
    a = np.asarray(img)
    if a.ndim == 2:
        a = np.repeat(a[..., None], 3, axis=2)
    a = a.astype(np.float64)
    if a.shape[2] == 3:
        return a
    alpha = a[..., 3:4] / 255.0
    bg = np.asarray(background, dtype=np.float64).reshape(1, 1, 3)
    return a[..., :3] * alpha + bg * (1.0 - alpha)


def mean_diff(a, b, box=None):
    """Mean absolute difference per channel (0..255) of two images after flattening onto white.
    Sizes may differ by a viewer's rounding: both are cut to the common top-left area.
    `box` = (x0, y0, x1, y1) in pixels limits the comparison to that area."""
    fa, fb = flatten(a), flatten(b)
    h = min(fa.shape[0], fb.shape[0])
    w = min(fa.shape[1], fb.shape[1])
    if max(abs(fa.shape[0] - fb.shape[0]), abs(fa.shape[1] - fb.shape[1])) > 2:
        raise ValueError(f"image sizes differ too much: {fa.shape[:2]} vs {fb.shape[:2]}")
    fa, fb = fa[:h, :w], fb[:h, :w]
    if box is not None:
        x0, y0, x1, y1 = (int(round(v)) for v in box)
        fa, fb = fa[max(0, y0) : y1, max(0, x0) : x1], fb[max(0, y0) : y1, max(0, x0) : x1]
    if fa.size == 0:
        raise ValueError("empty comparison area")
    return float(np.abs(fa - fb).mean())


def ink(img, threshold=128, box=None):
    """Number of pixels darker than `threshold` (mean of RGB after flattening onto white)."""
    f = flatten(img)
    if box is not None:
        x0, y0, x1, y1 = (int(round(v)) for v in box)
        f = f[max(0, y0) : y1, max(0, x0) : x1]
    return int((f.mean(axis=2) < threshold).sum())
