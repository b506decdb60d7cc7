# Two commands do all the set-up:
#   make example   build (Release) and run the main job on the bundled example
#   make check     build, then run every test, also under AddressSanitizer
#                  and UndefinedBehaviorSanitizer
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: all deps build build-asan example check bench fuzz clean

all: build

# The Debian packages beyond the machine's base (scripts/deps.sh lists them).
deps:
	sh scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSPRIG_SANITIZE=ON -DSPRIG_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

example: build
	sh examples/run.sh $(BUILD)

check: build build-asan
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

bench: build
	bash bench/run.sh $(BUILD)

fuzz:
	bash fuzz/run.sh
