#!/bin/sh
# A CTest test of a command's output that checks its exit status too (a
# PASS_REGULAR_EXPRESSION alone passes whatever the status): runs COMMAND,
# shows what it printed, and passes when it exits with STATUS (default 0) and
# a line of its output (stdout and stderr) matches the extended regular
# expression REGEX. Otherwise it fails naming what was wrong.
#
#   expect-output.sh [--status STATUS] REGEX COMMAND [ARGUMENTS...]
want=0
if [ "$1" = "--status" ]; then want=$2; shift 2; fi
if [ $# -lt 2 ]; then
  echo "usage: expect-output.sh [--status STATUS] REGEX COMMAND [ARGUMENTS...]" >&2
  exit 2
fi
pattern=$1
shift
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -ne "$want" ]; then
  echo "expect-output: $1 exited with status $status, not $want" >&2
  exit 1
fi
if ! printf '%s\n' "$output" | grep -Eq -- "$pattern"; then
  echo "expect-output: no line of the output of $1 matches: $pattern" >&2
  exit 1
fi
