# Convenience wrapper around CMake.  `make test` and `make demo` are all a new
# user needs: on Debian they first install the packages this machine lacks
# (scripts/install-deps; DEPS=: skips that).  Plain `cmake -S . -B build`
# works as well.
BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX  ?= /usr/local
CMAKE   ?= cmake
CTEST   ?= ctest
DEPS    ?= ./scripts/install-deps

.PHONY: all deps build test unit-test thread-safety sanitize fuzz-smoke demo bench fuzz docs install package format clean

all: build

$(BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD) -DQZT_WERROR=ON

build: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# The packages of the whole test suite.
deps:
	@$(DEPS) test

# Everything CI runs: the test suite, clang's thread-safety analysis of the
# library, the suite again under the sanitizers, and a short run of every
# fuzz target.  A build folder that `make demo` configured without the tests
# gets them back.
test:
	@$(DEPS) test
	@if grep -qs '^QZT_BUILD_TESTS:BOOL=OFF' $(BUILD)/CMakeCache.txt; then \
	  $(CMAKE) -S . -B $(BUILD) -DQZT_BUILD_TESTS=ON; fi
	@$(MAKE) --no-print-directory unit-test thread-safety sanitize fuzz-smoke

unit-test: build
	cd $(BUILD) && $(CTEST) --output-on-failure -j $(JOBS)

thread-safety:
	./tests/thread_safety.sh $(BUILD)

sanitize:
	@if [ -x tests/sanitize.sh ]; then ./tests/sanitize.sh $(BUILD); fi

fuzz-smoke:
	@if [ -x fuzz/run.sh ]; then ./fuzz/run.sh $(BUILD)-fuzz --smoke; fi

# Builds only the programs the demo runs.  Without the test packages (a
# machine where they cannot be installed) the build folder is configured
# without the tests.
demo:
	@$(DEPS) demo
	@if $(DEPS) --check test >/dev/null; then tests=ON; else tests=OFF; \
	  echo "demo: configuring without the tests (their packages are missing)"; fi; \
	  if [ ! -f $(BUILD)/CMakeCache.txt ] || \
	     ! grep -qs "^QZT_BUILD_TESTS:BOOL=$$tests" $(BUILD)/CMakeCache.txt; then \
	    $(CMAKE) -S . -B $(BUILD) -DQZT_WERROR=ON -DQZT_BUILD_TESTS=$$tests; fi
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target qztsim qztctl qztd
	@./tools/demo.sh $(BUILD)

bench:
	$(CMAKE) -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DQZT_BUILD_BENCH=ON -DQZT_BUILD_TESTS=OFF
	$(CMAKE) --build $(BUILD)-bench -j $(JOBS)
	@./bench/run.sh $(BUILD)-bench

fuzz:
	@./fuzz/run.sh $(BUILD)-fuzz

# The HTML reference from the header comments: $(BUILD)/docs/html/index.html
docs: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) --target docs

install: build
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX)

# Debian packages libqztsdk1, libqztsdk-dev and qztsdk-tools in $(BUILD)/packages.
package: build
	cd $(BUILD) && cpack -G DEB -B packages

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf $(BUILD) $(BUILD)-*
