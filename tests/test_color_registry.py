"""Colormap and palette registry, colormaps from stops, RGBA tables and map_colors."""

import array
import math

import numpy as np
import pytest

import _quillmar_core as core

NAN = float("nan")
BLACK, WHITE, RED, BLUE = (0, 0, 0), (255, 255, 255), (255, 0, 0), (0, 0, 255)

CATEGORIES = {
    "perceptually_uniform": "cividis inferno magma plasma viridis",
    "sequential": "Blues BuGn BuPu GnBu Grays Greens Greys OrRd Oranges PuBu PuBuGn PuRd Purples RdPu "
    "Reds Wistia YlGn YlGnBu YlOrBr YlOrRd afmhot autumn binary bone cet_bgy cet_bgyw cet_blues "
    "cet_bmw cet_bmy cet_dimgray cet_fire cet_gouldian cet_gray cet_kb cet_kbc cet_kbgyw cet_kg "
    "cet_kgy cet_kr cmo_algae cmo_amp cmo_deep cmo_dense cmo_gray cmo_haline cmo_ice cmo_matter "
    "cmo_oxy cmo_rain cmo_solar cmo_speed cmo_tempo cmo_thermal cmo_turbid cool copper gist_gray "
    "gist_grey gist_heat gist_yarg gist_yerg gray grays grey hot pink spring summer winter",
    "diverging": "BrBG PRGn PiYG PuOr RdBu RdGy RdYlBu RdYlGn Spectral berlin bwr cet_bjy cet_bkr "
    "cet_bky cet_bwy cet_coolwarm cet_cwr cet_gwv cmo_balance cmo_curl cmo_delta cmo_diff "
    "cmo_tarn coolwarm managua seismic vanimo",
    "cyclic": "cet_colorwheel cet_isolum cmo_phase hsv twilight twilight_shifted",
    "miscellaneous": "CMRmap brg cet_rainbow cet_rainbow4 cmo_topo cubehelix flag gist_earth gist_ncar "
    "gist_rainbow gist_stern gnuplot gnuplot2 jet nipy_spectral ocean prism rainbow terrain turbo",
}
ALL_NAMES = sorted((n for v in CATEGORIES.values() for n in v.split()), key=str.encode)

SAMPLE_ROWS = [
    ("viridis", (68, 1, 84), (33, 144, 141), (253, 231, 37)),
    ("magma", (0, 0, 4), (181, 54, 122), (252, 253, 191)),
    ("Blues", (247, 251, 255), (108, 174, 214), (8, 48, 107)),
    ("RdBu", (103, 0, 31), (247, 246, 246), (5, 48, 97)),
    ("gray", (0, 0, 0), (127, 127, 127), (255, 255, 255)),
    ("jet", (0, 0, 128), (122, 255, 125), (128, 0, 0)),
    ("twilight", (226, 217, 226), (48, 20, 55), (226, 217, 226)),
    ("cet_fire", (0, 0, 0), (235, 19, 0), (255, 255, 255)),
    ("cmo_phase", (168, 120, 13), (128, 113, 241), (168, 120, 13)),
]

