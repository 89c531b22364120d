# Each target does its own set-up first (Debian packages, .venv, build).
PY := .venv/bin/python

.PHONY: setup demo test bench clean

setup:
	scripts/setup

demo: setup
	$(PY) examples/gallery.py out/gallery

test: setup
	$(PY) -m pytest -q tests

bench:
	scripts/setup --bench
	$(PY) -m bench.run

clean:
	rm -rf build out

# The fuzzers under ASan+UBSan (build/asan), FUZZ_MINUTES each; `make test` runs them for 20 s each.
FUZZ_MINUTES ?= 10
.PHONY: fuzz
fuzz: setup
	fuzz/run.sh $(FUZZ_MINUTES)
test: FUZZ_MINUTES = 0.33
test: fuzz
