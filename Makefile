# Developer entry points. On a fresh machine, `make demo` sets everything up and runs
# the command line on a real photo and a CT slice; `make test` runs the native and the
# Python tests, then the hardening suites: sanitizers, forced scalar kernels and a short
# fuzz run.
# `make check` is the quick loop: lint, native and Python tests on the build tree.
PYTHON ?= python3
BUILD ?= build
CMAKE_ARGS ?=
# Compile and test jobs: one per core this process may run on (taskset limits it).
JOBS ?= $(shell nproc)
# Every pip install of the test run (setup, the README's fresh environments, isolated
# builds) takes the versions the suite was last green with; `make test-latest` runs it
# without them and writes the pins of that run (see Developing in the README).
CONSTRAINTS ?= $(CURDIR)/constraints.txt
ifneq ($(CONSTRAINTS),)
export PIP_CONSTRAINT := $(CONSTRAINTS)
else
unexport PIP_CONSTRAINT
endif
# clang and its runtime libraries build the libFuzzer targets; gcc's sanitizer
# runtimes come with gcc itself. nginx serves files to the remote read tests (they start
# it themselves, as the current user). The viewers' tests drive chromium through
# chromium-driver, and napari's Qt window under Xvfb (its canvas needs OpenGL, which Mesa
# gives there; the xcb, EGL, fontconfig and D-Bus libraries are what the Qt 6 wheels'
# platform plugin loads, libxcb-cursor0 among them since Qt 6.5). python3-venv lets Debian's
# Python make the virtual environments of `make wheel` and the README's install.
APT_PACKAGES = python3-venv libzstd-dev libgtest-dev pkg-config clang libclang-rt-14-dev clang-format nginx \
	chromium chromium-driver xvfb libgl1-mesa-dri libgl1 libegl1 libfontconfig1 libdbus-1-3 \
	libxkbcommon-x11-0 libxcb-icccm4 libxcb-keysyms1 libxcb-xinerama0 libxcb-image0 \
	libxcb-render-util0 libxcb-cursor0 libxcb-shape0 libxcb-randr0 libxcb-xkb1

export PYTHONPATH := $(CURDIR)/$(BUILD)/python:$(CURDIR)/python

.PHONY: setup build check test test-latest test-native test-python test-asan test-tsan test-scalar fuzz \
	fuzz-smoke fuzz-build fuzz-corpus bench bench-native demo stubs clean lint typecheck wheel wheel-for \
	install test-readme

# cmake configure with preset $(1) of CMakePresets.json (default, asan, tsan, scalar,
# fuzz: each names its build directory and options) and extra arguments $(2); the
# Python and pybind11 of $(PYTHON) are given here, since a preset cannot ask for them.
# compile with the build preset of the same name, on $(JOBS) jobs.
configure = cmake --preset $(1) -Dpybind11_DIR="$$($(PYTHON) -m pybind11 --cmakedir)" \
	-DPython_EXECUTABLE="$$(command -v $(PYTHON))" $(2)
compile = cmake --build --preset $(1) --parallel $(JOBS)

setup:
	@if ! dpkg -s $(APT_PACKAGES) >/dev/null 2>&1; then \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(APT_PACKAGES); \
	fi
	$(PYTHON) -m pip install -q -r requirements-dev.txt

# The default preset's build, in $(BUILD) (build/ unless another folder is named). numcodecs,
# zarr and napari find the qorv codecs and plugin through a distribution's entry points:
# tools/build_tree_metadata.py gives the build tree's modules folder a dist-info of the
# source tree, so they find them there without a wheel being installed.
build:
	$(call configure,default,-B $(BUILD) $(CMAKE_ARGS))
	$(if $(filter build,$(BUILD)),$(call compile,default),cmake --build $(BUILD) --parallel $(JOBS))
	$(PYTHON) tools/build_tree_metadata.py $(BUILD)/python

test-native: build
	ctest --test-dir $(BUILD) --output-on-failure --parallel $(JOBS)

