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
