"""The SVG writer: document frame, number formats, every node kind, ids, clips,
opacity groups, embedded images and their sizing, fonts and escaping."""

import base64
import io
import math
import re
import shutil
import struct
import subprocess
import threading
import xml.etree.ElementTree as ET
import zlib

import pytest

import _quillmar_core as qm
import viewers

SVG_NS = "http://www.w3.org/2000/svg"
XLINK_NS = "http://www.w3.org/1999/xlink"
HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    f'<svg xmlns="{SVG_NS}" xmlns:xlink="{XLINK_NS}" '
    'width="{w}pt" height="{h}pt" viewBox="0 0 {w} {h}">\n'
)
RED = (255, 0, 0, 255)
BLUE = (0, 0, 255, 255)
NAN = float("nan")
INF = float("inf")

has_text = hasattr(qm.Scene, "add_text")
needs_text = pytest.mark.skipif(not has_text, reason="add_text is not built in")


def export(scene, **kw):
    """to_svg, checked to be a well-formed XML document."""
    doc = scene.to_svg(**kw)
    assert isinstance(doc, str)
    ET.fromstring(doc.encode("utf-8"))
    return doc


def body(doc):
    """The text after the root element and the defs, up to the closing tag."""
    rest = doc.split("\n", 2)[2]
    rest = re.sub(r"^<defs>.*?</defs>\n", "", rest, flags=re.S)
    assert rest.endswith("</svg>\n")
    return rest[: -len("</svg>\n")]


def defs(doc):
    m = re.search(r"<defs>(.*)</defs>\n", doc, re.S)
    return m.group(1) if m else None


def elements(doc, tag):
    return re.findall(rf"^<{tag}\b.*$", doc, re.M)


def path_scene(points=((0, 0), (10, 5.5)), **kw):
    s = qm.Scene(100, 100)
    s.add_path(list(points), **kw)
    return s


def only_path(doc):
    (p,) = elements(doc, "path")
    return p


# ---------------------------------------------------------------- document frame


def test_empty_scene_is_header_root_and_end_only():
    doc = export(qm.Scene(640, 460.8))
    assert doc == HEAD.format(w="640", h="460.8") + "</svg>\n"


@pytest.mark.parametrize(
    "value, text",
    [
        (640, "640"),
        (640.0, "640"),
        (460.8, "460.8"),
        (0.1, "0.1"),
        (2.5e-5, "0.000025"),
        (1e21, "1000000000000000000000"),
        (-12.25, "-12.25"),
        (NAN, "NaN"),
        (INF, "inf"),
        (-INF, "-inf"),
    ],
)
def test_page_size_is_written_shortest(value, text):
    doc = qm.Scene(value, 7).to_svg()
    assert doc.split("\n")[1] == HEAD.format(w=text, h="7").split("\n")[1]


def test_open_groups_are_not_exported_and_export_repeats():
    s = qm.Scene(10, 10)
    s.add_path([(0, 0), (1, 1)], stroke_color=RED)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, 5, 5))
    s.add_path([(2, 2), (3, 3)], fill_color=BLUE)
    first = export(s)
    assert first == s.to_svg()
    assert len(elements(first, "path")) == 1
    assert "clip" not in first and "<g" not in first
    s.end_group()
    after = export(s)
    assert len(elements(after, "path")) == 2
    assert 'clip-path="url(#clip0)"' in after


# ---------------------------------------------------------------- numbers


@pytest.mark.parametrize(
    "value, text",
    [
        (12, "12.000"),
        (0.5, "0.500"),
        (-3.14159, "-3.142"),
        (-0.0001, "-0.000"),
        (1e-7, "0.000"),
        # correctly rounded from the exact binary value, not from a scaled product
        (2.0005, "2.001"),
        (1.0005, "1.000"),
        (0.0005, "0.001"),
    ],
)
def test_coordinates_are_fixed3(value, text):
    doc = qm.Scene(10, 10)
    doc.add_path([(value, 1)], fill_color=RED)
    assert f'd="M{text} 1.000"' in doc.to_svg()


