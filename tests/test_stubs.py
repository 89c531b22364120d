"""The type stubs (python/_quillmar_core.pyi) against the built module: stubtest
finds no drift, and a type checker reading them accepts correct use and flags
common mistakes."""
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import _quillmar_core as q

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUBS = ROOT / "python"

# Names stubtest cannot check, each with its reason. Keep empty unless needed.
ALLOWLIST: dict[str, str] = {}


def run_mypy_tool(args, tmp_path, **kw):
    env = dict(os.environ)
    env["MYPYPATH"] = str(STUBS)
    # the module stubtest imports is the one this test run imports
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(q.__file__).parent), env.get("PYTHONPATH", "")])
    return subprocess.run(
        [sys.executable, "-m", *args],
        capture_output=True, text=True, timeout=300, env=env, cwd=tmp_path, **kw,
    )


def test_stubtest_finds_no_drift(tmp_path):
    args = ["mypy.stubtest", "_quillmar_core"]
    if ALLOWLIST:
        allow = tmp_path / "allowlist.txt"
        allow.write_text("".join(f"{name}  # {why}\n" for name, why in ALLOWLIST.items()))
        args += ["--allowlist", str(allow)]
    r = run_mypy_tool(args, tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


def test_stubs_list_every_public_name():
    text = (STUBS / "_quillmar_core.pyi").read_text()
    declared = set(re.findall(r"^(?:def|class) (\w+)", text, re.M))
    assert set(q.__all__) <= declared
    assert (STUBS / "py.typed").exists()


GOOD = """
    import array
    import numpy as np
    import _quillmar_core as q

    s = q.Scene(200, 100.5)
    xs = np.linspace(0.0, 1.0, 50)
    s.begin_group(1, 0, 0, 1, 10, 10, clip=(0, 0, 50, 50))
    s.add_line_xform(xs, [0.5] * 50, 100, 0, -80, 90, (0, 0, 255, 255), dash=[2, 1])
    s.add_markers_xform(array.array("d", [1.0]), range(1), 1, 0, 1, 0, "o", 5.0, (1, 2, 3, 4))
    s.add_image(bytes(16), 2, 2, 0, 0, 10, 10)
    s.add_colormapped_image(xs, 10, 5, 0, 1, q.colormap_rgba_lut(q.colormap_table("viridis") or [], 1.0),
                            True, 0, 0, 10, 5)
    s.end_group()
    s.add_text(5, 20, "label", 10, color=None)
    pixels = np.asarray(s.to_rgba(dpi=72.0))
    png: bytes = s.to_png()
    svg: str = s.to_svg()
    width: float = s.width
    ticks: list[tuple[float, str]] = q.nice_ticks(0, 1)
    r = q.data_range(xs)
    if r is not None:
        lo, hi = r
    layout = q.solve_layout(400, 300, 1, 2, [(10.0,) * 9] * 2)
    plot_w: float = layout.axes[0].plot.w
    seen = q.simulate_cvd((10, 200, 30), "deuteranopia")
"""

BAD = {
    "fill_color=(255, 0, 0)": "s.add_path([(0, 0)], fill_color=(255, 0, 0))",
    "width assigned": "s.width = 10",
    "unknown CVD kind": 'q.simulate_cvd((1, 2, 3), "protan")',
    "table may be None": 'q.colormap_rgba_lut(q.colormap_table("nope"), 1.0)',
    "dpi as str": 's.to_png(dpi="200")',
    "misspelt keyword": "s.to_pdf(taged=True)",
    "result is bytes, not str": "text: str = s.to_pdf()",
}


def test_type_checker_accepts_correct_use_and_flags_mistakes(tmp_path):
    lines = ["import _quillmar_core as q", "s = q.Scene(10, 10)"]
    first = len(lines) + 1
    lines += list(BAD.values())
    (tmp_path / "bad.py").write_text("\n".join(lines) + "\n")
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    r = run_mypy_tool(["mypy", "--strict", "--no-error-summary", "--cache-dir", "cache", "good.py"], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    r = run_mypy_tool(["mypy", "--no-error-summary", "--cache-dir", "cache", "bad.py"], tmp_path)
    flagged = {int(m) for m in re.findall(r"^bad\.py:(\d+): error", r.stdout, re.M)}
    missed = [what for i, what in enumerate(BAD, start=first) if i not in flagged]
    assert not missed, r.stdout
