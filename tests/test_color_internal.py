"""Runs the colour library's internal checks (tests/cpp/test_color.cpp): the derived
CAM16 viewing values and the integrity of the embedded colormap data."""

import subprocess
from pathlib import Path

import pytest

import _quillmar_core as core

ROOT = Path(__file__).resolve().parent.parent


def helper(relative):
    """A helper program of the build tree that produced the imported module: beside the
    module in a development build, else in the package build folder (build/<wheel tag>)."""
    here = Path(core.__file__).resolve().parent
    candidates = [here / relative] + sorted(ROOT.glob(f"build/cp*/{relative}"))
    return next((c for c in candidates if c.exists()), None)


def test_color_internal_checks():
    exe = helper("tests/cpp/test_color_cpp")
    if exe is None:
        pytest.skip("no build tree with the internal checks")
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "all colour checks passed" in run.stdout
