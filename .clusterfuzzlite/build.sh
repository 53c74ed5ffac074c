#!/bin/bash -eu
# Builds every fuzz target with the fuzzing service's compiler and flags
# ($CC, $CXX, $CFLAGS, $CXXFLAGS and $LIB_FUZZING_ENGINE, for libFuzzer) into
# $OUT: each target with its seed corpus beside it (<target>_seed_corpus.zip,
# the committed seeds and every regression input), FuzzModule with the
# module image it runs and its options (the value profile on). Runs from the
# repository root, as the service's image has it ($SRC/pei-emu).
root=$PWD
work=${WORK:-$(mktemp -d)}
: "${OUT:?OUT must name the folder the targets go to}"
: "${LIB_FUZZING_ENGINE:?LIB_FUZZING_ENGINE must give the engine to link with}"

# The module image, cross-built by the project's own clang rules (the
# service's flags are for host code only).
CFLAGS= CXXFLAGS= cmake -S "$root" -B "$work/peim" -G Ninja -DPEIM_ONLY=ON -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$work/peim" --target ErrorLevelPei > /dev/null

cmake -S "$root/Tests/Fuzz/Targets" -B "$work/targets" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" \
  -DPEI_SOURCE_DIR="$root" -DPEI_MODULE_IMAGE="$work/peim/ErrorLevelPei.efi" \
  -DPEI_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" > /dev/null
cmake --build "$work/targets" > /dev/null

for corpus in "$root"/Tests/Fuzz/Corpus/*/; do
  target=$(basename "$corpus")
  cp "$work/targets/$target" "$OUT/"
  seeds="$work/seeds/$target"
  rm -rf "$seeds" && mkdir -p "$seeds"
  cp "$corpus"* "$seeds/"
  if [ -d "$root/Tests/Fuzz/Regressions/$target" ]; then
    cp "$root/Tests/Fuzz/Regressions/$target"/* "$seeds/"
  fi
  rm -f "$OUT/${target}_seed_corpus.zip"
  (cd "$seeds" && zip -q -j "$OUT/${target}_seed_corpus.zip" ./*)
done
cp "$work/peim/ErrorLevelPei.efi" "$work/peim/ErrorLevelPei.map" "$OUT/"
printf '[libfuzzer]\nuse_value_profile = 1\n' > "$OUT/FuzzModule.options"
