# The two commands: `make demo` runs the main job, `make test` runs every test.
# Both install what is missing first.
.PHONY: all deps build build-asan build-clang demo test test-asan test-clang bench fuzz install uninstall clean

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

# Works in a temporary pool directory, which it names and removes (pools, their semaphores and
# all): the user's own pools are never touched.
demo: build
	@pools=$$(mktemp -d); \
	echo "make demo: the C program works in the temporary pool directory $$pools"; \
	./build/examples/quorlane_demo "$$pools"; status=$$?; \
	./build/cli/quorlane --dir "$$pools" rm --force demo >/dev/null 2>&1; rm -rf "$$pools"; \
	echo "make demo: removed $$pools"; \
	[ $$status -eq 0 ] || exit $$status; \
	echo; bash scripts/demo.sh build/cli/quorlane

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

# make install [PREFIX=/usr/local] [DESTDIR=staging]: the library with its soname links, both
# headers, the command, quorlane.pc, the CMake package, the manual page, the bash completion and
# the licence. The list of what was written is kept for make uninstall.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"
	sed "s|^|$(DESTDIR)|" build/install_manifest.txt > build/installed-files.txt

uninstall:
	bash scripts/uninstall.sh build/installed-files.txt

bench: build
	@for b in build/bench/*_bench; do echo "== $$b"; "$$b"; done
	@echo "== bench/python_bench.py"; /usr/bin/python3 bench/python_bench.py build

clean:
	rm -rf build build-asan build-clang