PALETTES = [
    ("Accent", "7fc97f beaed4 fdc086 ffff99 386cb0 f0027f bf5b17 666666"),
    ("Dark2", "1b9e77 d95f02 7570b3 e7298a 66a61e e6ab02 a6761d 666666"),
    ("Paired", "a6cee3 1f78b4 b2df8a 33a02c fb9a99 e31a1c fdbf6f ff7f00 cab2d6 6a3d9a ffff99 b15928"),
    ("Pastel1", "fbb4ae b3cde3 ccebc5 decbe4 fed9a6 ffffcc e5d8bd fddaec f2f2f2"),
    ("Pastel2", "b3e2cd fdcdac cbd5e8 f4cae4 e6f5c9 fff2ae f1e2cc cccccc"),
    ("Set1", "e41a1c 377eb8 4daf4a 984ea3 ff7f00 ffff33 a65628 f781bf 999999"),
    ("Set2", "66c2a5 fc8d62 8da0cb e78ac3 a6d854 ffd92f e5c494 b3b3b3"),
    ("Set3", "8dd3c7 ffffb3 bebada fb8072 80b1d3 fdb462 b3de69 fccde5 d9d9d9 bc80bd ccebc5 ffed6f"),
    ("cet_glasbey", "d60000 8c3bff 018700 00acc6 97ff00 ff7ed1"),
    ("cet_glasbey_cool", "0c69ff 08954d 00cae4 49ff90 005760 aca3ff"),
    ("cet_glasbey_dark", "d60000 8c3bff 018700 00acc6 e6a500 ff7ed1"),
    ("cet_glasbey_hv", "2fa1da fb4f2f e4ae38 6d904f 8a8a8a 16bdcf"),
    ("cet_glasbey_light", "d60000 018700 b500ff 05acc6 97ff00 ffa52f"),
    ("cet_glasbey_warm", "d60000 ff62f7 ac9c00 740070 504900 ff9a89"),
    ("okabe_ito", "000000 e69f00 56b4e9 009e73 f0e442 0072b2 d55e00 cc79a7"),
    ("sns_bright", "023eff ff7c00 1ac938 e8000b 8b2be2 9f4800 f14cc1 a3a3a3 ffc400 00d7ff"),
    ("sns_colorblind", "0173b2 de8f05 029e73 d55e00 cc78bc ca9161 fbafe4 949494 ece133 56b4e9"),
    ("sns_dark", "001c7f b1400d 12711c 8c0800 591e71 592f0d a23582 3c3c3c b8850a 006374"),
    ("sns_deep", "4c72b0 dd8452 55a868 c44e52 8172b3 937860 da8bc3 8c8c8c ccb974 64b5cd"),
    ("sns_muted", "4878d0 ee854a 6acc64 d65f5f 956cb4 8c613c dc7ec0 797979 d5bb67 82c6e2"),
    ("sns_pastel", "a1c9f4 ffb482 8de5a1 ff9f9b d0bbff debb9b fab0e4 cfcfcf fffea3 b9f2f0"),
    ("tab10", "1f77b4 ff7f0e 2ca02c d62728 9467bd 8c564b e377c2 7f7f7f bcbd22 17becf"),
    ("tab20", "1f77b4 aec7e8 ff7f0e ffbb78 2ca02c 98df8a d62728 ff9896 9467bd c5b0d5 8c564b c49c94 "
     "e377c2 f7b6d2 7f7f7f c7c7c7 bcbd22 dbdb8d 17becf 9edae5"),
    ("tab20b", "393b79 5254a3 6b6ecf 9c9ede 637939 8ca252 b5cf6b cedb9c 8c6d31 bd9e39 e7ba52 e7cb94 "
     "843c39 ad494a d6616b e7969c 7b4173 a55194 ce6dbd de9ed6"),
    ("tab20c", "3182bd 6baed6 9ecae1 c6dbef e6550d fd8d3c fdae6b fdd0a2 31a354 74c476 a1d99b c7e9c0 "
     "756bb1 9e9ac8 bcbddc dadaeb 636363 969696 bdbdbd d9d9d9"),
]


def rgb(hexcode):
    return tuple(int(hexcode[i:i + 2], 16) for i in (0, 2, 4))


def table_of(name):
    return core.colormap_table(name)


# ---------------------------------------------------------------- colormaps


def test_list_colormaps_is_the_registry_in_byte_order():
    names = core.list_colormaps()
    assert names == ALL_NAMES
    assert len(names) == 127 and names[0] == "Blues" and names[-1] == "winter"
    assert core.list_colormaps(None) == names


@pytest.mark.parametrize("category", list(CATEGORIES))
def test_list_colormaps_by_category(category):
    assert core.list_colormaps(category) == CATEGORIES[category].split()
    assert core.list_colormaps(category=category) == CATEGORIES[category].split()


@pytest.mark.parametrize("category", ["Cyclic", "", "cyclic ", "all", "perceptually uniform"])
def test_unknown_category_is_empty(category):
    assert core.list_colormaps(category) == []


@pytest.mark.parametrize("name, first, middle, last", SAMPLE_ROWS)
def test_sample_rows(name, first, middle, last):
    t = table_of(name)
    assert (t[0], t[127], t[255]) == (first, middle, last)


def test_every_table_is_256_byte_triples_and_reverses():
    distinct = set()
    for name in ALL_NAMES:
        t = table_of(name)
        assert len(t) == 256 and all(type(c) is tuple and len(c) == 3 for c in t)
        assert all(type(v) is int and 0 <= v <= 255 for c in t for v in c)
        assert table_of(name + "_r") == t[::-1]
        distinct.add(tuple(t))
    # 122 tables; two published pairs hold equal data (binary/gist_yarg, gray/gist_gray)
    assert len(distinct) == 120


