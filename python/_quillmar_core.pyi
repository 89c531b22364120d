"""Type stubs of the native core: scenes of vector primitives exported to PNG, SVG,
PDF, GIF and APNG, colour science, layout, ticks and data kernels.

Coordinates are points (1/72 inch), origin at the top left, y growing downward.
Colours are (r, g, b, a) tuples of ints 0..255 with straight alpha.
"""

import sys
from collections.abc import Sequence
from typing import Any, Final, Literal, Protocol, SupportsFloat, SupportsIndex, final

from typing_extensions import TypeAlias

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

__version__: Final[str]
__all__ = [
    "Scene", "Rect", "AxesLayout", "Layout", "nice_ticks", "cube_screen_bbox", "project3d",
    "solve_layout", "data_range", "positive_range", "paired_range", "offset_range", "histogram",
    "map_colors", "scenes_to_gif", "scenes_to_apng", "set_sans_serif", "get_sans_serif",
    "set_mathtext_fontset", "get_mathtext_fontset", "resolved_font_name", "resolved_font_variants",
    "body_font_bytes", "contour_lines", "contourf_image", "hist2d", "gaussian_kde", "hexbin",
    "colormap_table", "colormap_table_from_stops", "categorical_palette", "list_colormaps",
    "list_palettes", "colormap_rgba_lut", "srgb_to_oklab", "oklab_to_srgb", "srgb_to_oklch",
    "oklch_to_srgb", "srgb_to_lab", "lab_to_srgb", "srgb_to_xyz", "xyz_to_srgb", "srgb_to_linear",
    "linear_to_srgb", "srgb_to_cam16ucs", "cam16ucs_to_srgb", "cam16ucs_distance", "simulate_cvd",
    "cvd_safety_ratio", "perceptual_uniformity"
]

# ---------------------------------------------------------------- argument kinds

class _SupportsArray(Protocol):
    # numpy arrays (and anything else numpy.asarray takes without a copy)
    def __array__(self) -> Any: ...

#: A float: a float, an int or anything with __float__ / __index__.
_Float: TypeAlias = SupportsFloat | SupportsIndex
#: An unsigned int: an int or anything with __index__ (a numpy integer).
_UInt: TypeAlias = SupportsIndex
#: A bool: True / False or a numpy bool.
_Bool: TypeAlias = bool
#: Bulk float data: a 1-D numpy array (float64 is read without a per-item
#: conversion), an array.array, or any sequence of numbers.
_FloatArray: TypeAlias = _SupportsArray | Buffer | Sequence[_Float]
#: A sequence of floats (a 1-D numpy array is one too).
_Floats: TypeAlias = _SupportsArray | Sequence[_Float]
#: Bytes: bytes, bytearray, a 1-D uint8 array or a flat sequence of ints 0..255.
_Bytes: TypeAlias = Buffer | _SupportsArray | Sequence[_UInt]
#: (r, g, b, a), ints 0..255, straight alpha.
_RGBA: TypeAlias = tuple[_UInt, _UInt, _UInt, _UInt]
#: (r, g, b), ints 0..255.
_RGB: TypeAlias = tuple[_UInt, _UInt, _UInt]
_Triple: TypeAlias = tuple[_Float, _Float, _Float]
_RGBOut: TypeAlias = tuple[int, int, int]
_RGBAOut: TypeAlias = tuple[int, int, int, int]
_CvdKind: TypeAlias = Literal["protanopia", "deuteranopia", "tritanopia"]
#: (title_h, xlabel_h, ylabel_w, x_tick_h, y_tick_w, cbar_w, cbar_h, y_tick_min_w, cbar_pad_w)
_CellSizes: TypeAlias = tuple[_Float, _Float, _Float, _Float, _Float, _Float, _Float, _Float, _Float]

class InternalError(BaseException):
    """A violated internal assumption inside the native core (never a user error)."""

# ---------------------------------------------------------------- Scene

