"""Runs the marker blit's internal checks (tests/cpp/test_stamp_blit.cpp): its
vector bodies against the plain per-pixel blit, byte for byte, on random tiles,
targets, masks, tints and clipping; once optimised as the module is, once under
the address sanitiser, which sees a vector group load or store outside the tile,
mask or target."""

import subprocess

import pytest


@pytest.mark.parametrize("variant", ["opt", "asan"])
def test_stamp_blit_internal_checks(cpp_program, variant):
    exe = cpp_program(f"tests/cpp/test_stamp_blit_{variant}")
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "all stamp blit checks passed" in run.stdout
