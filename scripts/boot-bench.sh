#!/usr/bin/env bash
# Figures of the firmware booted on QEMU's PC (a benchmark, not a test):
# the bytes of each component and of the flash image, and the time from
# QEMU's start to the module's HobErrorLevel line on COM1, with TCG and with
# KVM side by side, alternated in one run.
#
#   scripts/boot-bench.sh [ROUNDS]      (default 5 boots each)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
case "$rounds" in ''|*[!0-9]*|0) echo "boot-bench: ROUNDS must be a positive number" >&2; exit 2 ;; esac

scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build --target ErrorLevelPei_flash > /dev/null
image=build/ErrorLevelPei.fd

echo "Bytes (image files as linked, and the FFS files in the boot firmware volume):"
for f in build/Firmware/SecCore.efi build/Firmware/ResetVector.bin build/Firmware/PeiCore.efi \
         build/Firmware/VariablePei.efi build/ErrorLevelPei.efi build/ErrorLevelPei.ffs; do
  printf '  %-34s %7d\n' "$f" "$(stat -c %s "$f")"
done
# The listing's lines: "file 0xOFFSET GUID TYPE size 0xSIZE ...", then its
# sections, the user-interface one with the name.
pad=0 type="" size=0
while read -r first _ third fourth _ sixth _; do
  if [ "$first" = file ]; then
    type=$fourth size=$((sixth))
    [ "$type" = PAD ] && pad=$((pad + size)) && type=""
  elif [ "$first" = section ] && [ "$third" = USER_INTERFACE ] && [ -n "$type" ]; then
    printf '  FFS %-8s %-25s %7d\n' "$type" "$sixth" "$size"
    type=""
  fi
done < <(build/pei-emu fv show "$image")
used=$((0x30000 - pad))
printf '  %-34s %7d (of %d)\n' "boot firmware volume, files" "$used" $((0x30000))
printf '  %-34s %7d\n' "$image" "$(stat -c %s "$image")"

# Milliseconds from QEMU's start to the HobErrorLevel line.
boot_ms() {
  local start line
  start=$(date +%s%N)
  while IFS= read -r line; do
    if [[ $line == *"HobErrorLevel : "* ]]; then
      echo $(( ($(date +%s%N) - start) / 1000000 ))
      return
    fi
  done < <(timeout 120 qemu-system-i386 -M pc -m 64 -no-reboot -nodefaults -display none -monitor none -net none \
             -serial stdio -device isa-debug-exit,iobase=0xf4,iosize=0x04 -bios "$image" "$@" 2>&1 || true)
  echo "none"
}

kvm=1
[ -r /dev/kvm ] && [ -w /dev/kvm ] || kvm=0
tcg_times=() kvm_times=()
for _ in $(seq "$rounds"); do
  tcg_times+=("$(boot_ms -accel tcg)")
  [ "$kvm" = 1 ] && kvm_times+=("$(boot_ms -accel kvm -cpu host)")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print (NR ? a[int((NR + 1) / 2)] : "none") }'; }
echo "Milliseconds from QEMU's start to 'HobErrorLevel' ($rounds boots each, alternated):"
echo "  TCG: ${tcg_times[*]} (median $(median "${tcg_times[@]}"))"
if [ "$kvm" = 1 ]; then
  echo "  KVM: ${kvm_times[*]} (median $(median "${kvm_times[@]}"))"
else
  echo "  KVM: skipped (/dev/kvm does not open)"
fi
