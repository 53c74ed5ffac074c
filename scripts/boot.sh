#!/usr/bin/env bash
# Builds the flash image of our firmware around the module and boots it on
# QEMU's PC from the reset vector, COM1 on this terminal.
#
#   scripts/boot.sh [--kvm] [--gdb [--gdb-port N]] [variable options of `pei-emu flash build`]
#
# Without variable options the image is build/ErrorLevelPei.fd (the built-in
# default variable); with them (--preset 2, --levels INFO,ERROR, --varstore
# dump.bin, ...) it is written to build/boot/ErrorLevelPei.fd.
# --kvm runs the guest through /dev/kvm (-accel kvm -cpu host); the default
# is TCG, QEMU's own emulation.
# --gdb starts QEMU halted at the reset vector with its gdb stub on
# 127.0.0.1 and prints the gdb command line that attaches with the symbols
# of every component.
# Exit status: 0 when the PEI phase completed, 3 after a processor exception,
# 2 for bad options, otherwise QEMU's or the build's own.
set -euo pipefail
cd "$(dirname "$0")/.."

accel=(-accel tcg)
gdb=0
gdb_port=1234
variable=()
while [ $# -gt 0 ]; do
  case "$1" in
    --kvm) accel=(-accel kvm -cpu host) ;;
    --gdb) gdb=1 ;;
    --gdb-port)
      [ $# -ge 2 ] || { echo "boot.sh: --gdb-port needs a port number" >&2; exit 2; }
      case "$2" in ''|*[!0-9]*) echo "boot.sh: --gdb-port: '$2' is not a port number" >&2; exit 2 ;; esac
      [ "$2" -ge 1 ] && [ "$2" -le 65535 ] || { echo "boot.sh: --gdb-port: $2 is not a port number" >&2; exit 2; }
      gdb_port=$2
      shift ;;
    *) variable+=("$1") ;;
  esac
  shift
done

scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build --target ErrorLevelPei_flash > /dev/null

image=build/ErrorLevelPei.fd
symbols=build/ErrorLevelPei.gdb
if [ "${#variable[@]}" -gt 0 ]; then
  mkdir -p build/boot
  image=build/boot/ErrorLevelPei.fd
  symbols=build/boot/ErrorLevelPei.gdb
  build/pei-emu flash build --out "$image" --gdb-script "$symbols" "${variable[@]}" > /dev/null
fi

qemu=(qemu-system-i386 -M pc -m 64 -no-reboot -nodefaults -display none -monitor none -net none
      -serial stdio -device isa-debug-exit,iobase=0xf4,iosize=0x04 -bios "$image" "${accel[@]}")
if [ "$gdb" = 1 ]; then
  qemu+=(-S -gdb "tcp:127.0.0.1:$gdb_port")
  echo "QEMU waits at the reset vector; attach with:"
  echo "  gdb -q -x $PWD/$symbols -ex 'target remote 127.0.0.1:$gdb_port'"
fi

status=0
"${qemu[@]}" || status=$?
# isa-debug-exit: the firmware's value V ends QEMU with (V << 1) | 1.
case "$status" in
  33) exit 0 ;;   # the PEI phase completed
  35) exit 3 ;;   # a processor exception ended the boot
  *) exit "$status" ;;
esac
