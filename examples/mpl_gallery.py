"""Matplotlib gallery: each typical figure saved by Agg (left) and through the
core by quillmar_mpl (right), side by side, in out/gallery/mpl/."""
import io
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent


def figures(core, outdir):
    try:
        import matplotlib  # noqa: F401
        from PIL import Image
    except ImportError:
        print("matplotlib or Pillow not installed: no matplotlib gallery")
        return []
    try:
        import quillmar_mpl  # noqa: F401
    except ImportError:  # a source checkout
        sys.path.insert(0, str(ROOT / "python"))
    from quillmar_mpl.figures import FIGURES

    outdir = pathlib.Path(outdir) / "mpl"
    outdir.mkdir(parents=True, exist_ok=True)
    written = []
    for name, build in FIGURES.items():
        pair = []
        for backend in ("agg", "module://quillmar_mpl"):
            buf = io.BytesIO()
            build(np.random.default_rng(0)).savefig(buf, format="png", backend=backend)
            pair.append(Image.open(buf).convert("RGBA"))
        left, right = pair
        sheet = Image.new("RGBA", (left.width + right.width, max(left.height, right.height)), "white")
        sheet.paste(left, (0, 0))
        sheet.paste(right, (left.width, 0))
        path = outdir / f"{name}.png"
        sheet.save(path)
        written.append(path)
    return written


if __name__ == "__main__":
    import _quillmar_core

    for p in figures(_quillmar_core, sys.argv[1] if len(sys.argv) > 1 else "out/gallery"):
        print(f"wrote {p}")
