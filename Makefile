# Two commands do all the set-up:
#   make example   build (Release) and run the main job on the bundled example
#   make check     build, then run every test, also under AddressSanitizer
#                  and UndefinedBehaviorSanitizer, and the tests of the
#                  threaded parts under ThreadSanitizer
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# The unit tests that run threads, built and run under ThreadSanitizer; of the
# learner's, the thread-count tests on 7 threads.
TSAN_TESTS ?= unit_par_read unit_threads unit_learn_rows unit_par_apply unit_csv_read
# Command-line cases run under TSan on 7 threads in chunks of 5 bytes: the
# parallel paths of import and predict.
TSAN_CLI_CASES ?= import_round_trip import_quoted_crlf_bom predict_fields_pass_through \
  predict_refusals like_round_trip
TSAN_LEARN_FILTER ?= threads/learn_threads.*/2

.PHONY: all deps build build-asan build-tsan example check bench bench-mpi bench-cluster fuzz clean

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

build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSPRIG_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS) unit_learn main sprig cli_runner

example: build
	sh examples/run.sh $(BUILD)

check: build build-asan build-tsan
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure
	for t in $(TSAN_TESTS); do TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/$$t || exit 1; done
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/unit_learn --gtest_filter='$(TSAN_LEARN_FILTER)'
	for c in $(TSAN_CLI_CASES); do \
	  TSAN_OPTIONS=halt_on_error=1 SPRIG_THREADS=7 SPRIG_CHUNK_BYTES=5 $(TSAN_BUILD)/tests/cli/cli_runner \
	    $(TSAN_BUILD)/main tests/cli/cases/$$c.case tests/cli/fixtures $(TSAN_BUILD)/sprig || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

bench: build
	bash bench/run.sh $(BUILD)

# learn spread over 1, 2, 4 and 8 processes with mpirun (bench/run_mpi.sh).
bench-mpi: build
	bash bench/run_mpi.sh $(BUILD)

# learn, class and split on 4 and 8 hosts rehearsed as network namespaces
# with delayed links (bench/run_cluster.sh; as root, installs iproute2 and
# vde2 when missing).
bench-cluster: build
	bash bench/run_cluster.sh $(BUILD)

fuzz:
	bash fuzz/run.sh
