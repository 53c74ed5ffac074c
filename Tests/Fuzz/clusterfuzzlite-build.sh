#!/usr/bin/env bash
# clusterfuzzlite-build.sh SOURCE WORK
# Runs .clusterfuzzlite/build.sh here as the fuzzing service would for
# libFuzzer with AddressSanitizer (its compiler variables and flags; WORK for
# its build folders, kept between runs), then each target it put into OUT
# over the seed corpus zipped beside it. The service's base image is not
# involved: this checks the build script and what it leaves in OUT.
set -euo pipefail
source_dir="$1" work="$2"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
build_seconds=900 run_seconds=120

flags="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
mkdir -p "$work"
if ! (cd "$source_dir" && env CC=clang-14 CXX=clang++-14 CFLAGS="$flags" CXXFLAGS="$flags" \
      LIB_FUZZING_ENGINE=-fsanitize=fuzzer OUT="$out" WORK="$work" SRC="$(dirname "$source_dir")" \
      timeout "$build_seconds" bash -eu .clusterfuzzlite/build.sh); then
  echo "clusterfuzzlite-build: build.sh failed or did not end within $build_seconds s" >&2
  exit 1
fi

for corpus in "$source_dir"/Tests/Fuzz/Corpus/*/; do
  target=$(basename "$corpus")
  for file in "$target" "${target}_seed_corpus.zip"; do
    [ -s "$out/$file" ] || { echo "clusterfuzzlite-build: build.sh left no $file in OUT" >&2; exit 1; }
  done
  seeds="$out/seeds-$target"
  mkdir "$seeds"
  unzip -q "$out/${target}_seed_corpus.zip" -d "$seeds"
  if ! (cd "$out" && timeout "$run_seconds" "./$target" -runs=0 -rss_limit_mb=2048 -timeout=10 "$seeds" \
        > "$out/$target.log" 2>&1); then
    tail -20 "$out/$target.log" >&2
    echo "clusterfuzzlite-build: $target failed on its seed corpus or did not end within $run_seconds s" >&2
    exit 1
  fi
  echo "$target: $(ls "$seeds" | wc -l) seeds run"
done
