# make demo   set everything up and run the end-to-end demo
# make test   set everything up and run the tests
# make bench  run the benchmarks (never in CI)
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV := .venv
PY := $(VENV)/bin/python
export PIP_CONSTRAINT := $(CURDIR)/constraints.txt
export PIP_DISABLE_PIP_VERSION_CHECK := 1

# Python 3.10: python3.10 on PATH, else the pyenv installation of 3.10.
PYTHON310 := $(shell \
  if python3.10 -c '' >/dev/null 2>&1; then command -v python3.10; \
  elif command -v pyenv >/dev/null 2>&1 && p="$$(pyenv prefix 3.10 2>/dev/null | head -n1)" && [ -x "$$p/bin/python3.10" ]; then echo "$$p/bin/python3.10"; \
  fi)

NATIVE_SOURCES := $(shell find src tests/native -name '*.cpp' -o -name '*.hpp' -o -name '__init__.py' 2>/dev/null)

.PHONY: test demo bench install java toolchain clean

$(PY):
	@if [ -z "$(PYTHON310)" ]; then \
	  echo "Python 3.10 is required (scikit-learn 1.0.x has no wheels for newer Pythons)."; \
	  echo "Install it, e.g. 'pyenv install 3.10' or your system's python3.10 package with venv, then run make again."; \
	  exit 1; fi
	$(PYTHON310) -m venv $(VENV)

# C and C++ compilers and the Python headers, for the package and for
# dependencies built from source (jenkspy).
toolchain: $(PY)
	@if command -v cc >/dev/null && command -v c++ >/dev/null && \
	  [ -f "$$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["include"])')/Python.h" ]; then exit 0; fi; \
	if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q build-essential python3.10-dev; \
	else echo "A C/C++ compiler and the Python 3.10 headers are required: install build-essential and python3.10-dev (or your system's equivalents)."; exit 1; fi

# Build tools and pinned dependencies.
$(VENV)/.deps: $(PY) pyproject.toml constraints.txt | toolchain
	$(PY) -m pip install -q --upgrade "pip>=23"
	$(PY) -m pip install -q scikit-build-core pybind11 cmake ninja numpy
	$(PY) -m pip install -q -r constraints.txt
	touch $@

# The package itself; the CMake build folder under build/ keeps rebuilds incremental.
$(VENV)/.installed: $(VENV)/.deps CMakeLists.txt $(NATIVE_SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps --config-settings=cmake.define.BUILD_TEST_MODULES=ON .
	touch $@

install: $(VENV)/.installed

# Java 17 for Spark in local mode.
java:
	@if java -version 2>&1 | grep -q 'version "17'; then exit 0; fi; \
	if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q openjdk-17-jre-headless; \
	else echo "Java 17 is required for Spark: install openjdk-17-jre-headless (or any Java 17) and put java on PATH."; exit 1; fi

test: install java
	$(PY) -m pytest -q

demo: install java
	$(PY) examples/demo.py

bench: install
	$(PY) bench/run_all.py

clean:
	rm -rf build $(VENV)
