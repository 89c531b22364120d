"""Colour spaces, colour-vision-deficiency simulation and the colormap metrics."""

import math
import warnings

import numpy as np
import pytest

import _quillmar_core as core

NAN = float("nan")
KINDS = ["protanopia", "deuteranopia", "tritanopia"]


@pytest.fixture(scope="module")
def random_colors():
    rng = np.random.default_rng(20240611)
    picked = [tuple(int(v) for v in c) for c in rng.integers(0, 256, (400, 3))]
    corners = [(r, g, b) for r in (0, 255) for g in (0, 255) for b in (0, 255)]
    return corners + [(1, 1, 1), (254, 254, 254), (128, 128, 128), (10, 20, 30)] + picked


@pytest.fixture(scope="module")
def colour_science():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        colour = pytest.importorskip("colour")
    return colour


# ---------------------------------------------------------------- sRGB transfer and quantiser


def test_srgb_decode_branches():
    assert core.srgb_to_linear((255, 255, 255)) == (1.0, 1.0, 1.0)
    assert core.srgb_to_linear((0, 0, 0)) == (0.0, 0.0, 0.0)
    r, g, b = core.srgb_to_linear((10, 11, 128))
    # 10/255 = 0.0392 is below 0.04045: the linear segment
    assert r == pytest.approx(10 / 255 / 12.92, rel=1e-15)
    assert g == pytest.approx(((11 / 255 + 0.055) / 1.055) ** 2.4, rel=1e-14)
    assert b == pytest.approx(0.21586050011389926, rel=1e-14)


