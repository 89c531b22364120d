"""Runs the colour library's internal checks (tests/cpp/test_color.cpp): the derived
CAM16 viewing values and the integrity of the embedded colormap data."""

import subprocess


def test_color_internal_checks(cpp_program):
    exe = cpp_program("tests/cpp/test_color_cpp")
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "all colour checks passed" in run.stdout
