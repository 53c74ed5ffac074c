#!/usr/bin/env bash
# Debian's gdb, in batch mode, on QEMU's gdb stub: the flash image boots from
# the reset vector under TCG with the symbols the flash builder's gdb script
# loads (SEC, PEI core and variable PEIM in place; the module when the PEI
# core has loaded it into RAM). It stops at OnReadOnlyVariableReady on its
# first source line, then before the HobErrorLevel message, and `finish`
# there gives EFI_SUCCESS in EAX; the boot then completes.
#   gdb-boot.sh QEMU FLASH_IMAGE GDB_SCRIPT SOURCE_DIR
set -euo pipefail
qemu="$1"
image="$2"
symbols="$3"
source_dir="$4"

work="$(mktemp -d)"
qemu_pid=""
cleanup() {
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then kill "$qemu_pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $1"
  echo "--- gdb ---"; cat "$work/gdb.out" 2>/dev/null || true
  echo "--- serial ---"; cat "$work/serial.out" 2>/dev/null || true
  echo "--- qemu ---"; cat "$work/qemu.err" 2>/dev/null || true
  exit 1
}
expect() {  # expect FILE REGEX WHAT
  grep -Eq -- "$2" "$1" || fail "$3 (no match for: $2)"
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port of its own for each run, so parallel tests never collide; QEMU
# refuses one that is taken, and the next is tried.
port=""
for attempt in $(seq 20); do
  candidate=$((20000 + ($$ * 7 + attempt * 131) % 20000))
  port_open "$candidate" && continue
  "$qemu" -M pc -m 64 -no-reboot -nodefaults -display none -monitor none -net none -accel tcg \
    -serial "file:$work/serial.out" -device isa-debug-exit,iobase=0xf4,iosize=0x04 -bios "$image" \
    -S -gdb "tcp:127.0.0.1:$candidate" 2> "$work/qemu.err" &
  qemu_pid=$!
  for _ in $(seq 100); do
    if port_open "$candidate"; then port=$candidate; break; fi
    kill -0 "$qemu_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] && break
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=""
done
[ -n "$port" ] || fail "QEMU's gdb stub never listened"

file="ErrorLevelPei/ErrorLevelPei.cpp"
first_line="$(grep -n 'Services = ReadPeiServicesPointer();' "$source_dir/$file" | cut -d: -f1)"
message_line="$(grep -n 'EmitDebugMessage(kHobErrorLevelMessageLevel' "$source_dir/$file" | cut -d: -f1)"

{
  echo "set width 0"
  echo "set style enabled off"
  echo "set breakpoint pending on"
  echo "source $symbols"
  echo "target remote 127.0.0.1:$port"
  echo "break OnReadOnlyVariableReady"
  echo "continue"
  echo "break $file:$message_line"
  echo "continue"
  echo "finish"
  echo 'p/x $eax'
  echo "delete"
  echo "continue"
} > "$work/session.gdb"

timeout 120 gdb -batch -nx -x "$work/session.gdb" > "$work/gdb.out" 2>&1 || true
status=0
timeout 60 tail --pid="$qemu_pid" -f /dev/null || fail "QEMU did not end after the session"
wait "$qemu_pid" || status=$?
qemu_pid=""
out="$work/gdb.out"

expect "$out" "OnReadOnlyVariableReady \(.*\) at $file:$first_line\$" "the stop at the notification's first line"
expect "$out" "OnReadOnlyVariableReady .* at $file:$message_line\$" "the stop before the message"
expect "$out" '^Value returned is \$1 = 0$' "finish: EFI_SUCCESS"
expect "$out" '^\$2 = 0x0$' "EAX after finish"
[ "$status" -eq 33 ] || fail "QEMU exited with $status, not 33 (the PEI phase complete)"
expect "$work/serial.out" 'HobErrorLevel : 0x8800004F' "the console as without a debugger"
echo "gdb on QEMU: passed"
