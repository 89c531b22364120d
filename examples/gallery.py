"""Renders the example gallery into a folder (default out/gallery).

Every examples/gallery_*.py defines figures(core, outdir) and returns the paths it wrote.
"""
import importlib.util
import pathlib
import sys

import _quillmar_core as core

HERE = pathlib.Path(__file__).resolve().parent


def main(argv):
    outdir = pathlib.Path(argv[0] if argv else "out/gallery")
    outdir.mkdir(parents=True, exist_ok=True)
    written = []
    for path in sorted(HERE.glob("gallery_*.py")) + [HERE / "mpl_gallery.py"]:
        spec = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        paths = mod.figures(core, outdir)
        for p in paths:
            print(f"wrote {p}")
        written += paths
    print(f"{len(written)} files in {outdir}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
