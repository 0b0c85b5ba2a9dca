# make demo   - install what is missing, build, run the demo (calibration, online run, reconstruction)
# make test   - install what is missing, check the format, build with warnings as errors, run every
#               test (plus a sanitizer build and fuzzing)
# make bench  - build, run every benchmark, write the report into bench/README.md
# make build  - configure and build only

BUILD     ?= build
ASAN      ?= build-asan
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps build demo test format-check test-main test-asan fuzz bench clean

all: build

deps:
	@scripts/install-deps

# The package builds without a warning: warnings are errors in its main build.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DTREVAN_WERROR=ON $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	ninja -C $(BUILD) -j$(JOBS)

demo: build
	scripts/demo $(BUILD)

test: format-check test-main test-asan fuzz

# One format for the whole tree (.clang-format): a C++ file that clang-format would change fails.
format-check: deps
	git ls-files '*.cc' '*.h' '*.hh' | xargs clang-format --dry-run --Werror

test-main: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 900

# The tests that do not load ROOT, again under the address and undefined-behaviour sanitizers.
test-asan: deps
	cmake -S . -B $(ASAN) -G Ninja -DTREVAN_SANITIZE=ON -DTREVAN_WITH_ROOT=OFF $(CMAKE_ARGS) > /dev/null
	ninja -C $(ASAN) -j$(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j$(JOBS) --timeout 900 -LE needs-root

fuzz: deps
	scripts/run-fuzz

bench: build
	scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) build-fuzz
