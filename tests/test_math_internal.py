"""Runs the math engine's internal checks (tests/cpp/test_math.cpp): a primary math
face without a MATH table, a MathConstants record cut short, and glyph 0 for a
character no face has."""

import subprocess


def test_math_internal_checks(cpp_program):
    exe = cpp_program("tests/cpp/test_math_cpp")
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "all math checks passed" in run.stdout
