# Each target does its own set-up first (Debian packages, .venv, build).
PY := .venv/bin/python

.PHONY: setup demo test bench wheel clean

setup:
	scripts/setup

demo: setup
	$(PY) examples/gallery.py out/gallery

# The whole suite: the C++ check programs and the wheel test must run, never be skipped.
test: setup
	QM_BUILD_TESTS=ON QM_REQUIRE_CPP_TESTS=1 QM_REQUIRE_WHEEL_TEST=1 $(PY) -m pytest -q tests

bench:
	scripts/setup --bench
	$(PY) -m bench.run

# Repaired manylinux wheels for CPython 3.11, 3.12 and 3.13 in dist/.
wheel: setup
	scripts/wheel

clean:
	rm -rf build out dist

# The fuzzers under ASan+UBSan (build/asan), FUZZ_MINUTES each; `make test` runs them for 20 s each.
FUZZ_MINUTES ?= 10
.PHONY: fuzz
fuzz: setup
	fuzz/run.sh $(FUZZ_MINUTES)
test: FUZZ_MINUTES = 0.33
test: fuzz
