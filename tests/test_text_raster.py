"""Text rasterisation: glyphs are filled by a streamed path that sums their
cells on each worker's grid; pages must match the per-glyph reference path byte for
byte (a C++ check renders both ways), and text pages must look the same from
every way of exporting them."""
import io
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from PIL import Image

import _quillmar_core as q


@pytest.mark.parametrize("program", ["test_text_raster", "test_glyph_segments", "test_glyph_cells"])
def test_glyph_fill_matches_its_references(cpp_check, program):
    # whole pages against the per-glyph reference path; segment counts without
    # hypot; cells summed on a grid against the rasteriser's cell list
    cpp_check(f"tests/cpp/{program}")


def pixels(png):
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGBA"))


def label_page(n, size, dpi):
    s = q.Scene(400, 300)
    rng = np.random.default_rng(5)
    for i in range(n):
        s.add_text(float(rng.random() * 360), float(rng.random() * 290 + 10), f"label {i} x={i * 0.37:.3g}", size)
    return s


@pytest.mark.parametrize("size, dpi", [(6.0, 72.0), (10.0, 100.0), (23.0, 150.0)])
def test_text_page_unchanged_by_exports_before_and_beside_it(size, dpi):
    # Each worker keeps its rasteriser between glyphs and exports: a page must
    # not depend on what was drawn before (a page of huge glyphs grows every
    # buffer) nor on exports running at the same time in other threads.
    s = label_page(1500, size, dpi)
    first = s.to_png(dpi=dpi)
    assert (pixels(first)[..., :3] < 128).any()
    big = q.Scene(300, 300)
    big.add_text(5, 290, "Wg@", 300.0)
    big.to_png(dpi=200.0)
    assert s.to_png(dpi=dpi) == first
    with ThreadPoolExecutor(4) as pool:
        outs = list(pool.map(lambda k: (big if k % 2 else s).to_png(dpi=200.0 if k % 2 else dpi), range(8)))
    assert all(o == first for o in outs[0::2])
