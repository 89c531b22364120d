"""A matplotlib backend drawing through quillmar's native core.

Select it with ``matplotlib.use("module://quillmar_mpl")`` or per call with
``savefig(..., backend="module://quillmar_mpl")``; figures saved to .png, .svg
and .pdf are then built as one ``_quillmar_core.Scene`` and exported by it.
"""

from ._backend import (
    FigureCanvasQuillmar,
    FigureManagerQuillmar,
    RendererQuillmar,
    follow_rc_fonts,
    font_selector,
)

FigureCanvas = FigureCanvasQuillmar
FigureManager = FigureManagerQuillmar

__all__ = ["FigureCanvas", "FigureManager", "FigureCanvasQuillmar", "RendererQuillmar", "font_selector",
           "follow_rc_fonts"]
