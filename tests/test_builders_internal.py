"""Runs the scene builders' internal checks (tests/cpp/test_builders.cpp): a long
simplified line worked on in two halves gives exactly the one-pass path."""

import subprocess


def test_build_internal_checks(cpp_program):
    exe = cpp_program("tests/cpp/test_builders_cpp")
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "all build checks passed" in run.stdout
