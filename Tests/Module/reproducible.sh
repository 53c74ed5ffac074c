#!/usr/bin/env bash
# The module built from two different folders gives byte-identical images,
# equal to the one of the main build.
set -euo pipefail
source_dir="$1"
reference="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for copy in first second-folder; do
  mkdir -p "$work/$copy"
  cp -r "$source_dir/CMakeLists.txt" "$source_dir/cmake" "$source_dir/Include" \
        "$source_dir/Library" "$source_dir/ErrorLevelPei" "$work/$copy/"
  cmake -S "$work/$copy" -B "$work/$copy/out" -G Ninja -DPEIM_ONLY=ON > /dev/null
  cmake --build "$work/$copy/out" --target ErrorLevelPei > /dev/null
done
cmp "$work/first/out/ErrorLevelPei.efi" "$work/second-folder/out/ErrorLevelPei.efi"
cmp "$work/first/out/ErrorLevelPei.efi" "$reference"
echo "identical: $(stat -c %s "$reference") bytes"
