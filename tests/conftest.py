"""Shared test fixtures."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import _quillmar_core as core

ROOT = Path(__file__).resolve().parent.parent

# The client packages of this checkout come before any copy installed from
# another (they are pure Python over the module's public API).
if (ROOT / "python").is_dir():
    sys.path.insert(0, str(ROOT / "python"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "wheel: builds, repairs and installs a wheel (QM_SKIP_WHEEL_TEST=1 skips it in quick runs)")


@pytest.fixture
def cpp_program():
    """Finds a C++ check program (or another build output) of the build tree that produced the imported module:
    beside the module in a development build, else in the package build folder of the running interpreter.

    The check programs are built only with QM_BUILD_TESTS=ON; a quick run without them skips, but with
    QM_REQUIRE_CPP_TESTS=1 (set by `make test`) a missing program fails the test."""

    def find(relative):
        here = Path(core.__file__).resolve().parent
        tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
        candidates = [here / relative] + sorted(ROOT.glob(f"build/{tag}-*/{relative}"))
        exe = next((c for c in candidates if c.exists()), None)
        if exe is None:
            message = f"no build tree holds {relative} (build with QM_BUILD_TESTS=ON)"
            if os.environ.get("QM_REQUIRE_CPP_TESTS") == "1":
                pytest.fail(message)
            pytest.skip(message)
        return exe

    return find


@pytest.fixture(scope="module")
def keep_core_fonts():
    """For client test modules: the matplotlib backend makes the core's body font follow matplotlib's
    font.sans-serif, and the other test files expect the module's own default back."""
    before = core.get_sans_serif()
    yield
    core.set_sans_serif(before)


@pytest.fixture
def cpp_check(cpp_program):
    """Runs a C++ check program that ends its report with "N failures" (and exits non-zero when N > 0),
    and asserts it found none."""

    def run(relative, timeout=300):
        exe = cpp_program(relative)
        done = subprocess.run([str(exe)], capture_output=True, text=True, timeout=timeout)
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.strip().endswith("0 failures"), done.stdout

    return run
