# Developer entry points. `make test` sets everything up on a fresh machine.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(VENV)/bin/pip

.PHONY: venv build test docs demo clean format lint sanitize fuzz leaks bench bench-lean bench-host baseline

venv: $(VENV)/.deps-stamp

$(VENV)/.deps-stamp: pyproject.toml Makefile
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet "scikit-build-core>=0.10" "nanobind>=2.0" "numpy>=1.24" "tqdm>=4.60" "cloudpickle>=2.2" "pytest>=7" "hypothesis>=6" "matplotlib>=3.7" "ipykernel>=6" "nbclient>=0.7" "dask[distributed]>=2024.1" "pvlib>=0.10" "pandas>=2.0"
	touch $@

# Non-editable install into the venv; CMake's build tree under build/ makes rebuilds incremental.
build: venv
	$(PIP) install --quiet --no-build-isolation --no-deps .

test: build
	$(PY) -m pytest -q

# The documentation site (Sphinx, the pinned `docs` extra) into build/docs/, from the installed
# package's docstrings; every warning (-n: every unresolved reference too) fails the build.
# -E rereads every page, so that a second run cannot pass by skipping the pages that warned.
DOCS_OUT ?= build/docs
$(VENV)/.docs-stamp: $(VENV)/.deps-stamp pyproject.toml
	$(PY) -c "import tomllib; print(*tomllib.load(open('pyproject.toml', 'rb'))['project']['optional-dependencies']['docs'], sep='\n')" > $(VENV)/docs-requirements.txt
	$(PIP) install --quiet -r $(VENV)/docs-requirements.txt
	touch $@

docs: build $(VENV)/.docs-stamp
	$(PY) -m sphinx -b html -E -W --keep-going -n -q -d build/docs-doctrees docs $(DOCS_OUT)
	@echo "documentation: $(DOCS_OUT)/index.html"

# The main job on the built-in example: a partially shaded 60-cell module.
demo: build
	$(VENV)/bin/orrelum demo --out-dir demo-output

# Benchmarks against the peers (ngspice, PVMismatch) and the scaling study:
# writes benchmarks/RESULTS.md. The peers live in their own venv, never in .venv.
BENCH_VENV ?= .venv-bench
BENCH_PY := $(BENCH_VENV)/bin/python
BENCH_ARGS ?=
BENCH_SCALING_ARGS ?=
BENCH_PLANT_ARGS ?=
BENCH_UNIFORM_ARGS ?=
BENCH_MILLION_ARGS ?=

$(BENCH_VENV)/.deps-stamp: pyproject.toml Makefile
	$(PYTHON) -m venv $(BENCH_VENV)
	$(BENCH_VENV)/bin/pip install --quiet --upgrade pip
	$(BENCH_VENV)/bin/pip install --quiet "numpy==$$($(PY) -c 'import numpy; print(numpy.__version__)')" "tqdm>=4.60" "pvmismatch==4.1" "scipy>=1.10"
	touch $@