@final
class Scene:
    def __new__(cls, width: _Float, height: _Float) -> Scene: ...
    @property
    def width(self) -> float: ...
    @property
    def height(self) -> float: ...
    # groups
    def begin_group(
        self,
        a: _Float,
        b: _Float,
        c: _Float,
        d: _Float,
        e: _Float,
        f: _Float,
        clip: tuple[_Float, _Float, _Float, _Float] | None = None,
        opacity: _Float = 1.0,
        clip_circle: tuple[_Float, _Float, _Float] | None = None,
    ) -> None: ...
    def begin_group_path(
        self,
        a: _Float,
        b: _Float,
        c: _Float,
        d: _Float,
        e: _Float,
        f: _Float,
        vertices: _FloatArray | Sequence[tuple[_Float, _Float]],
        codes: _Bytes | None = None,
        fill_rule: str = "nonzero",
        opacity: _Float = 1.0,
    ) -> None: ...
    def end_group(self) -> None: ...
    # geometry
    def add_path(
        self,
        points: Sequence[tuple[_Float, _Float]],
        stroke_color: _RGBA | None = None,
        stroke_width: _Float = 1.0,
        fill_color: _RGBA | None = None,
        close: _Bool = False,
        dash: _Floats | None = None,
        cap: str = "butt",
        join: str = "round",
        fill_rule: str = "nonzero",
    ) -> None: ...
    def add_path_codes(
        self,
        vertices: _FloatArray | Sequence[tuple[_Float, _Float]],
        codes: _Bytes | None = None,
        stroke_color: _RGBA | None = None,
        stroke_width: _Float = 1.0,
        fill_color: _RGBA | None = None,
        dash: _Floats | None = None,
        cap: str = "butt",
        join: str = "round",
        fill_rule: str = "nonzero",
        transform: tuple[_Float, _Float, _Float, _Float, _Float, _Float] | None = None,
    ) -> None: ...
    def add_paths(
        self,
        vertices: _FloatArray | Sequence[tuple[_Float, _Float]],
        codes: _Bytes | None,
        lengths: _FloatArray | Sequence[_Float],
        fill_colors: _Bytes | Sequence[_RGBA] | None = None,
        stroke_colors: _Bytes | Sequence[_RGBA] | None = None,
        stroke_widths: _FloatArray | Sequence[_Float] | None = None,
        dash: _Floats | None = None,
        cap: str = "butt",
        join: str = "round",
        fill_rule: str = "nonzero",
    ) -> None: ...
    def add_image(
        self,
        rgba: _Bytes,
        width: _UInt,
        height: _UInt,
        x: _Float,
        y: _Float,
        w: _Float,
        h: _Float,
        flip_x: _Bool = False,
        flip_y: _Bool = False,
    ) -> None: ...
    def add_line_xform(
        self,
        xs: _FloatArray,
        ys: _FloatArray,
        ax: _Float,
        bx: _Float,
        ay: _Float,
        by: _Float,
        stroke_color: _RGBA,
        stroke_width: _Float = 1.0,
        dash: _Floats | None = None,
        cap: str = "round",
        join: str = "round",
        simplify: _Bool = True,
        simplify_threshold: _Float = 0.1,
        x_scale: str = "linear",
        y_scale: str = "linear",
    ) -> None: ...
    def add_band_xform(
        self,
        seq: _FloatArray,
        lo: _FloatArray,
        hi: _FloatArray,
        ax: _Float,
        bx: _Float,
        ay: _Float,
        by: _Float,
        fill_color: _RGBA,
        swap_axes: _Bool = False,
        x_scale: str = "linear",
        y_scale: str = "linear",
    ) -> None: ...
    def add_markers_path(
        self,
        xs: _FloatArray,
        ys: _FloatArray,
        vertices: _FloatArray | Sequence[tuple[_Float, _Float]],
        codes: _Bytes | None = None,
        fill_color: _RGBA | None = None,
        colors: _Bytes | Sequence[_RGBA] | None = None,
        edge_color: _RGBA | None = None,
        edge_width: _Float = 1.0,
        cap: str = "round",
        join: str = "round",
        fill_rule: str = "nonzero",
    ) -> None: ...
    def add_markers_xform(
        self,
        xs: _FloatArray,
        ys: _FloatArray,
        ax: _Float,
        bx: _Float,
        ay: _Float,
        by: _Float,
        marker: str,
        diameter: _Float,
        fill_color: _RGBA,
        edge_color: _RGBA | None = None,
        edge_width: _Float = 1.0,
        x_scale: str = "linear",
        y_scale: str = "linear",
    ) -> None: ...
    def add_markers_xform_colored(
        self,
        xs: _FloatArray,
        ys: _FloatArray,
        ax: _Float,
        bx: _Float,
        ay: _Float,
        by: _Float,
        marker: str,
        diameter: _Float,
        colors: Sequence[_RGBA],
        edge_color: _RGBA | None = None,
        edge_width: _Float = 1.0,
        x_scale: str = "linear",
        y_scale: str = "linear",
    ) -> None: ...
    def add_colormapped_image(
        self,
        values: _FloatArray,
        width: _UInt,
        height: _UInt,
        vmin: _Float,
        vmax: _Float,
        lut: _Bytes,
        origin_upper: _Bool,
        x: _Float,
        y: _Float,
        w: _Float,
        h: _Float,
        norm: str = "linear",
        flip_x: _Bool = False,
    ) -> None: ...
    # text and math
    def add_text(
        self, x: _Float, y: _Float, text: str, size: _Float, color: _RGBA | None = None, font: str = "body"
    ) -> None: ...
    def add_math(
        self, x: _Float, y: _Float, text: str, size: _Float, color: _RGBA | None = None, font: str = "body"
    ) -> None: ...
    def measure_text(self, text: str, size: _Float, font: str = "body") -> float: ...
    def measure_math(self, text: str, size: _Float, font: str = "body") -> tuple[float, float, float]: ...
    def font_vmetrics(self, size: _Float, font: str = "body") -> tuple[float, float, float]: ...
    def text_decorations(self, size: _Float, font: str = "body") -> tuple[float, float, float, float]: ...
    def missing_glyphs(self, text: str, font: str = "body") -> list[str]: ...
    def math_unknown_commands(self, text: str, size: _Float, font: str = "body") -> list[str]: ...
    # exports
    def to_png(self, dpi: _Float = 200.0, transparent: _Bool = False) -> bytes: ...
    def to_rgba(self, dpi: _Float = 200.0, transparent: _Bool = False) -> memoryview: ...
    def to_svg(self, dpi: _Float = 200.0, subset_fonts: bool = False) -> str: ...
    def to_pdf(
        self, tagged: _Bool = False, title: str | None = None, alt: str | None = None, dpi: _Float = 200.0
    ) -> bytes: ...
    def _repr_png_(self) -> bytes: ...
    def _repr_svg_(self) -> str: ...

