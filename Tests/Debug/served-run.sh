# What the gdb test scripts share, sourced by each: a scratch folder removed
# at exit with the tool still running ended, the failure report, and the
# wait for the port a `pei-emu run --gdb 0` listens on.
#   fail_context: text put after "FAIL" (e.g. the case); emu_pid: the tool,
#   or the subshell around its pipe (its children are ended with it).
work="$(mktemp -d)"
emu_pid=""
fail_context="${fail_context:-}"
cleanup() {
  if [ -n "$emu_pid" ] && kill -0 "$emu_pid" 2>/dev/null; then pkill -P "$emu_pid" || true; kill "$emu_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL${fail_context:+ ($fail_context)}: $1"
  echo "--- gdb ---"; cat "$work/gdb.out" 2>/dev/null || true
  echo "--- pei-emu stdout ---"; cat "$work/run.out" 2>/dev/null || true
  echo "--- pei-emu stderr ---"; cat "$work/run.err" 2>/dev/null || true
  exit 1
}
expect() {  # expect FILE REGEX WHAT
  grep -Eq -- "$2" "$1" || fail "$3 (no match for: $2)"
}

# Sets port from the tool's "listening on 127.0.0.1:PORT" line in
# $work/run.err, waiting up to 30 s.
wait_for_port() {
  port=""
  for _ in $(seq 300); do
    port="$(grep -oE 'listening on 127\.0\.0\.1:[0-9]+' "$work/run.err" | grep -oE '[0-9]+$' || true)"
    [ -n "$port" ] && return 0
    kill -0 "$emu_pid" 2>/dev/null || fail "pei-emu ended before it listened"
    sleep 0.1
  done
  fail "pei-emu never said where it listens within 30 s"
}
