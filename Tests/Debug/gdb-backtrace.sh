#!/usr/bin/env bash
# Debian's gdb, in batch mode, unwinds the running module from the debug
# companion's call-frame table: at a breakpoint in FUNCTION, `bt` lists the
# function and each caller up to the notification with the file and line of
# the call (read from the source here), and after the notification one frame,
# the platform's return point named by the platform's symbol file, where the
# backtrace ends without a note that it could not go on; `up` and `frame N`
# select each caller; `finish` lands on the caller's line, and from the
# notification on the platform's return point, whose backtrace is that frame.
#   gdb-backtrace.sh PEI_EMU DEBUG_IMAGE PLATFORM_SYMBOLS SOURCE_DIR FUNCTION
set -euo pipefail
pei_emu="$1"
debug_image="$2"
platform_symbols="$3"
source_dir="$4"
function="$5"

# The frames from the breakpoint outwards: "function|file|text of the call"
# (the first frame has no call).
case "$function" in
  AddGuidDataHob) frames=(
    "AddGuidDataHob|Library/PeiHobLib/HobLib.cpp|"
    "OnReadOnlyVariableReady|ErrorLevelPei/ErrorLevelPei.cpp|AddGuidDataHob(&Payload);") ;;
  CreateHobOfType) frames=(
    "CreateHobOfType|Library/PeiHobLib/HobLib.cpp|"
    "AddGuidDataHob|Library/PeiHobLib/HobLib.cpp|CreateHobOfType(kErrorLevelHobLength)"
    "OnReadOnlyVariableReady|ErrorLevelPei/ErrorLevelPei.cpp|AddGuidDataHob(&Payload);") ;;
  # CopyBytes reaches MoveBytes by a jump: its caller's call is the frame.
  MoveBytes) frames=(
    "MoveBytes|Library/BaseMemoryLibRepStr/CopyMem.cpp|"
    "AddGuidDataHob|Library/PeiHobLib/HobLib.cpp|return CopyBytes(Hob + 1, Data, kErrorLevelHobDataLength);"
    "OnReadOnlyVariableReady|ErrorLevelPei/ErrorLevelPei.cpp|AddGuidDataHob(&Payload);") ;;
  ReportStatusWithData) frames=(
    "ReportStatusWithData|Library/PeiReportStatusCodeLib/ReportStatusCodeLib.cpp|"
    "(anonymous namespace)::ReportMessageRecord|Library/PeiDxeDebugLibReportStatusCode/DebugLib.cpp|ReportStatusWithData(EFI_DEBUG_CODE, kMessageValue"
    "(anonymous namespace)::EmitDebugMessageWithGate|Library/PeiDxeDebugLibReportStatusCode/DebugLib.cpp|  ReportMessageRecord(ErrorLevel, Format, Arguments);"
    "EmitDebugMessage|Library/PeiDxeDebugLibReportStatusCode/DebugLib.cpp|EmitDebugMessageWithGate(GateRead::Reporting, ErrorLevel, Format, Arguments);"
    "OnReadOnlyVariableReady|ErrorLevelPei/ErrorLevelPei.cpp|EmitDebugMessage(kHobErrorLevelMessageLevel,") ;;
  *) echo "gdb-backtrace.sh: no frames known for $function" >&2; exit 2 ;;
esac

fail_context="$function"
. "$(dirname "$0")/served-run.sh"
# The line of a call in the source: the text must occur once.
line_of() {  # line_of FILE TEXT
  local lines
  lines="$(grep -nF -- "$2" "$source_dir/$1" | cut -d: -f1)"
  [ "$(printf '%s\n' "$lines" | grep -c .)" -eq 1 ] || fail "'$2' is not one line of $1"
  echo "$lines"
}
quote() { printf '%s' "$1" | sed 's/[][().*^$+?{}|\\]/\\&/g'; }

"$pei_emu" run --gdb 0 > "$work/run.out" 2> "$work/run.err" &
emu_pid=$!
wait_for_port