@pytest.mark.parametrize(
    "group", [("Greys", "Grays", "grays"), ("gist_gray", "gist_grey"), ("gist_yarg", "gist_yerg"), ("gray", "grey")]
)
def test_aliases_share_a_table(group):
    tables = [table_of(n) for n in group]
    assert all(t == tables[0] for t in tables)


def test_distinct_maps_differ():
    assert table_of("viridis") != table_of("plasma")
    assert table_of("cmo_gray") != table_of("gray")
    assert table_of("Greys")[0] == WHITE and table_of("Greys")[255] == BLACK


@pytest.mark.parametrize(
    "name", ["_r", "", "Viridis", "viridis_r_r", "viridis ", "viridis\0", "r", "_", "VIRIDIS_r", "glasbey", "tab10"]
)
def test_unknown_colormap_is_none(name):
    assert core.colormap_table(name) is None


def test_colormap_table_results_are_fresh():
    a = table_of("viridis")
    a[0] = None
    assert table_of("viridis")[0] == (68, 1, 84)


# ---------------------------------------------------------------- palettes


def test_list_palettes_order():
    assert core.list_palettes() == [name for name, _ in PALETTES]


@pytest.mark.parametrize("name, colors", PALETTES)
def test_palette_colors(name, colors):
    got = core.categorical_palette(name)
    want = [rgb(h) for h in colors.split()]
    if name.startswith("cet_glasbey"):
        assert len(got) == 256 and got[:6] == want
        assert len(set(got)) == 256
    else:
        assert got == want


@pytest.mark.parametrize("name", ["TAB10", "tab", "viridis", "", "glasbey", "sns_deep6"])
def test_unknown_palette_is_none(name):
    assert core.categorical_palette(name) is None


# ---------------------------------------------------------------- colormaps from stops


def srgb_ramp(k):
    return (k, k, k)


@pytest.mark.parametrize(
    "stops, space, expect",
    [
        ([(0.0, RED)], "srgb", lambda k: RED),
        ([(0.5, RED)], "oklab", lambda k: RED),
        ([(1.0, WHITE), (0.0, BLACK)], "srgb", srgb_ramp),
        ([(0.25, BLACK), (0.75, WHITE)], "srgb",
         lambda k: BLACK if k <= 63 else WHITE if k >= 192 else None),
        ([(-1.0, BLACK), (2.0, WHITE)], "srgb", lambda k: (round((k / 255 + 1) / 3 * 255),) * 3),
        ([(0.0, BLACK), (1.0, WHITE)], "linear", lambda k: core.linear_to_srgb((k / 255,) * 3)),
    ],
)
def test_stops_cases(stops, space, expect):
    t = core.colormap_table_from_stops(stops, space)
    assert len(t) == 256
    for k in range(256):
        want = expect(k)
        if want is not None:
            assert t[k] == want, k


def test_stops_inside_a_partial_ramp():
    t = core.colormap_table_from_stops([(0.25, BLACK), (0.75, WHITE)], "srgb")
    # entry 128 sits at t = 128/255: w = (t - 0.25) / 0.5 and w * 255 = 128.5, a tie
    # that rounds away from zero
    assert t[128] == (129, 129, 129)
    w = (100 / 255 - 0.25) / 0.5
    assert t[100] == (math.floor(w * 255 + 0.5),) * 3


def test_equal_positions_keep_their_order():
    t = core.colormap_table_from_stops([(0.5, RED), (0.5, BLUE)], "srgb")
    assert t[:128] == [RED] * 128 and t[128:] == [BLUE] * 128
    t = core.colormap_table_from_stops([(0.5, BLUE), (0.5, RED)], "srgb")
    assert t[:128] == [BLUE] * 128 and t[128:] == [RED] * 128
    # a hard edge inside a ramp: black..red below, blue..white above
    t = core.colormap_table_from_stops([(0.0, BLACK), (0.5, RED), (0.5, BLUE), (1.0, WHITE)], "srgb")
    assert t[127][1:] == (0, 0) and t[127][0] > 240
    assert t[128] == (1, 1, 255)


def test_sort_is_stable_among_many_equal_positions():
    stops = [(0.3, (i, 0, 0)) for i in range(10)] + [(0.1, BLUE)]
    t = core.colormap_table_from_stops(stops, "srgb")
    assert t[0] == BLUE and t[255] == (9, 0, 0)