def test_every_byte_survives_decode_and_encode():
    for v in range(256):
        assert core.linear_to_srgb(core.srgb_to_linear((v, 255 - v, v // 2))) == (v, 255 - v, v // 2)


@pytest.mark.parametrize(
    "lin, want",
    [
        ((2.0, -1.0, NAN), (255, 0, 0)),
        ((math.inf, -math.inf, 0.5), (255, 0, 188)),
        ((0.0031308, 0.0, 1.0), (10, 0, 255)),  # top of the linear segment
        ((-0.001, 1e300, -1e300), (0, 255, 0)),
    ],
)
def test_linear_to_srgb_clips_per_channel(lin, want):
    assert core.linear_to_srgb(lin) == want


# ---------------------------------------------------------------- XYZ and CIELAB


def test_xyz_of_white_never_exceeds_the_white_point():
    x, y, z = core.srgb_to_xyz((255, 255, 255))
    assert (x, y, z) == pytest.approx((0.95047, 1.0, 1.08883), abs=1e-15)
    assert x <= 0.95047 and y <= 1.0 and z <= 1.08883
    assert core.srgb_to_xyz((0, 0, 0)) == (0.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "xyz, want",
    [
        ((0.95047, 1.0, 1.08883), (255, 255, 255)),
        ((0.0, 0.0, 0.0), (0, 0, 0)),
        ((2.0, 2.0, 2.0), (255, 255, 255)),
        ((0.0, 1.0, 0.0), (0, 255, 0)),  # out of gamut: clipped, not an error
        ((NAN, 0.5, 0.5), (0, 0, 0)),
    ],
)
def test_xyz_to_srgb(xyz, want):
    assert core.xyz_to_srgb(xyz) == want


# Published CIELAB (D65) of the sRGB primaries and secondaries.
KNOWN_LAB = [
    ((255, 0, 0), (53.2408, 80.0925, 67.2032)),
    ((0, 255, 0), (87.7347, -86.1827, 83.1793)),
    ((0, 0, 255), (32.2970, 79.1875, -107.8602)),
    ((255, 255, 0), (97.1393, -21.5537, 94.4780)),
    ((0, 255, 255), (91.1132, -48.0875, -14.1312)),
    ((255, 0, 255), (60.3242, 98.2343, -60.8249)),
    ((128, 128, 128), (53.5850, 0.0, 0.0)),
    ((0, 0, 0), (0.0, 0.0, 0.0)),
    ((255, 255, 255), (100.0, 0.0, 0.0)),
]


@pytest.mark.parametrize("rgb, lab", KNOWN_LAB)
def test_lab_of_known_colours(rgb, lab):
    assert core.srgb_to_lab(rgb) == pytest.approx(lab, abs=2e-3)


def test_lab_of_white_is_clamped_to_100():
    L, a, b = core.srgb_to_lab((255, 255, 255))
    assert L <= 100.0 and L == pytest.approx(100.0, abs=1e-12)


def test_lab_against_colour_science(colour_science, random_colors):
    D65 = np.array([0.3127, 0.3290])
    for c in random_colors[:150]:
        ref = colour_science.XYZ_to_Lab(np.array(core.srgb_to_xyz(c)), D65)
        assert core.srgb_to_lab(c) == pytest.approx(tuple(ref), abs=0.02), c


def test_lab_round_trip(random_colors):
    for c in random_colors:
        assert core.lab_to_srgb(core.srgb_to_lab(c)) == c


@pytest.mark.parametrize(
    "lab, want",
    [
        ((100.0, 0.0, 0.0), (255, 255, 255)),
        ((0.0, 0.0, 0.0), (0, 0, 0)),
        ((-50.0, 0.0, 0.0), (0, 0, 0)),
        ((NAN, 0.0, 0.0), (0, 0, 0)),
    ],
)
def test_lab_to_srgb_clips(lab, want):
    assert core.lab_to_srgb(lab) == want


def test_lab_far_out_of_gamut_clips_per_channel():
    r, g, b = core.lab_to_srgb((50.0, 300.0, 0.0))
    assert (r, g) == (255, 0) and 0 <= b <= 255


# ---------------------------------------------------------------- Oklab and Oklch

# Reference values from Ottosson's conversion (also quoted by CSS Color 4).
KNOWN_OKLAB = [
    ((255, 0, 0), (0.627955, 0.224863, 0.125846)),
    ((0, 255, 0), (0.866440, -0.233888, 0.179498)),
    ((0, 0, 255), (0.452014, -0.032457, -0.311528)),
    ((255, 255, 255), (1.0, 0.0, 0.0)),
    ((0, 0, 0), (0.0, 0.0, 0.0)),
]


@pytest.mark.parametrize("rgb, lab", KNOWN_OKLAB)
def test_oklab_reference_values(rgb, lab):
    assert core.srgb_to_oklab(rgb) == pytest.approx(lab, abs=2e-4)


def test_oklab_against_colour_science(colour_science, random_colors):
    for c in random_colors[:150]:
        ref = colour_science.XYZ_to_Oklab(colour_science.sRGB_to_XYZ(np.array(c) / 255.0))
        assert core.srgb_to_oklab(c) == pytest.approx(tuple(ref), abs=5e-4), c


def test_oklab_and_oklch_round_trip(random_colors):
    for c in random_colors:
        assert core.oklab_to_srgb(core.srgb_to_oklab(c)) == c
        assert core.oklch_to_srgb(core.srgb_to_oklch(c)) == c


def test_oklch_hue_and_chroma():
    L, C, h = core.srgb_to_oklch((255, 0, 0))
    a, b = core.srgb_to_oklab((255, 0, 0))[1:]
    assert C == pytest.approx(math.hypot(a, b), rel=1e-15)
    assert h == pytest.approx(math.degrees(math.atan2(b, a)), abs=1e-12)
    # blue has a negative b and a: the hue lands in [180, 360)
    assert 180.0 < core.srgb_to_oklch((0, 0, 255))[2] < 360.0
    assert core.srgb_to_oklch((0, 0, 0)) == (0.0, 0.0, 0.0)
    for c in [(128, 128, 128), (7, 7, 7), (255, 255, 255)]:
        L, C, h = core.srgb_to_oklch(c)
        assert C < 1e-6 and 0.0 <= h < 360.0


@pytest.mark.parametrize(
    "lch, same_as",
    [
        ((0.6, -0.1, 40.0), (0.6, 0.0, 0.0)),  # negative chroma is grey
        ((0.6, NAN, 40.0), (0.6, 0.0, 0.0)),
        ((0.7, 0.1, 400.0), (0.7, 0.1, 40.0)),  # any angle works
        ((0.7, 0.1, -320.0), (0.7, 0.1, 40.0)),
    ],
)
def test_oklch_to_srgb_inputs(lch, same_as):
    assert core.oklch_to_srgb(lch) == core.oklch_to_srgb(same_as)


def test_oklab_out_of_gamut_is_clipped():
    assert core.oklab_to_srgb((2.0, 0.0, 0.0)) == (255, 255, 255)
    assert core.oklab_to_srgb((0.6, 5.0, 0.0))[1] == 0
    assert core.oklab_to_srgb((NAN, NAN, NAN)) == (0, 0, 0)


# ---------------------------------------------------------------- CAM16-UCS


def test_cam16ucs_against_colour_science(colour_science, random_colors):
    vc = colour_science.VIEWING_CONDITIONS_CAM16["Average"]
    white = np.array([95.047, 100.0, 108.883])
    for c in random_colors:
        xyz = np.array(core.srgb_to_xyz(c)) * 100.0
        spec = colour_science.XYZ_to_CAM16(xyz, white, 40.0, 20.0, vc)
        ref = colour_science.JMh_CAM16_to_CAM16UCS(np.array([spec.J, spec.M, spec.h]))
        J, M, h = core.srgb_to_cam16ucs(c)
        ours = (J, M * math.cos(math.radians(h)), M * math.sin(math.radians(h)))
        assert ours == pytest.approx(tuple(ref), abs=1e-9), c
        assert 0.0 <= h < 360.0


def test_cam16ucs_of_black_and_white():
    assert core.srgb_to_cam16ucs((0, 0, 0)) == (0.0, 0.0, 0.0)
    J, M, h = core.srgb_to_cam16ucs((255, 255, 255))
    # incomplete adaptation (D < 1) leaves the white slightly coloured
    assert J == pytest.approx(100.0, abs=1e-9) and J <= 100.0
    assert M == pytest.approx(1.8556, abs=1e-3)
    assert h == pytest.approx(209.52, abs=0.01)


def test_cam16ucs_round_trip(random_colors):
    for c in random_colors:
        assert core.cam16ucs_to_srgb(core.srgb_to_cam16ucs(c)) == c


def test_cam16ucs_inverse_against_colour_science(colour_science):
    vc = colour_science.VIEWING_CONDITIONS_CAM16["Average"]
    white = np.array([95.047, 100.0, 108.883])
    for Jp, Mp, h in [(50.0, 20.0, 30.0), (70.0, 10.0, 200.0), (30.0, 25.0, 300.0), (90.0, 5.0, 100.0)]:
        J = Jp / (1.7 - 0.007 * Jp)
        M = (math.exp(0.0228 * Mp) - 1.0) / 0.0228
        spec = colour_science.CAM_Specification_CAM16(J=J, M=M, h=h)
        xyz = colour_science.CAM16_to_XYZ(spec, white, 40.0, 20.0, vc) / 100.0
        assert core.cam16ucs_to_srgb((Jp, Mp, h)) == core.xyz_to_srgb(tuple(float(v) for v in xyz))


@pytest.mark.parametrize(
    "ucs",
    [(0.0, 30.0, 120.0), (0.0, 0.0, 0.0), (-5.0, 10.0, 10.0), (NAN, 10.0, 10.0), (0.0, 1e308, NAN)],
)
def test_cam16ucs_without_lightness_is_black(ucs):
    assert core.cam16ucs_to_srgb(ucs) == (0, 0, 0)


@pytest.mark.parametrize(
    "ucs", [(50.0, 1e308, 10.0), (50.0, NAN, NAN), (1e308, 50.0, 0.0), (100.0, 200.0, -1e20), (50.0, -5.0, 10.0)]
)
def test_cam16ucs_hostile_values_do_not_raise(ucs):
    r, g, b = core.cam16ucs_to_srgb(ucs)
    assert all(0 <= v <= 255 for v in (r, g, b))


def test_cam16ucs_distance():
    assert core.cam16ucs_distance((12, 200, 99), (12, 200, 99)) == 0.0
    a, b = (255, 0, 0), (0, 0, 255)
    J1, M1, h1 = core.srgb_to_cam16ucs(a)
    J2, M2, h2 = core.srgb_to_cam16ucs(b)
    p = (J1, M1 * math.cos(math.radians(h1)), M1 * math.sin(math.radians(h1)))
    q = (J2, M2 * math.cos(math.radians(h2)), M2 * math.sin(math.radians(h2)))
    assert core.cam16ucs_distance(a, b) == pytest.approx(math.dist(p, q), rel=1e-12)
    assert core.cam16ucs_distance(a, b) == core.cam16ucs_distance(b, a)
    assert core.cam16ucs_distance((0, 0, 0), (255, 255, 255)) == pytest.approx(100.0, abs=0.05)


# ---------------------------------------------------------------- argument conversion


@pytest.mark.parametrize("fn", ["srgb_to_linear", "srgb_to_xyz", "srgb_to_lab", "srgb_to_oklab",
                                "srgb_to_oklch", "srgb_to_cam16ucs"])
@pytest.mark.parametrize(
    "value, exc, message",
    [
        ([1, 2, 3], TypeError, "argument 'rgb': 'list' object cannot be converted to 'tuple'"),
        ((1, 2), ValueError, "expected tuple of length 3, but got tuple of length 2"),
        ((1, 2, 256), OverflowError, "out of range integral type conversion attempted"),
        ((1, 2, -1), OverflowError, "out of range integral type conversion attempted"),
        ((1.0, 2, 3), TypeError, "argument 'rgb': "),
        ("abc", TypeError, "argument 'rgb': "),
    ],
)
def test_byte_triple_errors(fn, value, exc, message):
    with pytest.raises(exc) as info:
        getattr(core, fn)(value)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "fn, name",
    [("linear_to_srgb", "rgb"), ("xyz_to_srgb", "xyz"), ("lab_to_srgb", "lab"), ("oklab_to_srgb", "lab"),
     ("oklch_to_srgb", "lch"), ("cam16ucs_to_srgb", "ucs")],
)
def test_float_triple_arguments(fn, name):
    f = getattr(core, fn)
    assert f(**{name: (0, 0, 0)}) == (0, 0, 0)  # ints are accepted as floats
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        f((0.0, "x", 0.0))
    with pytest.raises(ValueError, match="expected tuple of length 3, but got tuple of length 4"):
        f((0.0, 0.0, 0.0, 0.0))
    with pytest.raises(TypeError, match=rf"{fn}\(\) missing 1 required positional argument: '{name}'"):
        f()


@pytest.mark.parametrize(
    "name, signature",
    [
        ("map_colors", "(values, lut, vmin, vmax, norm)"), ("colormap_table", "(name)"),
        ("colormap_table_from_stops", "(stops, space)"), ("categorical_palette", "(name)"),
        ("list_colormaps", "(category=None)"), ("list_palettes", "()"),
        ("colormap_rgba_lut", "(table, alpha)"), ("srgb_to_oklab", "(rgb)"), ("oklab_to_srgb", "(lab)"),
        ("srgb_to_oklch", "(rgb)"), ("oklch_to_srgb", "(lch)"), ("srgb_to_lab", "(rgb)"),
        ("lab_to_srgb", "(lab)"), ("srgb_to_xyz", "(rgb)"), ("xyz_to_srgb", "(xyz)"),
        ("srgb_to_linear", "(rgb)"), ("linear_to_srgb", "(rgb)"), ("srgb_to_cam16ucs", "(rgb)"),
        ("cam16ucs_to_srgb", "(ucs)"), ("cam16ucs_distance", "(a, b)"), ("simulate_cvd", "(rgb, kind)"),
        ("cvd_safety_ratio", "(table, kind)"), ("perceptual_uniformity", "(table)"),
    ],
)
def test_signatures_and_docstrings(name, signature):
    f = getattr(core, name)
    assert name in core.__all__
    assert f.__text_signature__ == signature
    assert f.__doc__ and f.__doc__.strip()
    assert f.__module__ == "_quillmar_core"


# ---------------------------------------------------------------- colour-vision deficiency


@pytest.mark.parametrize(
    "rgb, kind, want",
    [
        ((255, 0, 0), "protanopia", (109, 95, 0)),
        ((255, 0, 0), "deuteranopia", (163, 144, 0)),
        ((255, 0, 0), "tritanopia", (255, 0, 15)),
        ((0, 0, 255), "protanopia", (0, 89, 255)),
    ]
    + [((255, 255, 255), k, (255, 255, 255)) for k in KINDS]
    + [((0, 0, 0), k, (0, 0, 0)) for k in KINDS]
    + [((128, 128, 128), k, (128, 128, 128)) for k in KINDS],
)
def test_simulate_cvd_values(rgb, kind, want):
    assert core.simulate_cvd(rgb, kind) == want


MACHADO = {
    "protanopia": [[0.152286, 1.052583, -0.204868], [0.114503, 0.786281, 0.099216],
                   [-0.003882, -0.048116, 1.051998]],
    "deuteranopia": [[0.367322, 0.860646, -0.227968], [0.280085, 0.672501, 0.047413],
                     [-0.011820, 0.042940, 0.968881]],
    "tritanopia": [[1.255528, -0.076749, -0.178779], [-0.078411, 0.930809, 0.147602],
                   [0.004733, 0.691367, 0.303900]],
}


@pytest.mark.parametrize("kind", KINDS)
def test_simulate_cvd_matches_the_published_matrices(kind, random_colors):
    m = MACHADO[kind]

    def decode(v):
        c = v / 255
        return c * 0.07739938080495357 if c <= 0.04045 else (c * 0.9478672985781991 + 0.05213270142180095) ** 2.4

    def encode(v):
        return 12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055

    for c in random_colors[:150]:
        r, g, b = (decode(v) for v in c)
        out = [(row[1] * g + row[0] * r) + row[2] * b for row in m]
        want = tuple(int(math.floor(min(max(encode(v), 0.0), 1.0) * 255 + 0.5)) for v in out)
        assert core.simulate_cvd(c, kind) == want, c


@pytest.mark.parametrize(
    "kind, message",
    [
        ("protan", 'unknown CVD kind "protan"'),
        ("Protanopia", 'unknown CVD kind "Protanopia"'),
        ("", 'unknown CVD kind ""'),
        ('a"b\\c\n\t', 'unknown CVD kind "a\\"b\\\\c\\n\\t"'),
        ("x\x01y", 'unknown CVD kind "x\\u{1}y"'),
        ("grün", 'unknown CVD kind "grün"'),
    ],
)
def test_unknown_cvd_kind(kind, message):
    with pytest.raises(ValueError) as info:
        core.simulate_cvd((1, 2, 3), kind)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        core.cvd_safety_ratio([(1, 2, 3), (4, 5, 6)], kind)
    assert str(info.value) == message


def test_cvd_arguments_are_converted_before_the_kind_is_checked():
    with pytest.raises(OverflowError):
        core.simulate_cvd((1, 2, 300), "nonsense")
    with pytest.raises(TypeError, match="^argument 'table': "):
        core.cvd_safety_ratio("abc", "nonsense")
    with pytest.raises(TypeError, match="^argument 'kind': "):
        core.simulate_cvd((1, 2, 3), None)


# ---------------------------------------------------------------- metrics


@pytest.mark.parametrize("kind", KINDS)
def test_cvd_safety_ratio_degenerate_tables(kind):
    assert math.isnan(core.cvd_safety_ratio([], kind))
    assert math.isnan(core.cvd_safety_ratio([(10, 20, 30)], kind))
    assert core.cvd_safety_ratio([(10, 20, 30), (10, 20, 30)], kind) == 1.0
    grey = [(v, v, v) for v in range(256)]
    assert core.cvd_safety_ratio(grey, kind) == pytest.approx(1.0, abs=1e-9)


def test_cvd_safety_ratio_red_green_pair():
    red_green = [(200, 30, 30), (30, 160, 30)]
    deut = core.cvd_safety_ratio(red_green, "deuteranopia")
    trit = core.cvd_safety_ratio(red_green, "tritanopia")
    assert 0.0 <= deut < 0.5 < trit <= 1.0


def test_cvd_safety_ratio_samples_sixteen_entries():
    # 17 entries are sampled at 0..14 and 16: entry 15, a copy of 16, is never looked at
    table = core.colormap_table_from_stops([(0.0, (200, 30, 30)), (1.0, (30, 160, 30))], "oklab")[::16]
    table = table[:16] + [table[15]]
    assert len(table) == 17
    sampled = table[:15] + [table[16]]
    assert core.cvd_safety_ratio(table, "deuteranopia") < 1.0
    for kind in KINDS:
        assert core.cvd_safety_ratio(table, kind) == core.cvd_safety_ratio(sampled, kind)
    # 256 entries are sampled every 17
    jet = core.colormap_table("jet")
    for kind in KINDS:
        assert core.cvd_safety_ratio(jet, kind) == core.cvd_safety_ratio(jet[::17], kind)


def test_perceptual_uniformity_closed_forms():
    a, b = (200, 30, 30), (30, 60, 200)
    assert core.perceptual_uniformity([]) == 0.0
    assert core.perceptual_uniformity([a, b]) == 0.0
    assert core.perceptual_uniformity([a, a, a, a]) == 0.0
    # equal steps there and back
    assert core.perceptual_uniformity([a, b, a, b]) == 0.0
    # steps (d, 0): mean d/2, deviation d/2
    assert core.perceptual_uniformity([a, b, b]) == pytest.approx(1.0, rel=1e-12)
    # steps (d, 0, 0): mean d/3, deviation sqrt(2)/3 d
    assert core.perceptual_uniformity([a, b, b, b]) == pytest.approx(math.sqrt(2.0), rel=1e-12)


def test_perceptual_uniformity_ranks_colormaps():
    viridis = core.perceptual_uniformity(core.colormap_table("viridis"))
    jet = core.perceptual_uniformity(core.colormap_table("jet"))
    assert 0.0 < viridis < jet
