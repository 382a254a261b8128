# Developer entry points. `make test` sets everything up on a fresh machine.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(VENV)/bin/pip

.PHONY: venv build test test-kernel demo clean format

venv: $(VENV)/.deps-stamp

$(VENV)/.deps-stamp: pyproject.toml Makefile
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet "scikit-build-core>=0.10" "nanobind>=2.0" "numpy>=1.24" "tqdm>=4.60" "pytest>=7" "hypothesis>=6"
	touch $@

# Non-editable install into the venv; CMake's build tree under build/ makes rebuilds incremental.
build: venv
	$(PIP) install --quiet --no-build-isolation --no-deps .

test: build
	$(PY) -m pytest -q

clean:
	rm -rf build $(VENV)

format:
	clang-format -i src/curvecore/*.h src/curvecore/*.cpp src/curvecore_wrapper/*.cpp src/curvetasks/*.cpp