@pytest.mark.parametrize("space", ["hsv", "OKLAB", "", "Lab", "oklab"])
def test_unknown_space_means_oklab(space):
    stops = [(0.0, (20, 40, 200)), (1.0, (250, 220, 10))]
    assert core.colormap_table_from_stops(stops, space) == core.colormap_table_from_stops(stops, "oklab")


@pytest.mark.parametrize("space", ["oklab", "lab", "linear", "srgb"])
def test_stop_colors_come_back_exactly(space):
    a, b = (20, 40, 200), (250, 220, 10)
    t = core.colormap_table_from_stops([(0.0, a), (1.0, b)], space)
    assert t[0] == a and t[255] == b


def test_spaces_interpolate_differently():
    stops = [(0.0, BLUE), (1.0, (255, 255, 0))]
    mids = {s: core.colormap_table_from_stops(stops, s)[128] for s in ["oklab", "lab", "linear", "srgb"]}
    assert len(set(mids.values())) == 4
    # sRGB mixes the encoded values: blue and yellow meet at mid grey
    assert mids["srgb"] == (128, 128, 127)
    # the Oklab midpoint is the Oklab mean of the two ends
    oa, ob = core.srgb_to_oklab(BLUE), core.srgb_to_oklab((255, 255, 0))
    w = 128 / 255
    assert mids["oklab"] == core.oklab_to_srgb(tuple(x + w * (y - x) for x, y in zip(oa, ob)))


def test_nan_positions():
    # +NaN sorts last under the total order and never ends a ramp
    t = core.colormap_table_from_stops([(NAN, RED), (0.0, BLACK), (1.0, WHITE)], "srgb")
    assert t == [(k, k, k) for k in range(256)]
    # no pair qualifies: the last stop after sorting
    t = core.colormap_table_from_stops([(NAN, RED), (NAN, BLUE)], "srgb")
    assert t == [BLUE] * 256


def test_empty_stops_is_a_value_error():
    with pytest.raises(ValueError) as info:
        core.colormap_table_from_stops([], "oklab")
    assert str(info.value) == "table_from_stops needs at least one stop (argument 'stops' is empty)"


