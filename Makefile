# make setup : create .venv with the chosen interpreter, install the
#              dependencies from PyPI, build and install kelvane into it
# make test  : the test suite        make demo : the demo        make bench : benchmarks
# make test-py314 : the suite on CPython 3.14 in a Debian sid root (as root)
# make sanitize   : the suite against an ASan + UBSan build of the extension
VENV   := .venv
PY     := $(VENV)/bin/python
# Interpreter for a new .venv: PYTHON=... if given, else python3.14t,
# python3.14, else the newest CPython >= 3.11 on this machine.
BASE_PYTHON = $(shell tools/find_python.sh)
SOURCES := $(wildcard src/*.cpp src/*.h kelvane/*.py kelvane/*/*.py kelvane/*.pyi kelvane/py.typed \
             _kelvane-stubs/*.pyi) CMakeLists.txt pyproject.toml
NATIVE_SOURCES := $(wildcard tests/native/*.cpp tests/native/CMakeLists.txt)
PYTEST_ARGS ?=
BENCH_ARGS ?=

# The sanitizer build: its own CMake build directory and venv under
# build/sanitize/, Debug so that neither the Release flags nor link-time
# optimisation override -O1; the normal build is left as it is.
SAN_DIR    := build/sanitize
SAN_VENV   := $(SAN_DIR)/venv
SAN_PY     := $(SAN_VENV)/bin/python
SAN_FLAGS  := -fsanitize=address,undefined -fno-omit-frame-pointer
SAN_CONFIG := --config-settings=build-dir=$(SAN_DIR)/cmake \
  --config-settings=cmake.build-type=Debug \
  --config-settings=cmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
  "--config-settings=cmake.define.CMAKE_CXX_FLAGS_DEBUG=-g -O1 $(SAN_FLAGS)" \
  "--config-settings=cmake.define.CMAKE_MODULE_LINKER_FLAGS=$(SAN_FLAGS)"

# The Debian sid root of make test-py314 (made once, then reused).
PY314_ROOT ?= build/py314-root

.PHONY: setup test demo bench native clean sanitize test-py314 clean-py314

setup: $(VENV)/.installed native

# A venv (the normal one, or the sanitizer build's) and its dependencies.
$(PY) $(SAN_PY):
	@base="$(BASE_PYTHON)"; test -n "$$base" || exit 1; \
	venv="$(patsubst %/bin/python,%,$@)"; \
	echo "Creating $$venv with $$base ($$($$base -V))"; \
	"$$base" -m venv "$$venv"

$(VENV)/.deps $(SAN_VENV)/.deps: %/.deps: pyproject.toml tools/requirements.py tools/check_wheels.py | %/bin/python
	$*/bin/python -m pip install -q --upgrade pip
	$*/bin/python tools/requirements.py > $*/requirements.txt
	$*/bin/python -m pip install -q -r $*/requirements.txt
	$*/bin/python tools/check_wheels.py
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

# the demo needs the package only, not the native test peers
demo: $(VENV)/.installed
	$(PY) examples/demo.py

bench: setup
	$(PY) bench/run_all.py $(BENCH_ARGS)

$(SAN_VENV)/.installed: $(SAN_VENV)/.deps $(SOURCES)
	$(SAN_PY) -m pip install -q --no-build-isolation --no-deps $(SAN_CONFIG) .
	touch $@

# The native peers are the normal build's: only the extension is sanitized.
sanitize: native $(SAN_VENV)/.installed
	tools/sanitize/run.sh $(SAN_PY) $(PYTEST_ARGS)

test-py314:
	tools/test_py314.sh "$(PY314_ROOT)" $(PYTEST_ARGS)

# Leaves the sid root alone: it takes a minute and a network to make again.
clean:
	@tools/test_py314.sh --check-unmounted "$(PY314_ROOT)"
	rm -rf $(filter-out $(PY314_ROOT),$(wildcard build/*)) $(VENV)

clean-py314:
	@tools/test_py314.sh --check-unmounted "$(PY314_ROOT)"
	rm -rf "$(PY314_ROOT)"
