#!/usr/bin/env bash
# Executions per second of the module fuzzer's two builds (a benchmark, not
# a test): the ASan/UBSan build the tests replay inputs with and the
# throughput build for campaigns, each on the committed seed corpus with the
# same fixed -seed and number of inputs, alternated in one run, in one
# process each. Prints one JSON line: {"sanitized": N, "throughput": M}.
#
#   scripts/fuzz-bench.sh [ROUNDS [RUNS]]   (default 3 rounds of 100000 inputs)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3} runs=${2:-100000}
for n in "$rounds" "$runs"; do
  case "$n" in ''|*[!0-9]*|0) echo "fuzz-bench: ROUNDS and RUNS must be positive numbers" >&2; exit 2 ;; esac
done

scripts/deps.sh > /dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build --target pei_fuzzers > /dev/null
targets=build/Tests/Fuzz/targets
seeds=Tests/Fuzz/Corpus/FuzzModule
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# run BUILD: nanoseconds one process takes for the inputs, new corpus
# entries kept apart so the seeds stay as they are.
run() {
  local corpus="$work/corpus" start end
  rm -rf "$corpus" && mkdir "$corpus"
  start=$(date +%s%N)
  if ! "$1" -runs="$runs" -seed=1 -use_value_profile=1 "$corpus" "$seeds" > "$work/log" 2>&1; then
    tail -20 "$work/log" >&2
    echo "fuzz-bench: $1 failed" >&2
    exit 1
  fi
  end=$(date +%s%N)
  echo $((end - start))
}

sanitized=0 throughput=0
for _ in $(seq "$rounds"); do
  sanitized=$((sanitized + $(run "$targets/FuzzModule")))
  throughput=$((throughput + $(run "$targets/throughput/FuzzModule")))
done
total=$((rounds * runs))
printf '{"sanitized": %d, "throughput": %d}\n' \
  $((total * 1000000000 / sanitized)) $((total * 1000000000 / throughput))
