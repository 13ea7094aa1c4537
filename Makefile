# One-command set-up on a fresh machine:
#   make demo   build the module and run the demo
#   make test   build the module and the core's unit tests, run every test
VENV   ?= $(CURDIR)/.venv
PY     := $(VENV)/bin/python
BUILD  ?= $(CURDIR)/build
CMAKE  := $(VENV)/bin/cmake

.PHONY: demo test bootstrap install core-tests pytest bench sanitize clean

bootstrap:
	VENV=$(VENV) ./tools/bootstrap.sh

# --no-build-isolation reuses the venv's build tools and the build
# directory, so repeated runs rebuild only what changed.
install: bootstrap
	$(PY) -m pip install -q --no-build-isolation -Cbuild-dir=$(BUILD)/py .

demo: install
	$(PY) demo/demo.py

core-tests: bootstrap
	$(CMAKE) -S . -B $(BUILD)/core -G Ninja -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja \
	  -DPython_EXECUTABLE=$(PY) -DZORBANT_BUILD_MODULE=OFF -DZORBANT_BUILD_TESTS=ON -DZORBANT_BUILD_BENCH=ON
	$(CMAKE) --build $(BUILD)/core
	cd $(BUILD)/core && $(VENV)/bin/ctest --output-on-failure -j2

pytest: install
	$(PY) -m pytest -q tests

test: core-tests pytest

bench: install
	$(PY) bench/run_all.py

# The core's unit tests, then the whole Python suite against a module built
# with AddressSanitizer and UndefinedBehaviorSanitizer. The interpreter is
# not instrumented, so the runtimes are preloaded and leak reports (which
# would list the interpreter's own allocations) are off.
SAN_SITE := $(BUILD)/asan-site
sanitize: bootstrap
	$(CMAKE) -S . -B $(BUILD)/asan -G Ninja -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DPython_EXECUTABLE=$(PY) -DZORBANT_BUILD_MODULE=OFF -DZORBANT_BUILD_TESTS=ON -DZORBANT_SANITIZE=ON
	$(CMAKE) --build $(BUILD)/asan
	cd $(BUILD)/asan && $(VENV)/bin/ctest --output-on-failure -j2
	$(PY) -m pip install -q --no-build-isolation --upgrade --target $(SAN_SITE) -Cbuild-dir=$(BUILD)/asan-py \
	  -Ccmake.build-type=Debug -Ccmake.define.ZORBANT_SANITIZE=ON .
	PYTHONPATH=$(SAN_SITE) ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1 \
	  LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  $(PY) -m pytest -q -p no:cacheprovider tests

clean:
	rm -rf $(BUILD) $(VENV)
