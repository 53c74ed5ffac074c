#!/usr/bin/env bash
# Debian's gdb, in batch mode, with gdb's `monitor` commands and the tool's
# live console, attached the way `pei-emu run --gdb 0` says.
#   gdb-monitor.sh PEI_EMU SOURCE_DIR reset|guard|hobs|console|script
# reset:   a breakpoint in the notification, `monitor reset` (gdb then at
#          the entry point), the same breakpoint hit again in the new run,
#          which ends normally and whose console says it started again.
# guard:   at the SIGSEGV stop of a guard (CreateHob hands out flash), a
#          reset runs the module again, to the same guard, and the run ends
#          with that signal.
# hobs:    `monitor hobs` after CreateHob shows the module's new HOB.
# console: at a breakpoint after the module's message, the message is on
#          the pipe the tool's stdout goes to while the guest is held; the
#          status codes, the PPIs and an unknown command.
# script:  gdb attached by `gdb -x` on the --gdb-script file alone.
# In both, the backtrace at that breakpoint ends on the platform's return
# point, named by the platform's symbol file the attach commands load.
# Every mode but script attaches with the one command line the tool prints.
set -euo pipefail
pei_emu="$1"
source_dir="$2"
mode="$3"

# emu_pid will be the subshell around the tool's pipe: the tool and cat are
# its children, ended with it (a tool left waiting for gdb would hold the test).
. "$(dirname "$0")/served-run.sh"
count() {  # count FILE REGEX
  grep -Ec -- "$2" "$1" || true
}

cd "$work"
# The tool's stdout is a pipe (cat copies what comes through it at once),
# as a terminal or a log collector would read it.
: > run.err  # there before the tool starts: the loop below reads it at once
run_args=()
if [ "$mode" = guard ]; then run_args=(--fail CreateHob=EFI_SUCCESS@0xFFF00000); fi
{ "$pei_emu" run --gdb 0 --gdb-script attach.gdb "${run_args[@]}" 2> run.err | cat > run.out; exit "${PIPESTATUS[0]}"; } &
emu_pid=$!
attach=""
for _ in $(seq 300); do
  attach="$(sed -n 's/^gdb: attach: //p' run.err || true)"
  [ -n "$attach" ] && [ -s attach.gdb ] && break
  kill -0 "$emu_pid" 2>/dev/null || fail "pei-emu ended before it said how to attach"
  sleep 0.1
done
[ -n "$attach" ] || fail "pei-emu never printed the command that attaches gdb"
case "$attach" in
  "gdb -q "*"-ex 'add-symbol-file $(dirname "$pei_emu")/ErrorLevelPei.debug.efi -o 0xFFF00000'"*"-ex 'add-symbol-file $(dirname "$pei_emu")/pei-emu-platform.debug.elf'"*"-ex 'target remote 127.0.0.1:"[0-9]*"'") ;;
  *) fail "the attach command loads no symbols or attaches nowhere: $attach" ;;
esac

file="ErrorLevelPei/ErrorLevelPei.cpp"
message_line="$(grep -n 'EmitDebugMessage(kHobErrorLevelMessageLevel' "$source_dir/$file" | cut -d: -f1)"

{
  echo "set pagination off"
  echo "set width 0"
  echo "set style enabled off"
  case "$mode" in
    reset)
      echo "break OnReadOnlyVariableReady"
      echo "continue"
      echo "monitor reset"
      echo 'p $pc'
      echo "continue"
      echo "continue"
      ;;
    guard)
      echo "continue"
      echo "monitor reset"
      echo "continue"
      echo "continue"
      ;;
    hobs)
      echo "break CreateHobOfType"
      echo "continue"
      echo "finish"
      echo "monitor hobs"
      echo "break $file:$message_line"
      echo "continue"
      echo "monitor hobs"
      echo "continue"
      ;;
    console|script)
      echo "monitor help"
      echo "break $file:$message_line"
      echo "continue"
      echo "bt"
      echo "next"
      # cat copies the pipe to run.out as it reads it: a few seconds for it to get its turn.
      echo "shell for _ in \$(seq 50); do grep -q 'HobErrorLevel : 0x8800004F' run.out && break; sleep 0.1; done; echo \"console before the end: \$(grep -c 'HobErrorLevel : 0x8800004F' run.out)\""
      echo "monitor status-codes"
      echo "monitor ppis"
      echo "monitor frobnicate now"
      echo "continue"
      ;;
  esac
} > session.gdb

if [ "$mode" = script ]; then
  timeout 120 gdb -batch -nx -x attach.gdb -x session.gdb > gdb.out 2>&1 || fail "gdb failed or timed out"
else
  # Not in batch mode (which answers every question itself): a question
  # would show, answered from the closed input.
  timeout 120 bash -c "$attach -nx -x session.gdb < /dev/null" > gdb.out 2>&1 || fail "gdb failed or timed out"
fi
status=0
wait "$emu_pid" || status=$?
emu_pid=""
if [ "$mode" = guard ]; then
  [ "$status" -eq 3 ] || fail "pei-emu exited with $status, not 3 (a guard fired)"
  expect gdb.out '^Program terminated with signal SIGSEGV, Segmentation fault\.$' "the end of the run"
