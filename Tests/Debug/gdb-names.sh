#!/usr/bin/env bash
# Debian's gdb shows the module's names as written in the source, from the
# debug companion alone (no run): an inline-only function's linkage name, a
# breakpoint on an inlined function by its name, an address by the symbol
# table, and no MSVC decoration anywhere.
#   gdb-names.sh DEBUG_IMAGE
set -euo pipefail
debug_image="$1"
out="$(timeout 60 gdb -batch -nx -ex 'set width 0' -ex "add-symbol-file $debug_image -o 0xFFF00000" \
  -ex 'info functions PeekPeiServicesPointer' -ex 'break EFI_ERROR' \
  -ex "info symbol '(anonymous namespace)::ReportMessageRecord'" 2>&1)" || { echo "FAIL: gdb failed or timed out (60 s)"; exit 1; }
fail() { echo "FAIL: $1"; echo "--- gdb ---"; echo "$out"; exit 1; }
grep -Eq '^[0-9]+:	const EFI_PEI_SERVICES \*\*PeekPeiServicesPointer\(void\);$' <<< "$out" || fail "the inline function's name"
grep -Eq '^Breakpoint 1 at 0x[0-9a-f]+: EFI_ERROR\. \([0-9]+ locations\)$' <<< "$out" || fail "a breakpoint on EFI_ERROR"
grep -Eq '^\(anonymous namespace\)::ReportMessageRecord in section \.text$' <<< "$out" || fail "the symbol table's name"
if grep -q '@@' <<< "$out"; then fail "a decorated name"; fi
echo "gdb names: passed"
