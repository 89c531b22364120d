#!/usr/bin/env python3
"""Generate the built-in colormap tables and categorical palettes.

Writes two files under src/color/:
  colormaps.bin        122 tables of 256 (r, g, b) bytes laid end to end (93,696 bytes)
  registry_data.cpp    the colormap records (name, offset, category) and the palettes

The published sources are PyPI packages (matplotlib, colorcet, cmocean, seaborn).
They are installed into a throwaway virtual environment under /tmp, never into the
project's own environment; the module itself never needs them.  Every map is sampled
at 256 evenly spaced points and each channel rounded to the nearest byte; colorcet
publishes its maps as 256 byte colours already, which are taken as they are.

Before anything is written the output is checked against known sample rows, the
palette colours, the name and table counts and the category lists; a mismatch stops
the run and leaves the committed files untouched.

Usage:  python3 tools/gen_colormaps.py [--check]
  --check   build and verify, compare with the committed files, write nothing
"""

import hashlib
import os
import subprocess
import sys
import venv
from pathlib import Path

VENV = Path("/tmp/quillmar-cmapgen-venv")
PINS = ["matplotlib==3.11.2", "colorcet==3.2.1", "cmocean==4.0.3", "seaborn==0.13.2", "numpy==2.4.6"]
ROOT = Path(__file__).resolve().parent.parent
OUT_DIR = ROOT / "src" / "color"

CATEGORIES = ["perceptually_uniform", "sequential", "diverging", "cyclic", "miscellaneous"]

# name -> (category, source, source name).  Sources: mpl, cet (colorcet byte lists),
# cmo (cmocean), alias (shares the table of the named map).
MAPS = {}


def _add(category, names, source, prefix=""):
    for n in names.split():
        MAPS[n] = (category, source, n[len(prefix):] if prefix else n)


_add("perceptually_uniform", "cividis inferno magma plasma viridis", "mpl")
_add("sequential", "Blues BuGn BuPu GnBu Greens Greys OrRd Oranges PuBu PuBuGn PuRd Purples "
     "RdPu Reds Wistia YlGn YlGnBu YlOrBr YlOrRd afmhot autumn binary bone cool copper "
     "gist_gray gist_heat gist_yarg gray hot pink spring summer winter", "mpl")
_add("sequential", "cet_bgy cet_bgyw cet_blues cet_bmw cet_bmy cet_dimgray cet_fire cet_gouldian "
     "cet_gray cet_kb cet_kbc cet_kbgyw cet_kg cet_kgy cet_kr", "cet", "cet_")
_add("sequential", "cmo_algae cmo_amp cmo_deep cmo_dense cmo_gray cmo_haline cmo_ice cmo_matter "
     "cmo_oxy cmo_rain cmo_solar cmo_speed cmo_tempo cmo_thermal cmo_turbid", "cmo", "cmo_")
_add("diverging", "BrBG PRGn PiYG PuOr RdBu RdGy RdYlBu RdYlGn Spectral berlin bwr coolwarm "
     "managua seismic vanimo", "mpl")
_add("diverging", "cet_bjy cet_bkr cet_bky cet_bwy cet_coolwarm cet_cwr cet_gwv", "cet", "cet_")
_add("diverging", "cmo_balance cmo_curl cmo_delta cmo_diff cmo_tarn", "cmo", "cmo_")
_add("cyclic", "hsv twilight twilight_shifted", "mpl")
_add("cyclic", "cet_colorwheel cet_isolum", "cet", "cet_")
_add("cyclic", "cmo_phase", "cmo", "cmo_")
_add("miscellaneous", "CMRmap brg cubehelix flag gist_earth gist_ncar gist_rainbow gist_stern "
     "gnuplot gnuplot2 jet nipy_spectral ocean prism rainbow terrain turbo", "mpl")
_add("miscellaneous", "cet_rainbow cet_rainbow4", "cet", "cet_")
_add("miscellaneous", "cmo_topo", "cmo", "cmo_")
# Aliases share one table with the map they name.
for alias, target in [("Grays", "Greys"), ("grays", "Greys"), ("gist_grey", "gist_gray"),
                      ("gist_yerg", "gist_yarg"), ("grey", "gray")]:
    MAPS[alias] = ("sequential", "alias", target)

