"""Shared test fixtures."""
from pathlib import Path

import pytest

import _quillmar_core as core

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def cpp_program():
    """Finds a C++ check program (or another build output) of the build tree that produced the imported module:
    beside the module in a development build, else in the package build folder."""

    def find(relative):
        here = Path(core.__file__).resolve().parent
        candidates = [here / relative] + sorted(ROOT.glob(f"build/cp*/{relative}"))
        exe = next((c for c in candidates if c.exists()), None)
        if exe is None:
            pytest.skip(f"no build tree holds {relative}")
        return exe

    return find