# The tests import the modules of $(BUILD) and python/ through PYTHONPATH.
test-python: build
	$(PYTHON) -m pytest -q

# The quick loop while developing (after `make setup` once): lint, the native tests and
# the Python tests, on the build tree; no wheel, no README environments, no sanitizers,
# no fuzzing.
check: build
	$(MAKE) --no-print-directory lint test-native test-python

# The hardening suites must keep the whole run near ten minutes on two cores (about
# 12.5 minutes with a separate scalar build): the ASan build therefore also forces the
# scalar kernels, so one extra build proves both, while the normal build runs the AVX2
# dispatch and test_simd calls the AVX2 kernels directly in every build.
test: setup
	$(MAKE) lint test-native test-python typecheck test-readme
	$(MAKE) test-asan test-tsan fuzz-smoke

# The whole of `make test` in a fresh virtual environment (build/latest/venv) with the
# newest releases that the requirements allow, no pins; when it passes, the versions it
# ran on are written to build/latest/constraints.txt (this interpreter's lines replaced,
# the others kept), to be copied over constraints.txt and committed as an upgrade.
LATEST = $(BUILD)/latest
test-latest:
	rm -rf $(LATEST) && $(PYTHON) -m venv $(LATEST)/venv
	$(LATEST)/venv/bin/python -m pip install -q --upgrade pip
	$(MAKE) test CONSTRAINTS= PYTHON=$(CURDIR)/$(LATEST)/venv/bin/python
	$(LATEST)/venv/bin/python tools/pin.py constraints.txt $(LATEST)/constraints.txt

# ruff over the package, its tests, benchmarks and fuzz drivers (settings in pyproject.toml),
# and clang-format in check mode over every tracked C++ file (style in .clang-format).
CLANG_FORMAT ?= clang-format
lint:
	$(PYTHON) -m ruff check
	git ls-files -z '*.cpp' '*.hpp' '*.h' '*.cc' | xargs -0 -r $(CLANG_FORMAT) --dry-run --Werror

# The package's public names as a user's code sees them: tests/typing/usage.py under
# mypy --strict (settings in pyproject.toml).
typecheck:
	$(PYTHON) -m mypy --strict

# Self-contained manylinux wheels in $(WHEEL_DIR), one for each interpreter of
# WHEEL_PYTHONS: the modules link libzstd statically (CMakeLists.txt), and auditwheel checks
# that they need nothing beyond the manylinux libraries, gives each wheel its manylinux tag
# (it would graft any other library it found) and shows the result. By default, for each
# CPython version of WHEEL_VERSIONS, the first of `python3.X` on PATH and pyenv's 3.X.*
# (newest first) that runs as that version: a fresh Debian 12 has only python3.11 and gets
# the cp311 wheel alone (the last line says which versions were not found).
# `make wheel WHEEL_PYTHONS="/usr/bin/python3.11 /opt/py313/bin/python3"` names them instead.
WHEEL_DIR = $(BUILD)/wheel
WHEEL_VERSIONS = 3.11 3.12 3.13
PYENV_ROOT ?= $(HOME)/.pyenv
find_wheel_pythons = for version in $(WHEEL_VERSIONS); do \
	for python in $$(command -v python$$version) $$(ls -d $(PYENV_ROOT)/versions/$$version.*/bin/python$$version 2>/dev/null | sort -rV); do \
		if "$$python" -c "import sys; sys.exit(sys.implementation.name != 'cpython' or '%d.%d' % sys.version_info[:2] != '$$version')" 2>/dev/null; \
		then "$$python" -c 'import sys; print(sys.executable)'; break; fi; \
	done; done
