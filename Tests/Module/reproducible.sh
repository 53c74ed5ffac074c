#!/usr/bin/env bash
# The module, and our firmware's components around it, built from two
# different folders give byte-identical images, equal to those of the main
# build.
set -euo pipefail
source_dir="$1"
reference="$2"
reference_dir="$(dirname "$reference")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
firmware=(Firmware/SecCore.efi Firmware/ResetVector.bin Firmware/PeiCore.efi Firmware/VariablePei.efi)
for copy in first second-folder; do
  mkdir -p "$work/$copy"
  cp -r "$source_dir/CMakeLists.txt" "$source_dir/cmake" "$source_dir/Include" \
        "$source_dir/Library" "$source_dir/ErrorLevelPei" "$source_dir/Firmware" "$work/$copy/"
  cmake -S "$work/$copy" -B "$work/$copy/out" -G Ninja -DPEIM_ONLY=ON > /dev/null
  cmake --build "$work/$copy/out" --target ErrorLevelPei SecCore ResetVector PeiCore VariablePei > /dev/null
done
cmp "$work/first/out/ErrorLevelPei.efi" "$work/second-folder/out/ErrorLevelPei.efi"
cmp "$work/first/out/ErrorLevelPei.efi" "$reference"
for f in "${firmware[@]}"; do
  cmp "$work/first/out/$f" "$work/second-folder/out/$f"
  cmp "$work/first/out/$f" "$reference_dir/$f"
done
echo "identical: $(stat -c %s "$reference") bytes; ${firmware[*]} too"