def test_large_coordinates_are_fixed3_in_a_shrinking_group():
    # far off the page they would be cut; shrunk onto the page they stay as they are
    doc = qm.Scene(10, 10)
    doc.begin_group(1e-21, 0, 0, 1e-21, 0, 0)
    doc.add_path([(1e21, 1)], fill_color=RED)
    doc.end_group()
    assert 'd="M1000000000000000000000.000 1.000"' in doc.to_svg()


@pytest.mark.parametrize("value", [NAN, INF, -INF, 1e39])
def test_non_finite_coordinates_leave_the_path_out(value):
    # as the raster renderer does: the path holding them is not drawn at all
    doc = qm.Scene(10, 10)
    doc.add_path([(value, 1), (5, 5)], stroke_color=RED, fill_color=RED)
    doc.add_path([(1, 1), (5, 5)], stroke_color=BLUE)
    assert len(elements(doc.to_svg(), "path")) == 1


# ---------------------------------------------------------------- paths


@pytest.mark.parametrize(
    "points, close, d",
    [
        ([(0, 0), (10, 5.5)], False, "M0.000 0.000 L10.000 5.500"),
        ([(0, 0), (1, 0), (1, 1)], True, "M0.000 0.000 L1.000 0.000 L1.000 1.000 Z"),
        ([(4, 5)], True, "M4.000 5.000 Z"),
        ([], True, ""),
    ],
)
def test_path_data(points, close, d):
    doc = export(path_scene(points, close=close, stroke_color=RED))
    assert only_path(doc).startswith(f'<path d="{d}" fill="none"')


@pytest.mark.parametrize(
    "kw, attrs",
    [
        ({}, ' fill="none" stroke="none"'),
        ({"fill_color": RED}, ' fill="#ff0000" stroke="none"'),
        ({"fill_color": (31, 119, 180, 128)}, ' fill="#1f77b4" fill-opacity="0.502" stroke="none"'),
        ({"fill_color": (0, 0, 0, 0)}, ' fill="#000000" fill-opacity="0.000" stroke="none"'),
        ({"fill_rule": "evenodd"}, ' fill="none" fill-rule="evenodd" stroke="none"'),
        (
            {"fill_color": (0, 255, 0, 255), "fill_rule": "evenodd", "stroke_color": (0, 0, 0, 255)},
            ' fill="#00ff00" fill-rule="evenodd" stroke="#000000" stroke-width="1.000" stroke-linejoin="round"',
        ),
        (
            {"stroke_color": (31, 119, 180, 255), "stroke_width": 1.5},
            ' fill="none" stroke="#1f77b4" stroke-width="1.500" stroke-linejoin="round"',
        ),
        (
            {"stroke_color": (10, 11, 12, 64), "stroke_width": 2, "cap": "round", "join": "miter"},
            ' fill="none" stroke="#0a0b0c" stroke-width="2.000" stroke-opacity="0.251" stroke-linecap="round"',
        ),
        (
            {"stroke_color": RED, "cap": "square", "join": "bevel"},
            ' fill="none" stroke="#ff0000" stroke-width="1.000" stroke-linecap="square" stroke-linejoin="bevel"',
        ),
        (
            {"stroke_color": RED, "dash": [5, 2.5]},
            ' fill="none" stroke="#ff0000" stroke-width="1.000" stroke-linejoin="round" stroke-dasharray="5.000,2.500"',
        ),
        (
            # written as stored: no check of count or sign
            {"stroke_color": RED, "dash": [1, -2, 0.1]},
            ' fill="none" stroke="#ff0000" stroke-width="1.000" stroke-linejoin="round"'
            ' stroke-dasharray="1.000,-2.000,0.100"',
        ),
        (
            # a width no renderer strokes with is not written
            {"stroke_color": RED, "stroke_width": NAN},
            ' fill="none" stroke="none"',
        ),
    ],
)
def test_path_attributes(kw, attrs):
    doc = export(path_scene(**kw))
    assert only_path(doc) == f'<path d="M0.000 0.000 L10.000 5.500"{attrs}/>'


