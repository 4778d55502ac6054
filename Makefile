# make setup : create .venv with the chosen interpreter, install the
#              dependencies from PyPI, build and install kelvane into it
# make test  : the test suite        make demo : the demo        make bench : benchmarks
VENV   := .venv
PY     := $(VENV)/bin/python
# Interpreter for a new .venv: PYTHON=... if given, else python3.14t,
# python3.14, else the newest CPython >= 3.11 on this machine.
BASE_PYTHON = $(shell tools/find_python.sh)
SOURCES := $(wildcard src/*.cpp src/*.h kelvane/*.py) CMakeLists.txt pyproject.toml
NATIVE_SOURCES := $(wildcard tests/native/*.cpp tests/native/CMakeLists.txt)
PYTEST_ARGS ?=
BENCH_ARGS ?=

.PHONY: setup test demo bench native clean

setup: $(VENV)/.installed native

$(PY):
	@base="$(BASE_PYTHON)"; test -n "$$base" || exit 1; \
	echo "Creating $(VENV) with $$base ($$($$base -V))"; \
	"$$base" -m venv $(VENV)

$(VENV)/.deps: pyproject.toml tools/requirements.py | $(PY)
	$(PY) -m pip install -q --upgrade pip
	$(PY) tools/requirements.py > $(VENV)/requirements.txt
	$(PY) -m pip install -q -r $(VENV)/requirements.txt
	touch $@

$(VENV)/.installed: $(VENV)/.deps $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps .
	@# for clang tooling: the compile commands of the extension's own build
	@ln -sf "$$(ls -d build/cp*/compile_commands.json | head -n 1)" compile_commands.json
	touch $@

native: $(VENV)/.deps
	@if [ -f tests/native/CMakeLists.txt ]; then \
	  cmake -S tests/native -B build/native -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=Release >/dev/null && \
	  cmake --build build/native -j2 >/dev/null || exit 1; \
	fi

test: setup
	$(PY) -m pytest $(PYTEST_ARGS)

demo: setup
	$(PY) examples/demo.py

bench: setup
	$(PY) bench/run_all.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV)
