# Entry commands. `make test` installs what is missing, configures, builds and
# runs the whole suite; `make test SANITIZE=address,undefined` does the same in
# a separate build directory with the sanitizers on.
SANITIZE ?=
JOBS ?= $(shell nproc)
WERROR ?= $(if $(CI),ON,OFF)
# The benchmarks are built in the plain build (and by `make bench`); the
# sanitizer build only runs the tests.
BENCH ?= $(if $(SANITIZE),OFF,ON)

ifeq ($(SANITIZE),)
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
else
BUILD_DIR ?= build-$(subst $(comma),-,$(SANITIZE))
BUILD_TYPE ?= Debug
endif
comma := ,

.PHONY: all deps configure build test bench run clean fuzz

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	    -DOMBREL_SANITIZE=$(SANITIZE) -DOMBREL_WERROR=$(WERROR) \
	    -DOMBREL_BUILD_TESTS=ON -DOMBREL_BUILD_BENCH=$(BENCH) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: BENCH = ON
bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@scripts/run-benches $(BUILD_DIR)

# Builds just the command and its library, then serves the demo realm. Needs
# only the build packages: the test suites are configured only when their
# libraries are already installed.
HAVE_GTEST = $(shell [ -f /usr/include/gtest/gtest.h ] && [ -f /usr/include/gmock/gmock.h ] && echo ON || echo OFF)
run:
	@scripts/install-deps --run
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	    -DOMBREL_SANITIZE=$(SANITIZE) -DOMBREL_WERROR=$(WERROR) \
	    -DOMBREL_BUILD_TESTS=$(HAVE_GTEST) -DOMBREL_BUILD_BENCH=$(HAVE_GTEST) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target ombrel
	@scripts/run-demo $(BUILD_DIR)

# `make fuzz FUZZ_SECONDS=N` builds the libFuzzer targets with clang (its
# packages installed on demand) and runs each for N seconds.
FUZZ_SECONDS ?= 60
fuzz:
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz-smoke $(FUZZ_SECONDS)

clean:
	rm -rf build build-*