def test_paths_keep_paint_order():
    s = qm.Scene(10, 10)
    for i in range(5):
        s.add_path([(i, 0)], fill_color=(i, 0, 0, 255))
    fills = re.findall(r'fill="#(\w+)"', export(s))
    assert fills == [f"0{i}0000" for i in range(5)]


# ---------------------------------------------------------------- groups and clips


def test_plain_group_is_bare_g():
    s = qm.Scene(10, 10)
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=1.0)
    s.add_path([(0, 0)], fill_color=RED)
    s.end_group()
    s.begin_group(1, 0, 0, 1, 0, 0)
    s.end_group()
    doc = export(s)
    assert defs(doc) is None
    assert body(doc) == '<g>\n<path d="M0.000 0.000" fill="#ff0000" stroke="none"/>\n</g>\n<g>\n</g>\n'


@pytest.mark.parametrize(
    "matrix, opacity, attrs",
    [
        ((2, 0.5, -0.25, 1, 10.125, -3), 1.0, ' transform="matrix(2.000,0.500,-0.250,1.000,10.125,-3.000)"'),
        ((1, 0, 0, 1, 0, 1e-4), 1.0, ' transform="matrix(1.000,0.000,0.000,1.000,0.000,0.000)"'),
        ((1, -0.0, 0.0, 1, -0.0, 0), 1.0, ""),
        ((1, 0, 0, 1, 0, 0), 0.5, ' opacity="0.500"'),
        ((1, 0, 0, 1, 0, 0), 0.3, ' opacity="0.300"'),
        ((1, 0, 0, 1, 0, 0), 0.0, ' opacity="0.000"'),
        ((1, 0, 0, 1, 0, 0), 1.5, ""),
        ((1, 0, 0, 1, 0, 0), NAN, ""),
        ((3, 0, 0, 3, 1, 2), 0.25, ' transform="matrix(3.000,0.000,0.000,3.000,1.000,2.000)" opacity="0.250"'),
    ],
)
def test_group_attributes(matrix, opacity, attrs):
    s = qm.Scene(10, 10)
    s.begin_group(*matrix, opacity=opacity)
    s.end_group()
    assert body(export(s)) == f"<g{attrs}>\n</g>\n"


def test_group_attribute_order_and_clip_definition():
    s = qm.Scene(100, 100)
    s.begin_group(2, 0, 0, 2, 5, 5, clip=(1, 2, 3, 4), opacity=0.5)
    s.add_path([(0, 0), (1, 1)], stroke_color=RED)
    s.end_group()
    doc = export(s)
    assert doc.startswith(
        HEAD.format(w="100", h="100") + '<defs><clipPath id="clip0" clipPathUnits="userSpaceOnUse">'
        '<path d="M1.000 2.000 L4.000 2.000 L4.000 6.000 L1.000 6.000 Z"/></clipPath>\n</defs>\n'
        '<g transform="matrix(2.000,0.000,0.000,2.000,5.000,5.000)" opacity="0.500" clip-path="url(#clip0)">\n'
    )


def test_clip_ids_follow_document_order_with_nesting():
    s = qm.Scene(100, 100)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, 1, 1))
    s.begin_group(1, 0, 0, 1, 0, 0)  # no clip: takes no id
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, 2, 2))
    s.end_group()
    s.end_group()
    s.end_group()
    s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(5, 5, 3))
    s.end_group()
    doc = export(s)
    refs = re.findall(r'clip-path="url\(#(clip\d+)\)"', doc)
    ids = re.findall(r'<clipPath id="(clip\d+)"', doc)
    assert refs == ids == ["clip0", "clip1", "clip2"]
    clip_d = re.findall(r'<clipPath id="clip\d+" clipPathUnits="userSpaceOnUse"><path d="([^"]*)"/>', doc)
    assert clip_d[1] == "M0.000 0.000 L2.000 0.000 L2.000 2.000 L0.000 2.000 Z"
    # circle of radius 3: four cubic arcs from (cx + r, cy), closed
    assert clip_d[2].startswith("M8.000 5.000 C")
    assert clip_d[2].count("C") == 4 and clip_d[2].endswith(" Z")


