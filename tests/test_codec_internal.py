"""Runs the codec's internal checks (tests/cpp/test_codec.cpp): PNG stream pieces
from the fast compressor, alone and chained, inflate with zlib to their input;
non-final pieces end like a sync flush; damaged streams are refused or stay valid."""

import subprocess


def test_codec_internal_checks(cpp_program):
    exe = cpp_program("tests/cpp/test_codec_cpp")
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "all codec checks passed" in run.stdout
