#!/usr/bin/env bash
# Debian's gdb, in batch mode, debugs the running module through
# `pei-emu run --gdb 0` with the symbols of the debug companion image.
#   gdb-session.sh PEI_EMU DEBUG_IMAGE SOURCE_DIR step|guard
# The symbols are loaded by the command the tool prints for the module.
# step:  stop at OnReadOnlyVariableReady on its first source line, `next`,
#        `info locals`, a watchpoint on the new HOB's payload that stops in
#        the copy, `finish` with EFI_SUCCESS in EAX, the run's exit.
# guard: CreateHob hands out flash; the module's write there is SIGSEGV with
#        the guard's message, and the run ends with that signal.
set -euo pipefail
pei_emu="$1"
debug_image="$2"
source_dir="$3"
mode="$4"

. "$(dirname "$0")/served-run.sh"

run_args=()
if [ "$mode" = guard ]; then run_args=(--fail CreateHob=EFI_SUCCESS@0xFFF00000); fi

# Port 0: the system picks a free port and the tool prints it, so parallel
# tests never collide.
"$pei_emu" run --gdb 0 "${run_args[@]}" > "$work/run.out" 2> "$work/run.err" &
emu_pid=$!
wait_for_port
# The image runs at 0xFFF00000 and is linked at 0: offset = load address - image base.
symbols="add-symbol-file $debug_image -o 0xFFF00000"
grep -qxF "gdb: ErrorLevelPei: symbols: $symbols" "$work/run.err" || fail "no symbol line for the module"

file="ErrorLevelPei/ErrorLevelPei.cpp"
first_line="$(grep -n 'Services = ReadPeiServicesPointer();' "$source_dir/$file" | cut -d: -f1)"
message_line="$(grep -n 'EmitDebugMessage(kHobErrorLevelMessageLevel' "$source_dir/$file" | cut -d: -f1)"
locate_line="$(grep -n 'Status = (\*Services)->LocatePpi(' "$source_dir/$file" | cut -d: -f1)"

{
  echo "set pagination off"
  echo "set confirm off"
  echo "set width 0"
  echo "set style enabled off"
  echo "set architecture i386"
  echo "$symbols"
  echo "target remote 127.0.0.1:$port"
  if [ "$mode" = step ]; then
    echo "break OnReadOnlyVariableReady"
    echo "continue"
    echo "next"
    echo "info locals"
    echo "break $file:$locate_line"
    echo "continue"
    echo "next"
    echo "delete"
    echo "break CreateHobOfType"
    echo "continue"
    echo "finish"
    echo 'watch -l *(unsigned int *)((char *)$ + 24)'
    echo "continue"
    echo "delete"
    echo "break $file:$message_line"
    echo "continue"
    echo "finish"
    echo 'p/x $eax'
    echo "continue"
  else
    echo "continue"
    echo 'p $pc'
    echo "continue"
  fi
} > "$work/session.gdb"

timeout 60 gdb -batch -nx -x "$work/session.gdb" > "$work/gdb.out" 2>&1 || fail "gdb failed, or its session did not end within 60 s"
timeout 20 tail --pid="$emu_pid" -f /dev/null || fail "pei-emu did not end within 20 s after the session"
status=0
wait "$emu_pid" || status=$?
emu_pid=""
out="$work/gdb.out"

expect "$work/run.err" '^gdb: listening on 127\.0\.0\.1:[0-9]+ \(loopback only\)' "the listening line"
if [ "$mode" = step ]; then
  expect "$out" "^Breakpoint 1, OnReadOnlyVariableReady \(.*\) at $file:$first_line\$" "the stop at the notification's first line"
  expect "$out" "^$((first_line + 1))[[:space:]]+if \(Services == NULL\) \{" "next reaching the following line"
  expect "$out" '^Services = 0x[0-9a-f]+$' "info locals: the services pointer"
  expect "$out" '^Config = \{PresetLevel = ' "info locals: the record"
  expect "$out" "^$((locate_line + 1))[[:space:]]+if \(EFI_ERROR\(Status\)\) \{" "next over the LocatePpi service call"
  expect "$out" '^Value returned is \$1 = \(VOID \*\) 0x[0-9a-f]+$' "finish of CreateHobOfType: the new HOB"
  expect "$out" '^Hardware watchpoint 4: -location' "the watchpoint set"
  # The payload held the platform's fill (0xA5A5A5A5); the copy brings the mask 0x8800004F.
  expect "$out" '^Old value = 2779096485$' "the payload before the copy"
  expect "$out" '^New value = 2281701455$' "the payload after the copy"
  expect "$out" ' in (MoveBytes|CopyBytes) \(DestinationBuffer=' "the watchpoint stopping in the copy"
  expect "$out" "^Breakpoint 5, OnReadOnlyVariableReady .* at $file:$message_line\$" "the stop before the message"
  expect "$out" '^Value returned is \$2 = 0$' "finish: EFI_SUCCESS"
  expect "$out" '^\$3 = 0x0$' "EAX after finish"
  expect "$out" '^\[Inferior 1 \(Remote target\) exited normally\]$' "the exit reply"
  [ "$status" -eq 0 ] || fail "pei-emu exited with $status"
  expect "$work/run.out" 'HobErrorLevel : 0x8800004F' "the console as without a debugger"
else
  expect "$out" '^pei-emu: guard: write to flash at 0xFFF000[0-9A-F]{2} ' "the guard's message on gdb's console"
  expect "$out" '^Program received signal SIGSEGV, Segmentation fault\.$' "the SIGSEGV stop"
  expect "$out" '^\$1 = .* 0xfff[0-9a-f]+ <' "the faulting instruction inside the image"
  expect "$out" '^Program terminated with signal SIGSEGV, Segmentation fault\.$' "the end of the run"
  [ "$status" -eq 3 ] || fail "pei-emu exited with $status, not 3 (a guard fired)"
fi
echo "gdb session ($mode): passed"