def test_deep_nesting_is_written_without_recursion_limits():
    depth = 100_000
    s = qm.Scene(10, 10)
    for _ in range(depth):
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, 5, 5))
    s.add_path([(1, 1)], fill_color=RED)
    for _ in range(depth):
        s.end_group()
    doc = s.to_svg()
    assert doc.count("<g ") == depth and doc.count("</g>\n") == depth
    assert f'id="clip{depth - 1}"' in doc
    assert '<path d="M1.000 1.000" fill="#ff0000" stroke="none"/>\n</g>\n</g>\n' in doc


# ---------------------------------------------------------------- markers


def markers(s, xs, ys, marker="s", diameter=10, fill=RED, **kw):
    s.add_markers_xform(xs, ys, 1.0, 0.0, 1.0, 0.0, marker, diameter, fill, **kw)


def test_markers_are_one_shape_and_uses():
    s = qm.Scene(100, 100)
    markers(s, [1, 2.5], [3, -4])
    doc = export(s)
    assert defs(doc) == '<path id="m0" d="M-5.000 -5.000 L5.000 -5.000 L5.000 5.000 L-5.000 5.000 Z"/>\n'
    assert body(doc) == (
        '<g fill="#ff0000" stroke="none">\n'
        '<use xlink:href="#m0" x="1.000" y="3.000"/>\n'
        '<use xlink:href="#m0" x="2.500" y="-4.000"/>\n'
        "</g>\n"
    )


@pytest.mark.parametrize(
    "marker, fill, kw, attrs",
    [
        (
            "+",
            RED,
            {"edge_width": 0.5},
            ' fill="none" stroke="#ff0000" stroke-width="1.000" stroke-linecap="round" stroke-linejoin="round"',
        ),
        (
            "o",
            (255, 0, 0, 128),
            {"edge_color": (0, 0, 255, 51), "edge_width": 0.5},
            ' fill="#ff0000" fill-opacity="0.502" stroke="#0000ff" stroke-width="0.500" stroke-opacity="0.200"'
            ' stroke-linecap="round" stroke-linejoin="round"',
        ),
    ],
)
def test_marker_group_attributes(marker, fill, kw, attrs):
    s = qm.Scene(100, 100)
    markers(s, [1], [1], marker, 10, fill, **kw)
    assert body(export(s)).startswith(f"<g{attrs}>\n<use ")


def test_marker_ids_count_only_written_shapes():
    s = qm.Scene(100, 100)
    markers(s, [NAN], [1])  # no centre survives: nothing written, no id used
    markers(s, [1], [1], "o")
    s.begin_group(1, 0, 0, 1, 0, 0)
    markers(s, [2], [2], "^")
    s.end_group()
    doc = export(s)
    assert re.findall(r'<path id="(m\d+)"', doc) == ["m0", "m1"]
    assert re.findall(r'xlink:href="#(m\d+)"', doc) == ["m0", "m1"]
    assert doc.count("<g") == 3
    circle = re.search(r'<path id="m0" d="([^"]*)"', doc).group(1)
    assert circle.startswith("M5.000 0.000 C") and circle.count("C") == 4


def test_coloured_markers_carry_their_own_fill():
    s = qm.Scene(100, 100)
    colors = [RED, (0, 128, 255, 128), (1, 2, 3, 255)]
    s.add_markers_xform_colored([1, 2, 3], [4, NAN, 6], 1.0, 0.0, 1.0, 0.0, "s", 4, colors)
    assert body(export(s)) == (
        '<g fill="#ff0000" stroke="none">\n'
        '<use xlink:href="#m0" x="1.000" y="4.000" fill="#ff0000"/>\n'
        '<use xlink:href="#m0" x="3.000" y="6.000" fill="#010203"/>\n'
        "</g>\n"
    )
    s2 = qm.Scene(10, 10)
    s2.add_markers_xform_colored([1], [1], 1.0, 0.0, 1.0, 0.0, "s", 4, [(0, 128, 255, 128)])
    assert '<use xlink:href="#m0" x="1.000" y="1.000" fill="#0080ff" fill-opacity="0.502"/>' in export(s2)


