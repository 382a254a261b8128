# Developer entry points. `make test` sets everything up on a fresh machine.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(VENV)/bin/pip

.PHONY: venv build test demo clean format sanitize fuzz leaks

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

# The whole test suite against both modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in a venv and build tree of their own under build/
# (tools/sanitized.sh preloads the runtimes and sets the sanitizer options).
ASAN_VENV ?= build/venv-asan
sanitize:
	$(MAKE) venv VENV=$(ASAN_VENV)
	CXX=g++ $(ASAN_VENV)/bin/pip install --quiet --no-build-isolation --no-deps \
		-Cbuild-dir=build/asan -Ccmake.define.ORRELUM_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo .
	tools/sanitized.sh $(ASAN_VENV)/bin/python -m pytest -q -p no:cacheprovider

# Long fuzz campaign over random hierarchies (FUZZ_ARGS, e.g. "--count 20000 --start 0").
FUZZ_ARGS ?= --count 5000
fuzz: build
	$(PY) tools/fuzz_campaign.py $(FUZZ_ARGS)

# Ten thousand IV and operating-point passes over a module: memory and object figures.
leaks: build
	$(PY) tools/leak_soak.py
