# Developer entry points. On a fresh machine, `make demo` sets everything up and runs
# the command line on a real photo; `make test` runs the native and the Python tests.
PYTHON ?= python3
BUILD ?= build
CMAKE_ARGS ?=
APT_PACKAGES = libzstd-dev libgtest-dev pkg-config

export PYTHONPATH := $(CURDIR)/$(BUILD)/python:$(CURDIR)/python

.PHONY: setup build test test-native test-python bench bench-native demo stubs clean

setup:
	@if ! dpkg -s $(APT_PACKAGES) >/dev/null 2>&1; then \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(APT_PACKAGES); \
	fi
	$(PYTHON) -m pip install -q -r requirements-dev.txt

build:
	cmake -S . -B $(BUILD) -G Ninja -DQORV_BUILD_TESTS=ON -DQORV_BUILD_BENCH=ON \
		-Dpybind11_DIR="$$($(PYTHON) -m pybind11 --cmakedir)" \
		-DPython_EXECUTABLE="$$(command -v $(PYTHON))" $(CMAKE_ARGS)
	cmake --build $(BUILD)

test-native: build
	ctest --test-dir $(BUILD) --output-on-failure

test-python: build
	$(PYTHON) -m pytest -q

test: setup
	$(MAKE) test-native test-python

# Main job: set up, build, then walk the command line through a real photo
# (encode at each preset, info, ROI decode, compare) and print a summary.
demo: setup
	$(MAKE) build
	PYTHON="$(PYTHON)" bash examples/cli_demo.sh $(BUILD)/demo

# Regenerates the typing stubs of the extension modules from the built modules.
stubs: build
	$(PYTHON) -m pybind11_stubgen qorv_v2_cpp -o python
	$(PYTHON) -m pybind11_stubgen qorv_cpp -o python

# qorv against its peers: writes docs/benchmarks.md and docs/benchmarks.png.
bench: setup
	$(MAKE) build
	$(PYTHON) -m pip install -q -r requirements-bench.txt
	$(PYTHON) bench/peers.py

# Native micro-benchmarks: every bench/bench_* executable, one after another.
bench-native: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD)