@pytest.mark.parametrize("first_alpha", [0, 128])
def test_opaque_coloured_markers_after_a_translucent_one_stay_opaque(first_alpha):
    # An opaque marker writes no opacity of its own: one on the group (from
    # the first colour) would fade it, or hide it when the first is clear.
    s = qm.Scene(60, 20)
    s.add_markers_xform_colored([10, 30, 50], [10, 10, 10], 1.0, 0.0, 1.0, 0.0, "s", 12,
                                [(255, 0, 0, first_alpha), (0, 0, 255, 255), (0, 160, 0, 255)])
    doc = export(s)
    assert re.search(r"<g [^>]*>", body(doc)).group(0) == '<g fill="#ff0000" stroke="none">'
    img = viewers.flatten(viewers.rsvg(doc, 72.0))
    assert img[10, 30][:3].tolist() == [0, 0, 255] and img[10, 50][:3].tolist() == [0, 160, 0]


# ---------------------------------------------------------------- images


def png_of(element):
    """The embedded PNG file of an <image> element."""
    m = re.search(r'xlink:href="data:image/png;base64,([A-Za-z0-9+/=]*)"', element)
    return base64.b64decode(m.group(1), validate=True)


def png_chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, out = 8, []
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        payload = data[pos + 8 : pos + 8 + n]
        (crc,) = struct.unpack(">I", data[pos + 8 + n : pos + 12 + n])
        assert crc == zlib.crc32(kind + payload)
        out.append((kind.decode(), payload))
        pos += 12 + n
    return out


def png_pixels(data):
    from PIL import Image

    im = Image.open(io.BytesIO(data))
    assert im.mode == "RGBA"
    return im


def rgba_list(im):
    raw = im.tobytes()
    return [tuple(raw[i : i + 4]) for i in range(0, len(raw), 4)]


def image_scene(pw, ph, w, h, matrix=None, pixel=(200, 100, 50, 255)):
    s = qm.Scene(100, 100)
    if matrix:
        s.begin_group(*matrix)
    s.add_image(bytes(pixel) * (pw * ph), pw, ph, 1, 2, w, h)
    if matrix:
        s.end_group()
    return s


def embedded_size(doc):
    (el,) = elements(doc, "image")
    ihdr = png_chunks(png_of(el))[0][1]
    return struct.unpack(">II", ihdr[:8])


@pytest.mark.parametrize(
    "pw, ph, w, h, matrix, dpi, size",
    [
        (10, 10, 300, 300, None, 200, (833, 833)),  # enlarged to the dpi
        (1000, 1000, 100, 100, None, 200, (278, 278)),  # reduced to the dpi
        (500, 1, 300, 1, None, 200, (500, 1)),  # a pixel per point or more: kept
        (4, 4, 2, 2, None, 200, (4, 4)),
        (1, 1, 100, 100, None, 200, (1, 1)),  # single pixel: kept
        (10, 10, 300, 300, None, 72, (300, 300)),
        (10, 10, 300, 300, None, 0, (833, 833)),  # unusable dpi: 200
        (10, 10, 300, 300, None, -5, (833, 833)),
        (10, 10, 300, 300, None, NAN, (833, 833)),
        (10, 10, 300, 300, None, INF, (833, 833)),
        (10, 10, 100, 100, (2, 0, 0, 2, 0, 0), 200, (556, 556)),  # group scale counts
        (10, 10, 100, 50, (0, 1, -1, 0, 0, 0), 200, (278, 139)),  # rotation does not
        (4, 4, 0, 0, None, 200, (4, 4)),  # empty rectangle: own pixels
    ],
)
def test_image_embedding_size(pw, ph, w, h, matrix, dpi, size):
    doc = export(image_scene(pw, ph, w, h, matrix), dpi=dpi)
    assert embedded_size(doc) == size