last=$((${#frames[@]} - 1))
{
  echo "set pagination off"
  echo "set confirm off"
  echo "set width 0"
  echo "set style enabled off"
  echo "set architecture i386"
  echo "add-symbol-file $debug_image -o 0xFFF00000"
  echo "add-symbol-file $platform_symbols"
  echo "target remote 127.0.0.1:$port"
  echo "break $function"
  echo "continue"
  echo "echo ---bt\\n"
  echo "bt"
  echo "echo ---up\\n"
  echo "up"
  for i in "${!frames[@]}"; do
    echo "echo ---frame $i\\n"
    echo "frame $i"
  done
  echo "frame 0"
  echo "echo ---finish\\n"
  echo "finish"
  echo "delete"
  echo "echo ---notification\\n"
  echo "frame $((last - 1))"
  echo "echo ---finish notification\\n"
  echo "finish"
  echo "echo ---bt at the return point\\n"
  echo "bt"
  echo "echo ---end\\n"
  echo "kill"
} > "$work/session.gdb"

timeout 60 gdb -batch -nx -x "$work/session.gdb" > "$work/gdb.out" 2>&1 || fail "gdb failed or timed out (60 s)"
wait "$emu_pid" || true
emu_pid=""

bt="$(sed -n '/^---bt$/,/^---up$/p' "$work/gdb.out")"
return_point='#[0-9]+  0x00030000 in PeiPlatformReturn \(\)'
for i in "${!frames[@]}"; do
  IFS='|' read -r name file call <<< "${frames[$i]}"
  if [ "$i" -eq 0 ]; then
    pattern="^#0  $(quote "$name") \(.*\) at $(quote "$file"):[0-9]+\$"
  else
    pattern="^#$i  0x[0-9a-f]+ in $(quote "$name") \(.*\) at $(quote "$file"):$(line_of "$file" "$call")\$"
  fi
  grep -Eq -- "$pattern" <<< "$bt" || fail "bt frame #$i (no match for: $pattern)"
done
# After the notification: the platform's return point and no other frame,
# and no note that gdb could not unwind further.
extra="$(grep -E '^#[0-9]+ ' <<< "$bt" | tail -n +$((last + 2)))"
[ "$(grep -c . <<< "$extra")" -eq 1 ] && grep -Eqx "$return_point" <<< "$extra" ||
  fail "frames after the notification, not the return point alone: $extra"
! grep -q 'Backtrace stopped' "$work/gdb.out" || fail "gdb: $(grep 'Backtrace stopped' "$work/gdb.out" | head -n 1)"

IFS='|' read -r caller caller_file caller_call <<< "${frames[1]}"
caller_line="$(line_of "$caller_file" "$caller_call")"
up="$(sed -n '/^---up$/{n;p;q}' "$work/gdb.out")"
grep -Eq "^#1  0x[0-9a-f]+ in $(quote "$caller") \(.*\) at $(quote "$caller_file"):$caller_line\$" <<< "$up" ||
  fail "up: $up"
# frame N selects each level, shown as bt shows it.
for i in "${!frames[@]}"; do
  IFS='|' read -r name file call <<< "${frames[$i]}"
  [ "$i" -eq 0 ] && continue
  shown="$(sed -n "/^---frame $i\$/{n;p;q}" "$work/gdb.out")"
  grep -Eq -- "^#$i  0x[0-9a-f]+ in $(quote "$name") \(.*\) at $(quote "$file"):$(line_of "$file" "$call")\$" <<< "$shown" ||
    fail "frame $i: $shown"
done
finish="$(sed -n '/^---finish$/,/^---notification$/p' "$work/gdb.out")"
grep -Eq "^0x[0-9a-f]+ in $(quote "$caller") \(.*\) at $(quote "$caller_file"):$caller_line\$" <<< "$finish" ||
  fail "finish: not landing on $caller at line $caller_line"
grep -Eq '^Value returned is ' <<< "$finish" || fail "finish: no value returned"
# From the notification: the platform's return point, the only frame there.
shown="$(sed -n '/^---notification$/{n;p;q}' "$work/gdb.out")"
grep -Eq "^#$((last - 1))  (0x[0-9a-f]+ in )?OnReadOnlyVariableReady " <<< "$shown" ||
  fail "frame $((last - 1)) after finish, not the notification: $shown"
finish="$(sed -n '/^---finish notification$/,/^---bt at the return point$/p' "$work/gdb.out")"
grep -Eqx "0x00030000 in PeiPlatformReturn \(\)" <<< "$finish" ||
  fail "finish from the notification: not landing on the platform's return point"
grep -Eq '^Value returned is ' <<< "$finish" || fail "finish from the notification: no value returned"
bt="$(sed -n '/^---bt at the return point$/,/^---end$/p' "$work/gdb.out" | grep -E '^#[0-9]+ ' || true)"
grep -Eqx "#0  0x00030000 in PeiPlatformReturn \(\)" <<< "$bt" && [ "$(grep -c . <<< "$bt")" -eq 1 ] ||
  fail "bt at the return point: $bt"
echo "gdb backtrace ($function): passed"