else
  [ "$status" -eq 0 ] || fail "pei-emu exited with $status"
  expect gdb.out '^\[Inferior 1 \(Remote target\) exited normally\]$' "the exit reply"
fi
grep -q "(y or n)" gdb.out && fail "gdb asked a question"

case "$mode" in
  reset)
    [ "$(count gdb.out '^Breakpoint 1, OnReadOnlyVariableReady ')" -eq 2 ] || fail "the breakpoint not hit again after the reset"
    expect gdb.out '^reset: the run starts again; stopped at its first instruction, ErrorLevelPeiEntry' "the reset's reply"
    # The attach commands' hook: gdb reads the new run's registers, not those it had.
    expect gdb.out '^\$1 = .* 0xfff00220 <ErrorLevelPeiEntry' "gdb at the entry point after the reset"
    # The console of both runs: the reset between the first run's entry point and the second's.
    expect run.out '^reset: the debugger reset the run; it starts again from its first instruction$' "the reset on the console"
    [ "$(count run.out '^PEIM ErrorLevelPei: entry point returned EFI_SUCCESS')" -eq 2 ] || fail "not two entry points"
    [ "$(count run.out 'HobErrorLevel : 0x8800004F')" -eq 1 ] || fail "the message not once, in the second run"
    [ "$(sed -n '/^reset: /,$p' run.out | grep -c 'HobErrorLevel : 0x8800004F')" -eq 1 ] || fail "the message before the reset"
    # The new run's HOB list is a fresh one: one error-level HOB.
    [ "$(count run.out 'GUID_EXTENSION length 0x0020 GUID 091AAE73-6D75-479E-8D16-8E38D8C858C6')" -eq 1 ] || fail "HOBs of the first run kept"
    ;;
  guard)
    [ "$(count gdb.out '^Program received signal SIGSEGV, Segmentation fault\.$')" -eq 2 ] || fail "not the guard in both runs"
    [ "$(count gdb.out '^pei-emu: guard: write to flash at 0xFFF000[0-9A-F]{2} ')" -eq 2 ] || fail "not the guard's message twice"
    expect gdb.out '^reset: the run starts again; stopped at its first instruction, ErrorLevelPeiEntry' "the reset's reply"
    expect run.out '^reset: the debugger reset the run; it starts again from its first instruction$' "the reset on the console"
    [ "$(count run.out '^PEIM ErrorLevelPei: entry point returned EFI_SUCCESS')" -eq 2 ] || fail "not two entry points"
    ;;
  hobs)
    [ "$(count gdb.out '^HOB list at 0x00200000, 3 HOBs:$')" -eq 2 ] || fail "the HOB list's head, twice"
    expect gdb.out '^  0x00200000 HANDOFF length 0x0038:$' "the PHIT"
    # Fresh from CreateHob behind the PHIT: header only, the rest the platform's fill.
    expect gdb.out '^  0x00200038 GUID_EXTENSION length 0x0020 GUID A5A5A5A5-A5A5-A5A5-A5A5-A5A5A5A5A5A5: a5 a5 a5 a5 a5 a5 a5 a5$' "the HOB CreateHob made"
    # Filled in: DebugMessageConfig's GUID and the mask.
    expect gdb.out '^  0x00200038 GUID_EXTENSION length 0x0020 GUID 091AAE73-6D75-479E-8D16-8E38D8C858C6: 4f 00 00 88 00 00 00 00$' "the module's HOB"
    [ "$(count gdb.out '^  0x00200058 END_OF_HOB_LIST length 0x0008$')" -eq 2 ] || fail "the end of the list, twice"
    ;;
  console|script)
    expect gdb.out '^  reset +start the run again' "monitor help"
    expect gdb.out '^  hobs +the HOB list' "monitor help: hobs"
    expect gdb.out '^console before the end: 1$' "the message on the pipe while the guest is held"
    expect gdb.out '^#1  0x00030000 in PeiPlatformReturn \(\)$' "the backtrace's last frame, the platform's return point"
    grep -q 'Backtrace stopped' gdb.out && fail "the backtrace did not end on the platform's return point"
    expect gdb.out '^1 status codes so far:$' "the status codes' head"
    expect gdb.out '^  1\. type 0x00000003 value 0x03050000: \[INFO\|ERROR\|WARN\] HobErrorLevel : 0x8800004F$' "the message, decoded"
    expect gdb.out '^1 PPIs installed:$' "the PPIs' head"
    expect gdb.out '^  2AB86EF5-ECB5-4134-B556-3854CA1FE1B4 PPI at 0x[0-9A-F]{8}, descriptor at 0x[0-9A-F]{8}$' "the variable PPI"
    expect gdb.out '^  dispatch on 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4: OnReadOnlyVariableReady \(0xFFF[0-9A-F]{5}\)' "the notification"
    expect gdb.out '^monitor: unknown command "frobnicate now"; `monitor help` lists the commands$' "an unknown command"
    ;;
esac
echo "gdb monitor ($mode): passed"