@pytest.mark.parametrize(
    "stops, space, exc, message",
    [
        ("abc", "oklab", TypeError, "argument 'stops': "),
        ({(0.0, RED)}, "oklab", TypeError, "argument 'stops': "),
        ([(0.0, RED, 1)], "oklab", ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([[0.0, RED]], "oklab", TypeError, "argument 'stops': "),
        ([("a", RED)], "oklab", TypeError, "argument 'stops': "),
        ([(0.0, (256, 0, 0))], "oklab", OverflowError, "out of range integral type conversion attempted"),
        ([(0.0, (1, 2))], "oklab", ValueError, "expected tuple of length 3, but got tuple of length 2"),
        ([(0.0, RED)], 1, TypeError, "argument 'space': "),
        ([(0.0, RED)], None, TypeError, "argument 'space': "),
    ],
)
def test_stops_argument_errors(stops, space, exc, message):
    with pytest.raises(exc) as info:
        core.colormap_table_from_stops(stops, space)
    assert str(info.value).startswith(message)


def test_stops_accept_any_sequence():
    want = core.colormap_table_from_stops([(0.0, BLACK), (1.0, WHITE)], "srgb")
    assert core.colormap_table_from_stops(((0, BLACK), (1, WHITE)), "srgb") == want


# ---------------------------------------------------------------- RGBA lookup tables


@pytest.mark.parametrize(
    "alpha, byte",
    [(0.5, 128), (7.0, 255), (1.0, 255), (0.0, 0), (-1.0, 0), (NAN, 0), (math.inf, 255),
     (126.5 / 255, 127), (0.5 / 255, 1), (2.5 / 255, 3), (1, 255)],
)
def test_rgba_lut_alpha(alpha, byte):
    lut = core.colormap_rgba_lut(table_of("viridis"), alpha)
    assert type(lut) is bytes and len(lut) == 1024
    assert set(lut[3::4]) == {byte}


def test_rgba_lut_entries():
    t = table_of("magma")
    lut = core.colormap_rgba_lut(t, 1.0)
    assert [tuple(lut[4 * i:4 * i + 3]) for i in range(256)] == t


@pytest.mark.parametrize("n", [0, 1, 255, 257, 512])
def test_rgba_lut_needs_256_entries(n):
    with pytest.raises(ValueError, match="^colormap_rgba_lut needs exactly 256 entries$"):
        core.colormap_rgba_lut([(1, 2, 3)] * n, 1.0)


def test_rgba_lut_argument_errors():
    with pytest.raises(OverflowError):
        core.colormap_rgba_lut([(1, 2, 300)] * 256, 1.0)
    with pytest.raises(TypeError, match="^argument 'alpha': "):
        core.colormap_rgba_lut([(1, 2, 3)] * 256, "0.5")
    with pytest.raises(TypeError, match="^argument 'table': "):
        core.colormap_rgba_lut("abc", 1.0)


# ---------------------------------------------------------------- map_colors


@pytest.fixture(scope="module")
def viridis_lut():
    return core.colormap_rgba_lut(table_of("viridis"), 1.0)


def lut_entry(lut, k):
    return tuple(lut[4 * k:4 * k + 4])


def reference_indices(values, vmin, vmax, transform=lambda v: v):
    """Independent numpy version of the normalisation and the single-precision rounding."""
    with np.errstate(all="ignore"):
        s = transform(np.asarray(values, dtype=np.float64))
        lo, hi = transform(np.float64(vmin)), transform(np.float64(vmax))
        span = hi - lo if lo < hi else 1.0
        f = np.clip((s - lo) / span, 0.0, 1.0)
        x = f.astype(np.float32) * np.float32(255.0)
        k = np.floor(x.astype(np.float64) + 0.5)
        k = np.where(np.isnan(k), 0, np.minimum(k, 255)).astype(int)
    return np.where(np.isfinite(s), k, -1)


def test_map_colors_basic(viridis_lut):
    out = core.map_colors([0.0, 0.5, 1.0, NAN, math.inf, -3.0, 7.0], viridis_lut, 0.0, 1.0, "linear")
    assert out == [lut_entry(viridis_lut, k) for k in (0, 128, 255)] + [(0, 0, 0, 0), (0, 0, 0, 0)] + [
        lut_entry(viridis_lut, 0), lut_entry(viridis_lut, 255)]
    assert all(type(c) is tuple and len(c) == 4 for c in out)


def test_map_colors_empty(viridis_lut):
    assert core.map_colors([], viridis_lut, 0.0, 1.0, "linear") == []


@pytest.mark.parametrize(
    "norm, transform, vmin, vmax, values",
    [
        ("linear", lambda v: v, -2.0, 5.0, np.linspace(-3, 6, 1001)),
        ("nonsense", lambda v: v, -2.0, 5.0, np.linspace(-3, 6, 1001)),
        ("log", np.log10, 0.01, 1000.0, np.concatenate([np.geomspace(1e-3, 1e4, 999), [0.0, -1.0]])),
        ("logit", lambda v: np.log10(v / (1 - v)), 0.01, 0.99, np.linspace(-0.1, 1.1, 1001)),
        ("linear", lambda v: v, 5.0, 5.0, np.array([4.0, 5.0, 5.25, 5.5, 6.0, 100.0])),
        ("linear", lambda v: v, 3.0, 1.0, np.linspace(0, 5, 101)),
    ],
)
def test_map_colors_against_reference(viridis_lut, norm, transform, vmin, vmax, values):
    ks = reference_indices(values, vmin, vmax, transform)
    want = [lut_entry(viridis_lut, k) if k >= 0 else (0, 0, 0, 0) for k in ks]
    assert core.map_colors(values, viridis_lut, vmin, vmax, norm) == want


def test_map_colors_equal_limits(viridis_lut):
    # span 1: t = min(1, max(0, v - 5))
    out = core.map_colors([4.0, 5.0, 5.5, 6.0], viridis_lut, 5.0, 5.0, "linear")
    assert out == [lut_entry(viridis_lut, k) for k in (0, 0, 128, 255)]


def test_map_colors_symlog(viridis_lut):
    # "symlog:10" maps 10 to 100/9 and 100 to 10 * (1 + 10/9)
    lo, hi = 0.0, 10 * (1 + 10 / 9)
    out = core.map_colors([0.0, 10.0, 100.0, -10.0], viridis_lut, 0.0, 100.0, "symlog:10")
    f = (100 / 9 - lo) / (hi - lo)
    assert out[1] == lut_entry(viridis_lut, int(np.floor(np.float32(f) * np.float32(255) + 0.5)))
    assert out[0] == lut_entry(viridis_lut, 0) and out[2] == lut_entry(viridis_lut, 255)
    assert out[3] == lut_entry(viridis_lut, 0)


def test_map_colors_log_norm_with_nonpositive_vmin(viridis_lut):
    # lo = log10(0) is not finite: every finite datum lands on entry 0, the rest are transparent
    out = core.map_colors([1.0, 10.0, 0.0, -5.0], viridis_lut, 0.0, 10.0, "log")
    assert out == [lut_entry(viridis_lut, 0)] * 2 + [(0, 0, 0, 0)] * 2


@pytest.mark.parametrize(
    "values",
    [
        [0.0, 0.25, 1.0],
        (0, 1, 2),
        np.array([0.0, 0.25, 1.0]),
        np.array([0.0, 0.25, 1.0], dtype=np.float32),
        np.arange(6, dtype=np.float64)[::2] / 4,
        array.array("d", [0.0, 0.25, 1.0]),
        range(3),
    ],
)
def test_map_colors_value_kinds(viridis_lut, values):
    want = core.map_colors([float(v) for v in values], viridis_lut, 0.0, 1.0, "linear")
    assert core.map_colors(values, viridis_lut, 0.0, 1.0, "linear") == want


def test_map_colors_lut_kinds(viridis_lut):
    want = core.map_colors([0.2, 0.9], viridis_lut, 0.0, 1.0, "linear")
    assert core.map_colors([0.2, 0.9], bytearray(viridis_lut), 0.0, 1.0, "linear") == want
    assert core.map_colors([0.2, 0.9], list(viridis_lut), 0.0, 1.0, "linear") == want
    # bytes beyond 1,024 are ignored
    assert core.map_colors([0.2, 0.9], viridis_lut + b"\x01" * 100, 0.0, 1.0, "linear") == want


def test_map_colors_short_lut_that_suffices():
    # only entry 0 is needed by these values
    assert core.map_colors([-1.0, 0.0, NAN], b"\x01\x02\x03\x04", 0.0, 1.0, "linear") == [
        (1, 2, 3, 4), (1, 2, 3, 4), (0, 0, 0, 0)]
    assert core.map_colors([NAN, math.inf], b"", 0.0, 1.0, "linear") == [(0, 0, 0, 0)] * 2


@pytest.mark.parametrize("n", [10, 200_000])
def test_map_colors_short_lut_is_a_value_error(n):
    lut = bytes(range(256)) * 2  # 128 entries
    values = np.zeros(n)
    values[n // 2] = 1.0  # entry 255, first value beyond the lut
    values[-1] = 1.0
    with pytest.raises(ValueError) as info:
        core.map_colors(values, lut, 0.0, 1.0, "linear")
    assert str(info.value) == (f"map_colors: lut of 512 bytes has no entry 255 (value {n // 2}); "
                               "argument 'lut' must be 1024 bytes (256 x r, g, b, a)")


def test_map_colors_large_array_in_parallel(viridis_lut):
    rng = np.random.default_rng(7)
    values = rng.normal(0.0, 2.0, 300_001)
    values[::1000] = np.nan
    ks = reference_indices(values, -3.0, 3.0)
    got = core.map_colors(values, viridis_lut, -3.0, 3.0, "linear")
    assert len(got) == len(values)
    colors = [lut_entry(viridis_lut, k) for k in range(256)]
    assert got == [colors[k] if k >= 0 else (0, 0, 0, 0) for k in ks]


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("abc", b"", 0.0, 1.0, "linear"), TypeError, "argument 'values': "),
        (([1.0], "abc", 0.0, 1.0, "linear"), TypeError, "argument 'lut': "),
        (([1.0], [256], 0.0, 1.0, "linear"), OverflowError, "out of range integral type conversion attempted"),
        (([1.0], b"", "0", 1.0, "linear"), TypeError, "argument 'vmin': "),
        (([1.0], b"", 0.0, 1.0, None), TypeError, "argument 'norm': "),
        (([1.0], b"", 0.0, 1.0), TypeError, "map_colors() missing 1 required positional argument: 'norm'"),
    ],
)
def test_map_colors_argument_errors(args, exc, message):
    with pytest.raises(exc) as info:
        core.map_colors(*args)
    assert str(info.value).startswith(message)
