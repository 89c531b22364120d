"""Runs the SVG writer's internal checks (tests/cpp/test_svg.cpp): scenes with
element kinds and fill rules the Python builders never produce."""

import subprocess


def test_svg_internal_checks(cpp_program):
    exe = cpp_program("tests/cpp/test_svg_cpp")
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "all svg checks passed" in run.stdout
