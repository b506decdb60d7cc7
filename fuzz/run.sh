#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ and runs each for FUZZ_SECONDS
# (default 60), all at once. Inputs found interesting are kept in the build
# directory, never in the repository; crashes, hangs and out-of-memory
# reports are listed at the end, and any one of them makes the exit status 1.
#
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_TARGETS  targets to run (default: all)
#   FUZZ_BUILD    build directory (default: build-fuzz)
#   FUZZ_WORKERS  parallel processes per target (default 2: a single long
#                 process grows to the memory limit, as the readers keep what
#                 they read)
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
workers=${FUZZ_WORKERS:-2}
targets=${FUZZ_TARGETS:-"fuzz_cmdline fuzz_schema fuzz_table fuzz_tree fuzz_run fuzz_csv"}

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DSPRIG_FUZZ=ON -DSPRIG_TESTS=OFF -DSPRIG_BENCH=OFF >/dev/null || exit 1
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target $targets >/dev/null || exit 1

pids=()
names=()
for t in $targets; do
  work="$build/fuzz-work/$t"
  rm -rf "$work/artifacts"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -n "fuzz/corpus/$t"/* "$work/corpus/" 2>/dev/null
  dict=fuzz/dict/tokens.dict
  [ "$t" = fuzz_cmdline ] && dict=fuzz/dict/cmdline.dict
  # Everything the code reads or builds lives for the whole run by design,
  # so leak reports would list only that.
  args=(-max_total_time="$seconds" -detect_leaks=0 -timeout=10 -rss_limit_mb=4096
        -max_len=4096 -dict="$root/$dict" -artifact_prefix="$work/artifacts/"
        -print_final_stats=1)
  if [ "$workers" -gt 1 ]; then args+=(-fork="$workers"); fi
  echo "fuzzing $t for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/$t" "${args[@]}" "$work/corpus" >"$work/log.txt" 2>&1 &
  pids+=($!)
  names+=("$t")
done
# A fuzzer that stops with an error and leaves no finding did not run: that
# is a failure too, never "no findings".
failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    t=${names[$i]}
    if [ -z "$(ls -A "$build/fuzz-work/$t/artifacts" 2>/dev/null)" ]; then
      echo "FAILED $t: the fuzzer stopped without a finding; see $build/fuzz-work/$t/log.txt"
      failed=$((failed + 1))
    fi
  fi
done

found=0
for t in $targets; do
  work="$build/fuzz-work/$t"
  # The final statistics give the number of inputs run.
  runs=$(grep -a -o 'number_of_executed_units: *[0-9]*' "$work/log.txt" | tail -1 | grep -o '[0-9]*$')
  n=0
  for f in "$work/artifacts"/*; do
    [ -e "$f" ] || continue
    echo "FOUND $t: $f"
    n=$((n + 1))
  done
  echo "$t: ${runs:-?} runs, $n findings, corpus $(ls "$work/corpus" | wc -l) inputs (log: $work/log.txt)"
  found=$((found + n))
done
if [ "$found" -gt 0 ]; then
  echo "$found findings; replay one with: $build/fuzz/TARGET FILE"
  exit 1
fi
[ "$failed" -eq 0 ] || exit 1
echo "no findings"