def test_default_dpi_is_200():
    s = image_scene(10, 10, 300, 300)
    assert embedded_size(s.to_svg()) == (833, 833)
    assert s.to_svg() == s.to_svg(dpi=200.0)


def test_image_element_and_png_file():
    pixels = [(255, 0, 0, 128), (10, 20, 30, 0), (0, 0, 0, 255), (1, 2, 3, 4)]
    s = qm.Scene(10, 10)
    s.add_image(b"".join(bytes(p) for p in pixels), 2, 2, 1.5, 2, 1, 1.25)
    doc = export(s)
    (el,) = elements(doc, "image")
    assert el.startswith(
        '<image x="1.500" y="2.000" width="1.000" height="1.250" preserveAspectRatio="none" '
        'xlink:href="data:image/png;base64,'
    )
    assert el.endswith('"/>')
    data = png_of(el)
    chunks = png_chunks(data)
    assert [k for k, _ in chunks] == ["IHDR", "IDAT", "IEND"]
    assert chunks[0][1] == struct.pack(">IIBBBBB", 2, 2, 8, 6, 0, 0, 0)
    # straight alpha as stored, transparent colour included
    assert rgba_list(png_pixels(data)) == pixels


def test_images_without_pixels_are_skipped():
    s = qm.Scene(10, 10)
    s.add_image(b"", 0, 3, 0, 0, 5, 5)
    s.add_image(b"", 3, 0, 0, 0, 5, 5)
    s.add_image(bytes(4 * 3), 2, 2, 0, 0, 5, 5)  # short buffer: not drawable
    s.add_path([(0, 0)], fill_color=RED)
    doc = export(s)
    assert elements(doc, "image") == []
    assert len(elements(doc, "path")) == 1


def test_resampled_image_keeps_straight_colour():
    # half-transparent red beside transparent blue: blue must not tint the result
    s = qm.Scene(10, 10)
    s.add_image(bytes((255, 0, 0, 255, 0, 0, 255, 0)), 2, 1, 0, 0, 0.36, 0.36)  # 1 x 1 px at 200 dpi
    im = png_pixels(png_of(elements(export(s), "image")[0]))
    assert im.size == (1, 1)
    assert im.getpixel((0, 0)) == (255, 0, 0, 128)


def test_colormapped_image_is_resampled_in_data_space():
    lut = bytes((255, 0, 0, 255)) * 128 + bytes((0, 0, 255, 255)) * 128
    s = qm.Scene(200, 50)
    s.add_colormapped_image([0.0, 1.0, 0.0], 3, 1, 0.0, 1.0, lut, True, 0, 0, 100, 10)
    im = png_pixels(png_of(elements(export(s), "image")[0]))
    assert im.size == (278, 1)  # one pixel high: kept
    # every pixel is a table colour: values were averaged, not colours
    assert set(rgba_list(im)) == {(255, 0, 0, 255), (0, 0, 255, 255)}


def test_huge_display_size_is_capped():
    s = image_scene(2, 2, 1e6, 1e6)
    w, h = embedded_size(s.to_svg())
    assert w == h and 3990 <= w and w * h <= 16_000_000


def test_thin_huge_image_is_capped_too():
    # scaling both sides by the same factor leaves the short side at one pixel
    # and the long side far over the cap; the long side is limited as well
    s = image_scene(2, 2, 1e12, 1)
    assert embedded_size(s.to_svg()) == (16_000_000, 1)