# ---------------------------------------------------------------- layout

@final
class Rect:
    """An axis-aligned rectangle `(x, y, w, h)` returned by [`solve_layout`]."""

    @property
    def x(self) -> float: ...
    @property
    def y(self) -> float: ...
    @property
    def w(self) -> float: ...
    @property
    def h(self) -> float: ...
    @property
    def x1(self) -> float: ...
    @property
    def y1(self) -> float: ...

@final
class AxesLayout:
    """Computed rectangles for one axes."""

    @property
    def cell(self) -> Rect: ...
    @property
    def plot(self) -> Rect: ...
    @property
    def title(self) -> Rect: ...
    @property
    def xlabel(self) -> Rect: ...
    @property
    def ylabel(self) -> Rect: ...
    @property
    def x_tick(self) -> Rect: ...
    @property
    def y_tick(self) -> Rect: ...
    @property
    def cbar(self) -> Rect: ...

@final
class Layout:
    """The full solved figure layout."""

    @property
    def axes(self) -> list[AxesLayout]: ...
    @property
    def suptitle(self) -> Rect: ...
    @property
    def legend(self) -> Rect: ...

def solve_layout(
    width: _Float,
    height: _Float,
    nrows: _UInt,
    ncols: _UInt,
    cells: Sequence[_CellSizes],
    outer_margin: _Float = 5.0,
    hspace: _Float = 0.0,
    wspace: _Float = 0.0,
    suptitle_h: _Float = 0.0,
    legend_w: _Float = 0.0,
    spans: Sequence[tuple[_UInt, _UInt, _UInt, _UInt]] | None = None,
    width_ratios: _Floats | None = None,
    height_ratios: _Floats | None = None,
) -> Layout: ...
def nice_ticks(vmin: _Float, vmax: _Float, max_ticks: _UInt = 7) -> list[tuple[float, str]]: ...

# ---------------------------------------------------------------- data kernels