bench: build $(BENCH_VENV)/.deps-stamp
	@command -v ngspice >/dev/null || { if [ "$$(id -u)" = 0 ]; then apt-get update -qq && apt-get install -y -qq ngspice; \
	  else echo "ngspice is missing: sudo apt-get install ngspice"; exit 1; fi; }
	rm -rf build/bench-wheel
	$(PIP) wheel --quiet --no-build-isolation --no-deps . -w build/bench-wheel
	$(BENCH_VENV)/bin/pip install --quiet --force-reinstall --no-deps build/bench-wheel/*.whl
	$(BENCH_PY) benchmarks/peers.py --out build/peers.md $(BENCH_ARGS)
	$(BENCH_PY) benchmarks/scaling.py --out build/scaling.md $(BENCH_SCALING_ARGS)
	$(BENCH_PY) benchmarks/memory_per_cell.py --out build/memory.md
	$(BENCH_PY) benchmarks/plant_scaling.py --out build/plant_scaling.md $(BENCH_PLANT_ARGS)
	$(BENCH_PY) benchmarks/plant_scaling.py --threads 9600 --out build/plant_threads.md
	$(BENCH_PY) benchmarks/uniform_plant.py --out build/uniform_plant.md $(BENCH_UNIFORM_ARGS)
	$(BENCH_PY) benchmarks/uniform_system.py --out build/uniform_system.md
	$(BENCH_PY) benchmarks/million_cells.py --out build/million_cells.md $(BENCH_MILLION_ARGS)
	cat benchmarks/RESULTS-intro.md build/peers.md build/scaling.md build/memory.md \
		build/plant_scaling.md build/plant_threads.md build/uniform_plant.md \
		build/uniform_system.md build/million_cells.md > benchmarks/RESULTS.md
	@echo "written benchmarks/RESULTS.md"

# The lean-path comparison: today's build against a baseline build of an older
# commit (BASELINE), installed into a venv of its own under build/, in one run.
BASELINE ?= 8cd8868
BASELINE_VENV ?= build/venv-baseline
BASELINE_STAMP := $(BASELINE_VENV)/.stamp-$(BASELINE)

$(BASELINE_STAMP): | venv
	rm -rf build/baseline-src build/baseline-wheel $(BASELINE_VENV)
	mkdir -p build/baseline-src
	git archive $(BASELINE) | tar -x -C build/baseline-src
	$(PIP) wheel --quiet --no-build-isolation --no-deps build/baseline-src -w build/baseline-wheel \
		-Cbuild-dir=build/baseline-cmake
	$(PYTHON) -m venv $(BASELINE_VENV)
	$(BASELINE_VENV)/bin/pip install --quiet "numpy==$$($(PY) -c 'import numpy; print(numpy.__version__)')" "tqdm>=4.60" "cloudpickle>=2.2"
	$(BASELINE_VENV)/bin/pip install --quiet --no-deps build/baseline-wheel/*.whl
	touch $@

baseline: $(BASELINE_STAMP)

BENCH_LEAN_ARGS ?=
bench-lean: build baseline
	$(PY) benchmarks/lean_path.py --baseline $(BASELINE_VENV)/bin/python $(BENCH_LEAN_ARGS)

# The host's own work (builders, circuit files, operate, cell table, an energy run) against
# the same baseline build, in one run.
bench-host: build baseline
	$(PY) benchmarks/host_paths.py --baseline $(BASELINE_VENV)/bin/python

clean:
	rm -rf build $(VENV) $(BENCH_VENV)

# Style: ruff (lint and format) for Python, clang-format for C++. The tools are pinned so that
# the check gives the same verdict everywhere; `make format` rewrites, `make lint` only checks.
LINT_TOOLS := "ruff==0.17.7" "clang-format==23.1.5"
CXX_SOURCES = $(shell find src -name '*.h' -o -name '*.cpp' | sort)

$(VENV)/.lint-stamp: $(VENV)/.deps-stamp Makefile
	$(PIP) install --quiet $(LINT_TOOLS)
	touch $@

lint: $(VENV)/.lint-stamp
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

format: $(VENV)/.lint-stamp
	$(VENV)/bin/ruff check --fix --exit-zero .
	$(VENV)/bin/ruff format .
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

# The whole test suite against both modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in a venv and build tree of their own under build/
# (tools/sanitized.sh preloads the runtimes and sets the sanitizer options).
ASAN_VENV ?= build/venv-asan
sanitize:
	$(MAKE) venv VENV=$(ASAN_VENV)
	CXX=g++ $(ASAN_VENV)/bin/pip install --quiet --no-build-isolation --no-deps \
		-Cbuild-dir=build/asan -Ccmake.define.ORRELUM_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo .
	tools/sanitized.sh $(ASAN_VENV)/bin/python -m pytest -q -p no:cacheprovider

# Long fuzz campaigns: random hierarchies through the passes (FUZZ_ARGS, e.g. "--count 20000
# --start 0"), then malformed circuit files through `orrelum run` (FUZZ_FILES_ARGS, e.g.
# "--examples 20000 --seed 3").
FUZZ_ARGS ?= --count 5000
FUZZ_FILES_ARGS ?= --examples 3000
fuzz: build
	$(PY) tools/fuzz_campaign.py $(FUZZ_ARGS)
	$(PY) tools/fuzz_circuit_files.py $(FUZZ_FILES_ARGS)

# Ten thousand IV and operating-point passes over a module: memory and object figures.
leaks: build
	$(PY) tools/leak_soak.py