# Looked up once, and only by the targets that use it.
ifeq ($(origin WHEEL_PYTHONS),undefined)
WHEEL_PYTHONS = $(eval WHEEL_PYTHONS := $(shell $(find_wheel_pythons)))$(WHEEL_PYTHONS)
endif
wheel:
	@test -n "$(WHEEL_PYTHONS)" || { echo "make wheel: no CPython $(WHEEL_VERSIONS) found; name one with WHEEL_PYTHONS=" >&2; exit 1; }
	rm -rf $(WHEEL_DIR)
	@for python in $(WHEEL_PYTHONS); do $(MAKE) --no-print-directory wheel-for WHEEL_PYTHON="$$python" || exit 1; done
	@missing=; for version in $(WHEEL_VERSIONS); do \
		ls $(WHEEL_DIR)/qorv-*-cp$$(echo $$version | tr -d .)-*.whl >/dev/null 2>&1 || missing="$$missing $$version"; \
	done; echo "make wheel: $$(cd $(WHEEL_DIR) && echo qorv-*.whl)$${missing:+ (no CPython$$missing found: not built)}"

# One wheel, for the interpreter WHEEL_PYTHON, built in a virtual environment of its own
# (build/wheel-env/cpXY, made anew when that interpreter changes) with the tools of
# requirements-wheel.txt at the pins of constraints.txt for its Python version; the modules
# and their typing stubs come from that interpreter (CMakeLists.txt). Its build folder
# (build/wheel-build/cpXY) is kept, so a rebuild compiles only what changed (a first build
# compiles for about a minute on 4 cores). PYTHONPATH, which names this tree's modules for
# $(PYTHON), is left out.
ifdef WHEEL_PYTHON
WHEEL_TAG := $(shell $(WHEEL_PYTHON) -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
endif
WHEEL_ENV = $(CURDIR)/$(BUILD)/wheel-env/$(WHEEL_TAG)
wheel-for:
	@test -n "$(WHEEL_TAG)" || { echo "make wheel: $(WHEEL_PYTHON) does not run" >&2; exit 1; }
	@[ "$$($(WHEEL_ENV)/bin/python -VV 2>&1)" = "$$($(WHEEL_PYTHON) -VV)" ] || \
		{ rm -rf $(WHEEL_ENV) && echo "$(WHEEL_PYTHON) -m venv $(WHEEL_ENV)" && $(WHEEL_PYTHON) -m venv $(WHEEL_ENV); }
	$(WHEEL_ENV)/bin/python -m pip install -q -r requirements-wheel.txt
	rm -rf $(BUILD)/wheel-linux/$(WHEEL_TAG)
	env -u PYTHONPATH CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(WHEEL_ENV)/bin/python -m pip wheel -q --no-deps \
		--no-build-isolation --config-settings=build-dir=$(BUILD)/wheel-build/$(WHEEL_TAG) . \
		-w $(BUILD)/wheel-linux/$(WHEEL_TAG)
	env -u PYTHONPATH PATH="$(WHEEL_ENV)/bin:$$PATH" $(WHEEL_ENV)/bin/python -m auditwheel repair \
		-w $(WHEEL_DIR) $(BUILD)/wheel-linux/$(WHEEL_TAG)/qorv-*.whl
	$(WHEEL_ENV)/bin/python -m auditwheel show $(WHEEL_DIR)/qorv-*-$(WHEEL_TAG)-*.whl

# $(PYTHON)'s own wheel of those, over the installed package (pip picks it by its tags).
install: wheel
	$(PYTHON) -m pip install -q --force-reinstall --no-deps --no-index --find-links $(WHEEL_DIR) qorv

# The README as a new user meets it (tests/readme): each wheel installed with its own
# interpreter into fresh virtual environments by the README's own commands, its modules
# checked to load without the system libzstd and to be refused by the other interpreters,
# and the examples run as written (those of the extras with the oldest interpreter only).
test-readme: wheel
	QORV_WHEEL_DIR=$(CURDIR)/$(WHEEL_DIR) QORV_WHEEL_PYTHONS="$(WHEEL_PYTHONS)" \
		$(PYTHON) -m pytest -q -p no:cacheprovider tests/readme

# ---- sanitizers and the scalar kernels ------------------------------------
# Separate build directories; gcc builds them, so Python preloads gcc's ASan runtime
# (the interpreter itself is not instrumented and must load the runtime first), and
# libstdc++ with it, without which the runtime cannot intercept C++ throws.
SANITIZER_CXX ?= g++
ASAN_RUNTIME = $$($(SANITIZER_CXX) -print-file-name=libasan.so) $$($(SANITIZER_CXX) -print-file-name=libstdc++.so)
UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1
export UBSAN_OPTIONS
# Python under ASan: the whole suite but the tests marked as measuring resident memory
# or capping the address space (the sanitizer's quarantine and shadow memory would fail
# them) and those that start programs of their own (they would inherit the preloaded
# runtime); markers in pyproject.toml. --capture=sys lets a sanitizer report through.
ASAN_PYTEST_ARGS ?= -m "not resident_memory and not external_programs"

# Native tests with LeakSanitizer on; Python tests with leak detection off, since
# the interpreter keeps its objects at exit by design. Scalar kernels only (see `test`).
test-asan:
	$(call configure,asan,-DCMAKE_CXX_COMPILER=$(SANITIZER_CXX))
	$(call compile,asan)
	$(PYTHON) tools/build_tree_metadata.py build-asan/python
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure --parallel $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$(ASAN_RUNTIME)" PYTHONPATH=$(CURDIR)/build-asan/python:$(CURDIR)/python \
		$(PYTHON) -m pytest -q -p no:cacheprovider --capture=sys $(ASAN_PYTEST_ARGS)

# The threaded native tests under TSan: every suite named Threaded... (after a
# parametrised prefix). The normal build fails a test that runs code on another thread
# outside such a suite (tests/native/test_threaded_suites.cpp), so none escapes by name.
TSAN_TESTS ?= (^|/)Threaded
test-tsan:
	$(call configure,tsan,-DCMAKE_CXX_COMPILER=$(SANITIZER_CXX))
	$(call compile,tsan)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -R '$(TSAN_TESTS)'

# The whole suite with AVX2 never dispatched, without sanitizers (`make test` covers
# this through test-asan).
test-scalar:
	$(call configure,scalar)
	$(call compile,scalar)
	$(PYTHON) tools/build_tree_metadata.py build-scalar/python
	ctest --test-dir build-scalar --output-on-failure --parallel $(JOBS)
	PYTHONPATH=$(CURDIR)/build-scalar/python:$(CURDIR)/python $(PYTHON) -m pytest -q -p no:cacheprovider

# ---- fuzzing --------------------------------------------------------------
# libFuzzer targets built by clang with ASan and UBSan into build-fuzz/fuzz. Each run
# starts from the generated seeds (fuzz/corpus, not committed) and the kept crash
# inputs (fuzz/regressions), and grows its own corpus in build-fuzz/corpus. Crashing
# inputs land in build-fuzz/artifacts/<target>/; copy them to fuzz/regressions/<target>/
# once fixed, where the normal suite replays them. The targets are the files themselves,
# read as CMakeLists.txt reads them: fuzz/<name>.cpp (libFuzzer) and fuzz/<name>_fuzz.py
# (atheris, on the package).
FUZZ_TARGETS := $(sort $(basename $(notdir $(wildcard fuzz/*.cpp))))
# remote_replies_fuzz.py is a fuzzer of its own (random hostile servers), run by fuzz-smoke below.
FUZZ_PYTHON_TARGETS := $(filter-out remote_replies,$(sort $(patsubst fuzz/%_fuzz.py,%,$(wildcard fuzz/*_fuzz.py))))
FUZZ_SECONDS ?= 600
# The smoke run gives each target 15 s, two at a time: long enough to replay the seeds
# and mutate for a while, short enough to keep the whole of `make test` near ten minutes
# on two cores.
FUZZ_SMOKE_SECONDS ?= 15
FUZZ_JOBS ?= 2
# Every input must stay within the decoders' budget (docs/robustness.md): a few hundred
# MB at most and a few seconds, far above what any accepted input needs.
FUZZ_LIMITS ?= -timeout=5 -rss_limit_mb=768 -malloc_limit_mb=256

fuzz-build:
	$(call configure,fuzz)
	$(call compile,fuzz)

fuzz-corpus: build
	$(PYTHON) fuzz/make_corpus.py

fuzz: fuzz-build fuzz-corpus
	$(MAKE) -j$(FUZZ_JOBS) --no-print-directory $(addprefix fuzz-run-,$(FUZZ_TARGETS))

fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS)
	$(MAKE) --no-print-directory $(addprefix fuzz-python-,$(FUZZ_PYTHON_TARGETS)) FUZZ_SECONDS=10
	$(PYTHON) fuzz/records_fuzz.py --smoke
	$(PYTHON) fuzz/remote_replies_fuzz.py --smoke

# One target for FUZZ_SECONDS; prints libFuzzer's last status line, or the log's tail
# and fails when it found something.
fuzz-run-%:
	@mkdir -p build-fuzz/corpus/$* build-fuzz/artifacts/$* build-fuzz/logs fuzz/corpus/$* fuzz/regressions/$*
	@if build-fuzz/fuzz/fuzz_$* -max_total_time=$(FUZZ_SECONDS) $(FUZZ_LIMITS) \
		-print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/$*/ \
		build-fuzz/corpus/$* fuzz/corpus/$* fuzz/regressions/$* > build-fuzz/logs/$*.log 2>&1; then \
		echo "fuzz $*: $$(grep -E '^#[0-9]+' build-fuzz/logs/$*.log | tail -n 1)"; \
	else \
		tail -n 60 build-fuzz/logs/$*.log; echo "fuzz $*: FAILED (input in build-fuzz/artifacts/$*/)"; exit 1; \
	fi

# The atheris targets of the package (fuzz/<name>_fuzz.py), on the modules of $(BUILD):
# seeds written by the target itself, the same layout of folders as above.
fuzz-python-%: build
	@mkdir -p build-fuzz/corpus/$* build-fuzz/artifacts/$* build-fuzz/logs fuzz/regressions/$*
	@$(PYTHON) fuzz/$*_fuzz.py --seeds fuzz/corpus/$*
	@if $(PYTHON) fuzz/$*_fuzz.py -max_total_time=$(FUZZ_SECONDS) -timeout=5 -rss_limit_mb=1536 \
		-print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/$*/ \
		build-fuzz/corpus/$* fuzz/corpus/$* fuzz/regressions/$* > build-fuzz/logs/$*.log 2>&1; then \
		echo "fuzz $*: $$(grep -E '^#[0-9]+' build-fuzz/logs/$*.log | tail -n 1)"; \
	else \
		tail -n 60 build-fuzz/logs/$*.log; echo "fuzz $*: FAILED (input in build-fuzz/artifacts/$*/)"; exit 1; \
	fi

# Main job: set up, build, then walk the command line through a real photo and a 16-bit
# CT slice (encode at each preset, Dense lossless and within --max-error 2, info, ROI
# decode, compare and check the bound) and print a summary.
demo: setup
	$(MAKE) build
	PYTHON="$(PYTHON)" bash examples/cli_demo.sh $(BUILD)/demo

# Regenerates the typing stubs of the extension modules (python/*.pyi) from the built
# modules, by the rule that writes each wheel's own (CMakeLists.txt).
stubs: build
	cmake --build $(BUILD) --target qorv_stubs
	cp $(BUILD)/stubs/*.pyi python/

# qorv against its peers: writes docs/benchmarks.md and docs/benchmarks.png.
bench: setup
	$(MAKE) build
	$(PYTHON) -m pip install -q -r requirements-bench.txt
	$(PYTHON) bench/peers.py

# Native micro-benchmarks: every bench/bench_* executable, one after another.
bench-native: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) build-asan build-tsan build-scalar build-fuzz