def cube_screen_bbox(elev: _Float, azim: _Float) -> tuple[float, float, float, float]: ...
def project3d(
    xs: _FloatArray,
    ys: _FloatArray,
    zs: _FloatArray,
    elev: _Float,
    azim: _Float,
    xmin: _Float,
    xspan: _Float,
    ymin: _Float,
    yspan: _Float,
    zmin: _Float,
    zspan: _Float,
    ccx: _Float,
    ccy: _Float,
    scx: _Float,
    scy: _Float,
    scale: _Float,
) -> tuple[list[float], list[float], list[float]]: ...
def data_range(values: _FloatArray) -> tuple[float, float] | None: ...
def positive_range(values: _FloatArray) -> tuple[float, float] | None: ...
def paired_range(xs: _FloatArray, ys: _FloatArray) -> tuple[tuple[float, float], tuple[float, float]] | None: ...
def offset_range(
    values: _FloatArray, offsets: _FloatArray, two_sided: _Bool = True
) -> tuple[float, float] | None: ...
def histogram(
    values: _FloatArray, bins: _UInt, range: tuple[_Float, _Float] | None = None, density: _Bool = False
) -> tuple[list[float], list[float]]: ...
def hist2d(
    xs: _FloatArray,
    ys: _FloatArray,
    nx: _UInt,
    ny: _UInt,
    xlo: _Float,
    xhi: _Float,
    ylo: _Float,
    yhi: _Float,
) -> list[float]: ...
def hexbin(
    xs: _FloatArray, ys: _FloatArray, gridsize: _UInt, xlo: _Float, xhi: _Float, ylo: _Float, yhi: _Float
) -> tuple[list[tuple[float, float, float]], float, float]: ...
def contour_lines(
    values: _FloatArray, w: _UInt, h: _UInt, levels: _FloatArray
) -> list[tuple[int, bool, list[tuple[float, float]]]]: ...
def contourf_image(
    values: _FloatArray, w: _UInt, h: _UInt, edges: _FloatArray, band_lut: _Bytes, upsample: _UInt
) -> tuple[bytes, int, int]: ...
def gaussian_kde(samples: _Floats, grid: _Floats, bandwidth: _Float) -> list[float]: ...

# ---------------------------------------------------------------- animation

def scenes_to_gif(scenes: Sequence[Scene], scale: _Float, delay_cs: _UInt, infinite: _Bool = True) -> bytes: ...
def scenes_to_apng(
    scenes: Sequence[Scene], dpi: _Float, delay_num: _UInt, delay_den: _UInt, infinite: _Bool = True
) -> bytes: ...

# ---------------------------------------------------------------- fonts

def set_sans_serif(families: Sequence[str]) -> None: ...
def get_sans_serif() -> list[str]: ...
def set_mathtext_fontset(name: Literal["sans", "stix"]) -> None: ...
def get_mathtext_fontset() -> Literal["sans", "stix"]: ...
def resolved_font_name() -> str: ...
def resolved_font_variants() -> list[tuple[str, str]]: ...
def body_font_bytes() -> bytes: ...

# ---------------------------------------------------------------- colormaps and palettes

def colormap_table(name: str) -> list[_RGBOut] | None: ...
def colormap_table_from_stops(stops: Sequence[tuple[_Float, _RGB]], space: str) -> list[_RGBOut]: ...
def categorical_palette(name: str) -> list[_RGBOut] | None: ...
def list_colormaps(category: str | None = None) -> list[str]: ...
def list_palettes() -> list[str]: ...
def colormap_rgba_lut(table: Sequence[_RGB], alpha: _Float) -> bytes: ...
def map_colors(values: _FloatArray, lut: _Bytes, vmin: _Float, vmax: _Float, norm: str) -> list[_RGBAOut]: ...

# ---------------------------------------------------------------- colour spaces

def srgb_to_oklab(rgb: _RGB) -> tuple[float, float, float]: ...
def oklab_to_srgb(lab: _Triple) -> _RGBOut: ...
def srgb_to_oklch(rgb: _RGB) -> tuple[float, float, float]: ...
def oklch_to_srgb(lch: _Triple) -> _RGBOut: ...
def srgb_to_lab(rgb: _RGB) -> tuple[float, float, float]: ...
def lab_to_srgb(lab: _Triple) -> _RGBOut: ...
def srgb_to_xyz(rgb: _RGB) -> tuple[float, float, float]: ...
def xyz_to_srgb(xyz: _Triple) -> _RGBOut: ...
def srgb_to_linear(rgb: _RGB) -> tuple[float, float, float]: ...
def linear_to_srgb(rgb: _Triple) -> _RGBOut: ...
def srgb_to_cam16ucs(rgb: _RGB) -> tuple[float, float, float]: ...
def cam16ucs_to_srgb(ucs: _Triple) -> _RGBOut: ...
def cam16ucs_distance(a: _RGB, b: _RGB) -> float: ...
def simulate_cvd(rgb: _RGB, kind: _CvdKind) -> _RGBOut: ...
def cvd_safety_ratio(table: Sequence[_RGB], kind: _CvdKind) -> float: ...
def perceptual_uniformity(table: Sequence[_RGB]) -> float: ...