# ---------------------------------------------------------------- rendered by a second reader


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="rsvg-convert not installed")
def test_second_reader_draws_clips_transforms_and_markers():
    from PIL import Image

    s = qm.Scene(40, 40)
    s.begin_group(2, 0, 0, 2, 10, 10, clip=(0, 0, 5, 5))  # clip in the group's own space
    s.add_path([(0, 0), (20, 0), (20, 20), (0, 20)], fill_color=RED, close=True)
    s.end_group()
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
    s.add_path([(0, 30), (10, 30), (10, 40), (0, 40)], fill_color=(0, 0, 0, 255), close=True)
    s.end_group()
    markers(s, [32], [32], "s", 6, BLUE)
    png = subprocess.run(
        ["rsvg-convert", "-d", "72", "-p", "72", "-b", "white"],
        input=s.to_svg().encode(),
        capture_output=True,
        check=True,
    ).stdout
    im = Image.open(io.BytesIO(png)).convert("RGB")
    assert im.size == (40, 40)
    assert im.getpixel((15, 15)) == (255, 0, 0)
    assert im.getpixel((22, 15)) == (255, 255, 255)  # outside the clip
    assert im.getpixel((5, 5)) == (255, 255, 255)
    assert all(abs(c - 127) <= 2 for c in im.getpixel((5, 35)))
    assert im.getpixel((32, 32)) == (0, 0, 255)
    assert im.getpixel((36, 32)) == (255, 255, 255)


# ---------------------------------------------------------------- arguments


def test_to_svg_signature_and_argument_errors():
    assert qm.Scene.to_svg.__text_signature__ == "($self, dpi=200.0, subset_fonts=False)"
    s = qm.Scene(1, 1)
    with pytest.raises(TypeError, match=r"^argument 'dpi': "):
        s.to_svg(dpi="high")
    with pytest.raises(TypeError, match=r"^Scene\.to_svg\(\) got an unexpected keyword argument 'dpii'$"):
        s.to_svg(dpii=3)
    assert s.to_svg(72) == s.to_svg(dpi=72.0)


def test_export_releases_the_lock_and_keeps_the_scene_borrowed():
    s = image_scene(2, 2, 1e6, 1e6)  # a 4000 x 4000 raster to resample and encode
    started = threading.Event()
    result = {}

    def export_in_thread():
        started.set()
        result["doc"] = s.to_svg()

    t = threading.Thread(target=export_in_thread)
    t.start()
    started.wait()
    refused = 0
    while t.is_alive() and not refused:
        try:
            s.add_path([(0, 0)], fill_color=RED)
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            refused += 1
    t.join()
    # the builder ran while the export held the scene: the lock was released
    assert refused == 1
    assert result["doc"].count("<image ") == 1


# ---------------------------------------------------------------- text


def font_rules(doc):
    return re.findall(
        r"@font-face\{font-family:'(QuillmarFont\d+)';src:url\(data:font/ttf;base64,([A-Za-z0-9+/=]*)\) "
        r"format\('truetype'\);\}\n",
        doc,
    )


@needs_text
def test_text_element():
    s = qm.Scene(100, 100)
    s.add_text(10, 20.5, "Hab", 10.5)
    doc = export(s)
    (el,) = elements(doc, "text")
    m = re.fullmatch(
        r'<text x="([^"]*)" y="([^"]*)" font-family="\'QuillmarFont0\', sans-serif" font-size="10.5" '
        r'fill="#000000" xml:space="preserve">Hab</text>',
        el,
    )
    assert m, el
    xs = [float(v) for v in m.group(1).split(" ")]
    assert m.group(1).split(" ")[0] == "10.000" and len(xs) == 3 and xs == sorted(xs) and xs[2] > xs[0]
    assert m.group(2) == "20.500 20.500 20.500"
    assert re.match(r'<defs><style type="text/css">\n@font-face\{', doc.split("\n", 2)[2])


@needs_text
def test_text_fonts_are_embedded_once_per_file():
    s = qm.Scene(100, 100)
    s.add_text(0, 10, "one", 10)
    s.begin_group(1, 0, 0, 1, 0, 0)
    s.add_text(0, 20, "two", 12, (255, 0, 0, 128))
    s.end_group()
    doc = export(s)
    rules = font_rules(doc)
    assert [name for name, _ in rules] == ["QuillmarFont0"]
    if hasattr(qm, "body_font_bytes"):
        assert base64.b64decode(rules[0][1]) == qm.body_font_bytes()
    texts = elements(doc, "text")
    assert len(texts) == 2 and all("'QuillmarFont0', sans-serif" in t for t in texts)
    assert ' fill="#ff0000" opacity="0.502" xml:space="preserve">two</text>' in texts[1]