# Rows every build must reproduce (entries 0, 127, 255).
SAMPLE_ROWS = {
    "viridis": [(68, 1, 84), (33, 144, 141), (253, 231, 37)],
    "magma": [(0, 0, 4), (181, 54, 122), (252, 253, 191)],
    "Blues": [(247, 251, 255), (108, 174, 214), (8, 48, 107)],
    "RdBu": [(103, 0, 31), (247, 246, 246), (5, 48, 97)],
    "gray": [(0, 0, 0), (127, 127, 127), (255, 255, 255)],
    "jet": [(0, 0, 128), (122, 255, 125), (128, 0, 0)],
    "twilight": [(226, 217, 226), (48, 20, 55), (226, 217, 226)],
    "cet_fire": [(0, 0, 0), (235, 19, 0), (255, 255, 255)],
    "cmo_phase": [(168, 120, 13), (128, 113, 241), (168, 120, 13)],
}

# Palettes in registry order: (name, source, source name, expected hex colours).  For
# the 256-colour Glasbey sets the expectation is their first six colours.
PALETTES = [
    ("Accent", "mpl", "Accent", "7fc97f beaed4 fdc086 ffff99 386cb0 f0027f bf5b17 666666"),
    ("Dark2", "mpl", "Dark2", "1b9e77 d95f02 7570b3 e7298a 66a61e e6ab02 a6761d 666666"),
    ("Paired", "mpl", "Paired", "a6cee3 1f78b4 b2df8a 33a02c fb9a99 e31a1c fdbf6f ff7f00 cab2d6 "
     "6a3d9a ffff99 b15928"),
    ("Pastel1", "mpl", "Pastel1", "fbb4ae b3cde3 ccebc5 decbe4 fed9a6 ffffcc e5d8bd fddaec f2f2f2"),
    ("Pastel2", "mpl", "Pastel2", "b3e2cd fdcdac cbd5e8 f4cae4 e6f5c9 fff2ae f1e2cc cccccc"),
    ("Set1", "mpl", "Set1", "e41a1c 377eb8 4daf4a 984ea3 ff7f00 ffff33 a65628 f781bf 999999"),
    ("Set2", "mpl", "Set2", "66c2a5 fc8d62 8da0cb e78ac3 a6d854 ffd92f e5c494 b3b3b3"),
    ("Set3", "mpl", "Set3", "8dd3c7 ffffb3 bebada fb8072 80b1d3 fdb462 b3de69 fccde5 d9d9d9 bc80bd "
     "ccebc5 ffed6f"),
    ("cet_glasbey", "cet", "glasbey", "d60000 8c3bff 018700 00acc6 97ff00 ff7ed1"),
    ("cet_glasbey_cool", "cet", "glasbey_cool", "0c69ff 08954d 00cae4 49ff90 005760 aca3ff"),
    ("cet_glasbey_dark", "cet", "glasbey_dark", "d60000 8c3bff 018700 00acc6 e6a500 ff7ed1"),
    ("cet_glasbey_hv", "cet", "glasbey_hv", "2fa1da fb4f2f e4ae38 6d904f 8a8a8a 16bdcf"),
    ("cet_glasbey_light", "cet", "glasbey_light", "d60000 018700 b500ff 05acc6 97ff00 ffa52f"),
    ("cet_glasbey_warm", "cet", "glasbey_warm", "d60000 ff62f7 ac9c00 740070 504900 ff9a89"),
    ("okabe_ito", "mpl", "okabe_ito", "000000 e69f00 56b4e9 009e73 f0e442 0072b2 d55e00 cc79a7"),
    ("sns_bright", "sns", "bright", "023eff ff7c00 1ac938 e8000b 8b2be2 9f4800 f14cc1 a3a3a3 ffc400 "
     "00d7ff"),
    ("sns_colorblind", "sns", "colorblind", "0173b2 de8f05 029e73 d55e00 cc78bc ca9161 fbafe4 949494 "
     "ece133 56b4e9"),
    ("sns_dark", "sns", "dark", "001c7f b1400d 12711c 8c0800 591e71 592f0d a23582 3c3c3c b8850a 006374"),
    ("sns_deep", "sns", "deep", "4c72b0 dd8452 55a868 c44e52 8172b3 937860 da8bc3 8c8c8c ccb974 64b5cd"),
    ("sns_muted", "sns", "muted", "4878d0 ee854a 6acc64 d65f5f 956cb4 8c613c dc7ec0 797979 d5bb67 "
     "82c6e2"),
    ("sns_pastel", "sns", "pastel", "a1c9f4 ffb482 8de5a1 ff9f9b d0bbff debb9b fab0e4 cfcfcf fffea3 "
     "b9f2f0"),
    ("tab10", "mpl", "tab10", "1f77b4 ff7f0e 2ca02c d62728 9467bd 8c564b e377c2 7f7f7f bcbd22 17becf"),
    ("tab20", "mpl", "tab20", "1f77b4 aec7e8 ff7f0e ffbb78 2ca02c 98df8a d62728 ff9896 9467bd c5b0d5 "
     "8c564b c49c94 e377c2 f7b6d2 7f7f7f c7c7c7 bcbd22 dbdb8d 17becf 9edae5"),
    ("tab20b", "mpl", "tab20b", "393b79 5254a3 6b6ecf 9c9ede 637939 8ca252 b5cf6b cedb9c 8c6d31 "
     "bd9e39 e7ba52 e7cb94 843c39 ad494a d6616b e7969c 7b4173 a55194 ce6dbd de9ed6"),
    ("tab20c", "mpl", "tab20c", "3182bd 6baed6 9ecae1 c6dbef e6550d fd8d3c fdae6b fdd0a2 31a354 "
     "74c476 a1d99b c7e9c0 756bb1 9e9ac8 bcbddc dadaeb 636363 969696 bdbdbd d9d9d9"),
]


