# One-command set-up on a fresh machine:
#   make demo   build the module and run the demo
#   make test   build the module and the core's unit tests, run every test
VENV   ?= $(CURDIR)/.venv
PY     := $(VENV)/bin/python
BUILD  ?= $(CURDIR)/build
CMAKE  := $(VENV)/bin/cmake

.PHONY: demo test bootstrap install core-tests pytest bench sanitize fuzz clean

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

# Both libFuzzer targets over the blob reader (the round trip alone, then
# everything built on it), each for FUZZ_SECONDS, seeded with the blobs of
# small generated graphs. Built with Debian's clang-16, whose compiler
# runtime holds libFuzzer and the sanitizers. Any finding (a failed check,
# a crash, a sanitizer report, a leak, a timeout) stops here with a failure
# and leaves its input in build/fuzz/findings. Not part of `make test`.
FUZZ_SECONDS ?= 60
FUZZ_DIR := $(BUILD)/fuzz
FUZZ_TARGETS := blob_reader_fuzz blob_pipeline_fuzz
fuzz: install
	./tools/apt_install.sh clang-16 libclang-rt-16-dev
	$(CMAKE) -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DPython_EXECUTABLE=$(PY)
	$(CMAKE) --build $(FUZZ_DIR) --target $(FUZZ_TARGETS)
	$(PY) fuzz/make_seeds.py $(FUZZ_DIR)/seeds
	mkdir -p $(FUZZ_DIR)/findings
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t && \
	  $(FUZZ_DIR)/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=30 -dict=fuzz/blob.dict -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/findings/$$t- $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/seeds || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(VENV)
