# make demo: build, install into .venv, run the demo.   make test: everything the test suite needs, then the tests.
SHELL := /bin/bash
# The main interpreter is CPython 3.11: the pinned CPU build of PyTorch exists for it.
PYTHON ?= $(shell bash scripts/find_pythons.sh | awk '$$1 == "3.11" {print $$2}' | head -1)
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/dev
JOBS ?= $(shell nproc)

.PHONY: all deps sysdeps venv native ctest install install-tests pytest matrix test demo sanitize format clean

all: install

sysdeps:
	@bash scripts/install_system_deps.sh

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --upgrade pip >/dev/null

venv: $(VPY)
	$(VPY) -m pip install -r requirements-dev.txt scikit-build-core cmake ninja

deps: sysdeps venv

native:
	$(VPY) -m cmake -S . -B $(BUILD) -G Ninja -DTARVEX_TESTS=ON -DPython_EXECUTABLE=$(abspath $(VPY))
	$(VPY) -m cmake --build $(BUILD) -j $(JOBS)

ctest: native
	cd $(BUILD) && $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)

install: $(VPY)
	$(VPY) -m pip install --no-build-isolation --no-deps . -C build-dir=build/wheel-{wheel_tag}

# The Python tests run against a test build of the package: the service with its test-only entry
# points and test points (TARVEX_TESTS), which the installed library never has. `make install` puts
# the production build back.
install-tests: $(VPY)
	$(VPY) -m pip install --no-build-isolation --no-deps . -C build-dir=build/wheel-tests-{wheel_tag} \
		-C cmake.define.TARVEX_TESTS=ON

pytest: install-tests
	$(VPY) -m pytest -q tests/python

matrix:
	bash scripts/version_matrix.sh

test: deps ctest pytest sanitize matrix

DEMO_OUT := tarvex_output/demo

# Traces the example training run (one run folder per process: the trainer and its DataLoader
# workers), prints the trainer's summary and its watch history, and writes one Perfetto trace of all of them.
demo: deps install
	rm -rf $(DEMO_OUT)
	$(VENV)/bin/tarvex run --output $(DEMO_OUT) examples/train_mlp.py
	$(VENV)/bin/tarvex summary --top 8 --threads 2 $$(ls -d $(DEMO_OUT)/tarvex_* | head -1)
	$(VENV)/bin/tarvex dumps $$(ls -d $(DEMO_OUT)/tarvex_* | head -1)
	$(VENV)/bin/tarvex export $(DEMO_OUT)/tarvex_* --format perfetto -o $(DEMO_OUT)/trace.pftrace
	@echo "Open $(DEMO_OUT)/trace.pftrace in https://ui.perfetto.dev (Open trace file)."

sanitize:
	bash scripts/sanitize.sh

format:
	clang-format -i csrc/*/*.h csrc/*/*.cpp service/*.h service/*.cpp service/*/*.h service/*/*.cpp tests/cpp/*.cpp \
		tests/cpp/probes/*.c benchmarks/*.cpp

clean:
	rm -rf build dist