def ensure_venv():
    """Re-run this script inside the generator's own environment."""
    if Path(sys.prefix).resolve() == VENV.resolve():
        return
    py = VENV / "bin" / "python"
    if not py.exists():
        venv.EnvBuilder(with_pip=True, clear=True).create(VENV)
    subprocess.run([str(py), "-m", "pip", "install", "-q", *PINS], check=True)
    os.execv(str(py), [str(py), str(Path(__file__).resolve()), *sys.argv[1:]])


def to_bytes(rgb_floats):
    """Round float channels in [0, 1] to the nearest byte (half away from zero)."""
    import numpy as np
    a = np.asarray(rgb_floats, dtype=np.float64)[:, :3]
    return np.floor(np.clip(a, 0.0, 1.0) * 255.0 + 0.5).astype(np.uint8)


def hex_bytes(hexes):
    import numpy as np
    return np.array([[int(h.lstrip("#")[i:i + 2], 16) for i in (0, 2, 4)] for h in hexes],
                    dtype=np.uint8)


def sample_table(source, src_name):
    import numpy as np
    x = np.linspace(0.0, 1.0, 256)
    if source == "mpl":
        import matplotlib
        return to_bytes(matplotlib.colormaps[src_name](x))
    if source == "cmo":
        import cmocean
        return to_bytes(getattr(cmocean.cm, src_name)(x))
    if source == "cet":
        import colorcet
        pal = colorcet.palette[src_name]
        if len(pal) != 256:
            raise SystemExit(f"colorcet {src_name}: {len(pal)} colours, expected 256")
        return hex_bytes(pal)
    raise ValueError(source)


def palette_colors(source, src_name):
    if source == "mpl":
        import matplotlib
        return to_bytes(matplotlib.colormaps[src_name].colors)
    if source == "cet":
        import colorcet
        return hex_bytes(colorcet.palette[src_name])
    if source == "sns":
        from seaborn.palettes import SEABORN_PALETTES
        return hex_bytes(SEABORN_PALETTES[src_name])
    raise ValueError(source)


def build():
    import numpy as np
    names = sorted(MAPS, key=lambda s: s.encode())  # byte order: upper case first
    tables, offsets, table_of = [], {}, {}
    for n in names:
        category, source, src = MAPS[n]
        if source == "alias":
            continue
        t = sample_table(source, src)
        if t.shape != (256, 3):
            raise SystemExit(f"{n}: table shape {t.shape}")
        table_of[n] = len(tables)
        tables.append(t)
    for n in names:
        category, source, src = MAPS[n]
        offsets[n] = 768 * table_of[src if source == "alias" else n]
    palettes = [(name, palette_colors(source, src)) for name, source, src, _ in PALETTES]
    return names, np.concatenate(tables).tobytes(), offsets, palettes


