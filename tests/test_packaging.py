"""The repository stands alone and an install builds the module only."""

import os
import re
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(sys.executable).parent


def _tracked_files():
    if (ROOT / ".git").exists() and shutil.which("git"):
        run = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], capture_output=True, timeout=60)
        if run.returncode == 0:
            return [ROOT / n for n in run.stdout.decode().split("\0") if n]
    skip = {".git", ".venv", "build", "out", "dist", "__pycache__", ".pytest_cache", ".hypothesis"}
    return [p for p in ROOT.rglob("*") if p.is_file() and not skip & set(p.relative_to(ROOT).parts)]


def test_nothing_reads_outside_the_repository():
    # The faces, tools and data the build and the tests read are all in the repository; the
    # folder that once sat beside it is named nowhere (prose in .md files aside).
    beside = "/".join(["..", "shared"])
    offenders = []
    for path in _tracked_files():
        if path.suffix == ".md" or not path.is_file():
            continue
        data = path.read_bytes()
        if b"\0" in data[:4096]:
            continue  # fonts, colour tables
        if beside.encode() in data:
            offenders.append(str(path.relative_to(ROOT)))
    assert offenders == []


def test_licence_files_are_declared_for_the_wheel():
    config = tomllib.loads((ROOT / "pyproject.toml").read_text())
    patterns = config["tool"]["scikit-build"]["wheel"]["license-files"]
    for name in ("LICENSE", "THIRD_PARTY.md", "fonts/OFL-STIXTwo.txt", "fonts/OFL-FiraMath.txt"):
        assert (ROOT / name).is_file(), name
        assert any(Path(name).match(p) for p in patterns), (name, patterns)
    assert "BSD 3-Clause" in (ROOT / "LICENSE").read_text()


def _programs_linked(build, check_programs):
    run = subprocess.run(
        ["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", f"-DPython_EXECUTABLE={sys.executable}",
         f"-DQM_BUILD_TESTS={check_programs}"],
        capture_output=True, text=True, timeout=600,
        env=dict(os.environ, PATH=f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}"))
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    commands = subprocess.run(["ninja", "-C", build, "-t", "commands", "all"], capture_output=True, text=True,
                              timeout=120, env=dict(os.environ, PATH=f"{BIN}{os.pathsep}{os.environ['PATH']}"))
    assert commands.returncode == 0, commands.stderr
    outputs = re.findall(r" -o (\S+)", commands.stdout)
    return {o for o in outputs if not o.endswith((".o", ".a"))}


def test_install_builds_the_module_alone_and_make_test_builds_the_checks(tmp_path):
    if not (shutil.which("cmake", path=f"{BIN}{os.pathsep}{os.environ['PATH']}")
            and shutil.which("ninja", path=f"{BIN}{os.pathsep}{os.environ['PATH']}")):
        if os.environ.get("QM_REQUIRE_CPP_TESTS") == "1":
            pytest.fail("cmake and ninja are needed")
        pytest.skip("cmake and ninja are needed")
    define = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]["cmake"]["define"]
    install_default = define["QM_BUILD_TESTS"]["default"]
    assert install_default == "OFF"

    module = f"_quillmar_core.cpython-{sys.version_info.major}{sys.version_info.minor}-x86_64-linux-gnu.so"
    build = tmp_path / "b"
    # The symbol-subset cutter runs during the build; nothing else but the module is linked.
    assert _programs_linked(build, install_default) == {module, "src/fonts/qm_subset_symbols"}

    with_checks = _programs_linked(build, "ON")
    # Every program a test looks for is one that QM_BUILD_TESTS builds.
    # Every program a test looks for is one that QM_BUILD_TESTS builds (an f-string's field
    # stands for any name part).
    wanted = [rel for test in (ROOT / "tests").glob("test_*.py")
              for rel in re.findall(r'cpp_program\(f?"(tests/cpp/[^"]+)"\)', test.read_text())]
    assert wanted
    patterns = {rel: re.compile(re.sub(r"\\\{\w+\\\}", r"\\w+", re.escape(rel))) for rel in wanted}
    assert [rel for rel, pat in patterns.items() if not any(pat.fullmatch(o) for o in with_checks)] == []
    assert "tests/cpp/test_stamp_blit_asan" in with_checks