@needs_text
def test_text_run_without_glyphs_registers_font_only():
    s = qm.Scene(100, 100)
    s.add_text(0, 10, "", 10)
    doc = export(s)
    assert elements(doc, "text") == []
    assert len(font_rules(doc)) == 1


@needs_text
@pytest.mark.parametrize(
    "text, written",
    [
        ("a<b", "a&lt;b"),
        ("\"x\" & 'y' > z", "&quot;x&quot; &amp; 'y' &gt; z"),
        ("caf\u00e9 \u2212", "caf\u00e9 \u2212"),
        # characters XML cannot carry would make the document unreadable
        ("a\x01b\x1bc", "a\ufffdb\ufffdc"),
    ],
)
def test_text_escaping(text, written):
    s = qm.Scene(100, 100)
    s.add_text(0, 10, text, 10)
    doc = export(s)
    texts = re.findall(r'xml:space="preserve">(.*?)</text>', doc, re.S)
    assert "".join(texts) == written
    root = ET.fromstring(doc.encode())
    assert "".join(t.text or "" for t in root.iter(f"{{{SVG_NS}}}text")) == written.replace("&lt;", "<").replace(
        "&gt;", ">"
    ).replace("&quot;", '"').replace("&amp;", "&")


@needs_text
def test_fallback_runs_get_their_own_embedded_font():
    from fontTools.ttLib import TTFont

    s = qm.Scene(100, 100)
    s.add_text(0, 10, "\u2295", 10)  # only a fallback face has it: that face is met first
    s.add_text(0, 30, "a\u2295b", 10)
    doc = export(s)
    rules = font_rules(doc)
    assert [name for name, _ in rules] == ["QuillmarFont0", "QuillmarFont1"]
    cmaps = [TTFont(io.BytesIO(base64.b64decode(data))).getBestCmap() for _, data in rules]
    runs = re.findall(r"font-family=\"'(QuillmarFont\d)', sans-serif\"[^>]*>([^<]*)</text>", doc)
    assert runs == [
        ("QuillmarFont0", "\u2295"),
        ("QuillmarFont1", "a"),
        ("QuillmarFont0", "\u2295"),
        ("QuillmarFont1", "b"),
    ]
    for family, text in runs:
        assert all(ord(ch) in cmaps[int(family[-1])] for ch in text)
    xs = [float(v) for v in re.findall(r'<text x="([^"]*)"', doc)[3].split()]
    assert xs[0] > 0  # the run after the fallback glyph starts where it ended


# Fonts cut for one document are kept for later ones, keyed by the font file and
# what the document draws with it. More texts than cuts are kept, the first ones
# again once theirs were dropped, and two font files with the same texts: every
# document must still carry its own font cut to its own characters.
CUT_TEXTS = [chr(0xC0 + i) + chr(0xC1 + i) for i in range(40)]
CUT_FAMILIES = ["DejaVu Sans", "Liberation Sans"]


@needs_text
def test_kept_font_cuts_match_each_document():
    from fontTools.ttLib import TTFont

    probe = {ord(c) for t in CUT_TEXTS for c in t}
    saved = qm.get_sans_serif()
    try:
        for family in CUT_FAMILIES:
            qm.set_sans_serif([family])
            for text in CUT_TEXTS + CUT_TEXTS[:3]:
                s = qm.Scene(100, 30)
                s.add_text(0, 20, text, 10)
                doc = s.to_svg(subset_fonts=True)
                assert s.to_svg(subset_fonts=True) == doc
                ((_name, data),) = font_rules(doc)
                font = TTFont(io.BytesIO(base64.b64decode(data)))
                assert set(font.getBestCmap()) & probe == {ord(c) for c in text}
                assert font["name"].getBestFamilyName() == family
    finally:
        qm.set_sans_serif(saved)