def verify(names, blob, offsets, palettes):
    problems = []
    if len(names) != 127:
        problems.append(f"{len(names)} colormap names, expected 127")
    if len(blob) != 122 * 768:
        problems.append(f"data block of {len(blob)} bytes, expected {122 * 768}")
    want_counts = {"perceptually_uniform": 5, "sequential": 69, "diverging": 27, "cyclic": 6,
                   "miscellaneous": 20}
    for cat, k in want_counts.items():
        got = sum(1 for n in names if MAPS[n][0] == cat)
        if got != k:
            problems.append(f"category {cat}: {got} names, expected {k}")
    for name, rows in SAMPLE_ROWS.items():
        off = offsets[name]
        for entry, want in zip((0, 127, 255), rows):
            got = tuple(blob[off + 3 * entry: off + 3 * entry + 3])
            if got != want:
                problems.append(f"{name}[{entry}] = {got}, expected {want}")
    # Distinct names other than the aliases must not share data by accident; these
    # pairs are published with equal data and still registered as separate tables.
    same_data = [["binary", "gist_yarg"], ["gist_gray", "gray"]]
    seen = {}
    for n in names:
        if MAPS[n][1] != "alias":
            seen.setdefault(blob[offsets[n]: offsets[n] + 768], []).append(n)
    dups = [v for v in seen.values() if len(v) > 1 and v not in same_data]
    if dups:
        problems.append(f"identical tables under distinct names: {dups}")
    if len(palettes) != 25:
        problems.append(f"{len(palettes)} palettes, expected 25")
    for (name, colors), (_, _, _, expect) in zip(palettes, PALETTES):
        got = ["%02x%02x%02x" % tuple(int(v) for v in c) for c in colors]
        exp = expect.split()
        if name.startswith("cet_glasbey"):
            if len(got) != 256 or got[:6] != exp:
                problems.append(f"palette {name}: {len(got)} colours starting {got[:6]}")
        elif got != exp:
            problems.append(f"palette {name}: {got}, expected {exp}")
    return problems


def registry_source(names, offsets, palettes, blob):
    lines = [
        "// Generated by tools/gen_colormaps.py; do not edit.",
        f"// Colormap data: colormaps.bin, {len(blob)} bytes, sha256 {hashlib.sha256(blob).hexdigest()}",
        '#include "color/registry.hpp"',
        "",
        "namespace quillmar::color {",
        "",
        f"const ColormapRecord COLORMAP_RECORDS[{len(names)}] = {{",
    ]
    for n in names:
        lines.append(f'    {{"{n}", {offsets[n]}, Category::{MAPS[n][0]}}},')
    lines += ["};", ""]
    for i, (name, colors) in enumerate(palettes):
        vals = ["0x%02x%02x%02x" % (int(c[2]), int(c[1]), int(c[0])) for c in colors]
        lines.append(f"static const uint32_t PALETTE_{i}[{len(vals)}] = {{")
        for k in range(0, len(vals), 8):
            lines.append("    " + ", ".join(vals[k:k + 8]) + ",")
        lines.append("};")
    lines += ["", f"const PaletteRecord PALETTE_RECORDS[{len(palettes)}] = {{"]
    for i, (name, colors) in enumerate(palettes):
        lines.append(f'    {{"{name}", {len(colors)}, PALETTE_{i}}},')
    lines += ["};", "", "}  // namespace quillmar::color", ""]
    return "\n".join(lines)


def main():
    ensure_venv()
    check_only = "--check" in sys.argv[1:]
    names, blob, offsets, palettes = build()
    problems = verify(names, blob, offsets, palettes)
    if problems:
        print("refusing to write: the generated data disagree with the expected values", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        raise SystemExit(1)
    src = registry_source(names, offsets, palettes, blob)
    bin_path, cpp_path = OUT_DIR / "colormaps.bin", OUT_DIR / "registry_data.cpp"
    if check_only:
        same = (bin_path.exists() and bin_path.read_bytes() == blob and cpp_path.exists()
                and cpp_path.read_text() == src)
        print("committed files are up to date" if same else "committed files differ from a fresh run")
        raise SystemExit(0 if same else 1)
    bin_path.write_bytes(blob)
    cpp_path.write_text(src)
    print(f"wrote {bin_path} ({len(blob)} bytes) and {cpp_path}")


if __name__ == "__main__":
    main()
