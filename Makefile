# Developer entry points. `make test` sets everything up on a fresh machine.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(VENV)/bin/pip

.PHONY: venv build test demo clean format

venv: $(VENV)/.deps-stamp

$(VENV)/.deps-stamp: pyproject.toml Makefile
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet "scikit-build-core>=0.10" "nanobind>=2.0" "numpy>=1.24" "tqdm>=4.60" "pytest>=7" "hypothesis>=6" "matplotlib>=3.7" "dask[distributed]>=2024.1"
	touch $@

# Non-editable install into the venv; CMake's build tree under build/ makes rebuilds incremental.
build: venv
	$(PIP) install --quiet --no-build-isolation --no-deps .

test: build
	$(PY) -m pytest -q

# The main job on the built-in example: a partially shaded 60-cell module.
demo: build
	$(VENV)/bin/orrelum demo --out-dir demo-output

clean:
	rm -rf build $(VENV)

format:
	clang-format -i src/curvecore/*.h src/curvecore/*.cpp src/curvecore_wrapper/*.cpp src/curvetasks/*.cpp
