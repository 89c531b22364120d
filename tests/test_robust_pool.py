"""The worker pool's own checks (nested loops, failures, cancellation, fork,
stack measure) and a short run of the fuzzers against the imported module.
The sanitizer runs of the fuzzers are `make fuzz` (docs/robustness.md)."""
import os
import subprocess
import sys

import pytest

import _quillmar_core as core

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE_DIR = os.path.dirname(os.path.abspath(core.__file__))


def test_pool_checks(cpp_program):
    r = subprocess.run([str(cpp_program("tests/cpp/test_parallel_cpp"))], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("fuzzer,seed", [("api_fuzz.py", 11), ("api_fuzz.py", 12), ("scene_fuzz.py", 21)])
def test_fuzzers_briefly(fuzzer, seed):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([MODULE_DIR] + [p for p in [env.get("PYTHONPATH")] if p])
    r = subprocess.run([sys.executable, os.path.join(ROOT, "fuzz", fuzzer), "4", str(seed)], env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-3000:]
    assert " calls " in r.stdout or " programs " in r.stdout


def test_math_fuzz_driver_briefly(cpp_program):
    r = subprocess.run([str(cpp_program("fuzz/fuzz_math")), "4", "31"], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith("fuzz_math: ")
