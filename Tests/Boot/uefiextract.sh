#!/usr/bin/env bash
# UEFIExtract (Debian's uefitool-cli), an independent reader of firmware
# images, reads the flash image without a complaint about checksums, the
# volume top file or anything else, and finds both volumes, the volume top
# file holding the SEC core, the PEI core and every PEIM. Its one remark is
# allowed: the module's TE image is in the volume byte for byte, linked for
# 0 (the PEI core loads it into RAM), and UEFIExtract expects a TE image in
# flash to be linked for where it lies ("checkTeImageBase: TE image base is
# neither zero, nor original, nor adjusted, nor top-swapped").
#   uefiextract.sh UEFIEXTRACT FLASH_IMAGE
set -euo pipefail
uefiextract="$1"
image="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $1"
  echo "--- UEFIExtract ---"; cat "$work/out" 2>/dev/null || true
  echo "--- report ---"; cat "$work/image.fd.report.txt" 2>/dev/null || true
  exit 1
}
expect() {  # expect REGEX WHAT
  grep -Eq -- "$1" "$work/image.fd.report.txt" || fail "$2 (no match for: $1)"
}

cp "$image" "$work/image.fd"
(cd "$work" && "$uefiextract" image.fd report) > "$work/out" 2>&1 || fail "UEFIExtract failed"
if grep -v '^checkTeImageBase: TE image base is neither zero, nor original, nor adjusted, nor top-swapped$' "$work/out" | grep -q .; then
  fail "UEFIExtract complained"
fi
[ "$(grep -c '^checkTeImageBase' "$work/out")" -le 1 ] || fail "more than the module's TE image is not linked for its place"
expect '^ Volume +\| NVRAM +\| 00000000 \| 00010000 ' "the NV-storage volume at the bottom"
expect '^ Volume +\| FFSv2 +\| 00010000 \| 00030000 ' "the boot firmware volume above it"
expect '^ File +\| SEC core +\| [0-9A-F]+ \| [0-9A-F]+ \| [0-9A-F]+ \| -- 1BA0062E-C779-4582-8566-336AE8F78F09 \| SecCore$' \
  "the SEC core as the volume top file"
expect '^ File +\| PEI core +\| .* \| PeiCore$' "the PEI core"
expect '^ File +\| PEI module +\| .* \| VariablePei$' "the variable PEIM"
expect '^ File +\| PEI module +\| .* -- B3627776-504D-42BA-863D-49C2DC4A76C0 \| ErrorLevelPei$' "the module"
echo "UEFIExtract: passed"
