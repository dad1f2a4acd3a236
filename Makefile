# The two commands: `make demo` runs the main job, `make test` runs every test.
# Both install what is missing first.
.PHONY: all deps build build-asan build-clang demo test test-asan test-clang bench fuzz clean

JOBS ?= $(shell nproc 2>/dev/null || echo 2)

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

# Clang 14 with -Werror, the libFuzzer targets included.
build-clang: deps
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)

demo: build
	./build/examples/quorlane_demo
	@if [ -x build/cli/quorlane ]; then echo; bash scripts/demo.sh build/cli/quorlane; fi

test: build
	ctest --preset default

test-asan: build-asan
	ctest --preset asan

test-clang: build-clang
	ctest --preset clang

# Bounded runs of every fuzz target with a fixed seed; the repository is not written.
FUZZ_SECONDS ?= 60
fuzz: build-clang
	bash scripts/fuzz.sh build-clang $(FUZZ_SECONDS)

bench: build
	@for b in build/bench/*_bench; do echo "== $$b"; "$$b"; done
	@echo "== bench/python_bench.py"; /usr/bin/python3 bench/python_bench.py build

clean:
	rm -rf build build-asan build-clang
