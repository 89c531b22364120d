"""Images placed within half a pixel of the device grid (a resampled image
drawn at a scale like 0.9999) are copied pixel for pixel; a C++ check compares
that draw with the span path, which it must match within one level."""
import io

import numpy as np
import pytest
from PIL import Image

import _quillmar_core as q


def test_near_grid_draw_matches_span_path(cpp_check):
    cpp_check("tests/cpp/test_image_grid", timeout=120)


def pixels(png):
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGBA")).astype(int)


@pytest.mark.parametrize(
    "page, dpi, rect",
    [
        ((400, 300), 72.0, (10, 20, 299.9, 199.95)),  # drawn at 0.9997 x 0.99975 of its size
        ((400, 300), 72.0, (10.3, 19.8, 299.9, 200.3)),  # fractional edges, drift under half a pixel
        ((700, 600), 144.0, (5.2, 7, 150.05, 100.02)),  # banded page at 2 px a point, 300.1 px wide
    ],
)
def test_image_near_the_grid_lands_pixel_for_pixel(page, dpi, rect):
    rng = np.random.default_rng(7)
    img = rng.integers(0, 256, (200, 300, 4), dtype=np.uint8)
    img[..., 3] = 255
    s = q.Scene(*page)
    if page == (700, 600):
        # enough work elsewhere on the page for a banded render
        for i in range(400):
            s.add_text(400.0, 10.0 + i * 1.4, f"row {i} of text beside the image", 9.0)
    s.add_image(img.tobytes(), 300, 200, *rect)
    out = pixels(s.to_png(dpi=dpi))
    k = dpi / 72
    x0, y0 = round(rect[0] * k), round(rect[1] * k)
    # every pixel but the edge ones shows its own source pixel, whatever the drift
    src = img.astype(int)
    h, w = src.shape[:2]
    got = out[y0 + 1 : y0 + h - 1, x0 + 1 : x0 + w - 1]
    assert np.array_equal(got, src[1:-1, 1:-1])
