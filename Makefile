# Convenience wrapper around CMake.  `make test` and `make demo` are all a new
# user needs; plain `cmake -S . -B build` works as well.
BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX  ?= /usr/local
CMAKE   ?= cmake
CTEST   ?= ctest

.PHONY: all build test unit-test sanitize fuzz-smoke demo bench fuzz docs install package format clean

all: build

$(BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD) -DQZT_WERROR=ON

build: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# Everything CI runs: the test suite, the suite again under the sanitizers,
# and a short run of every fuzz target.
test: unit-test sanitize fuzz-smoke

unit-test: build
	cd $(BUILD) && $(CTEST) --output-on-failure -j $(JOBS)

sanitize:
	@if [ -x tests/sanitize.sh ]; then ./tests/sanitize.sh $(BUILD); fi

fuzz-smoke:
	@if [ -x fuzz/run.sh ]; then ./fuzz/run.sh $(BUILD)-fuzz --smoke; fi

demo: build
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
