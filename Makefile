# Front door. Every target installs what it needs first (scripts/bootstrap is quiet when done).
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=

.PHONY: all bootstrap build build-asan build-fuzz build-release package demo test test-asan bench fuzz clean

all: build

bootstrap:
	@./scripts/bootstrap

build: bootstrap
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

build-asan: bootstrap
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)

build-fuzz: bootstrap
	@cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers

# Release binaries, in a build folder of their own, packed as npm tarballs in build/packages/.
# Optimised as the tested builds are (-O2, no debug information): g++ 12 at -O3 raises false
# array-bounds warnings, which -Werror turns into errors.
build-release: bootstrap
	@cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-release -j $(JOBS) --target npm_addons

package: build-release
	@node packaging/pack.js build-release build/packages

demo: build
	@./examples/demo build

CTEST_FLAGS ?= --no-tests=error --output-on-failure -j $(JOBS)

test: build
	@cd build && ctest $(CTEST_FLAGS)

test-asan: build-asan
	@cd build-asan && ctest $(CTEST_FLAGS)

bench: build
	@./bench/run build

fuzz: build-fuzz
	@./scripts/fuzz build-fuzz

clean:
	rm -rf build build-asan build-fuzz build-release
