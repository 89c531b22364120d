"""Runs the SVG writer's internal checks (tests/cpp/test_svg.cpp): scenes with
element kinds and fill rules the Python builders never produce."""

import subprocess
from pathlib import Path

import pytest

import _quillmar_core as core


def test_svg_internal_checks():
    exe = Path(core.__file__).resolve().parent / "tests" / "cpp" / "test_svg_cpp"
    if not exe.exists():
        pytest.skip("internal checks are built only in a development build tree")
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "all svg checks passed" in run.stdout
