#!/usr/bin/env bash
# Figures of a debug run (a benchmark, not a test): `pei-emu run --gdb 0`
# with Debian's gdb attached that continues to the end, beside the same run
# without a debugger: the wall time and peak memory of the process, and for
# the debug run the time from gdb hearing the exit reply to the process's
# end. Each figure is the median of the rounds.
#
#   scripts/gdb-bench.sh [ROUNDS] [BUILD_DIR]   (default 5 rounds, build/)
# The peak memory comes from GNU time (/usr/bin/time, Debian's time package).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
build=${2:-build}
case "$rounds" in ''|*[!0-9]*|0) echo "gdb-bench: ROUNDS must be a positive number" >&2; exit 2 ;; esac

if [ "$build" = build ]; then
  scripts/deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
cmake --build "$build" --target pei-emu ErrorLevelPei > /dev/null
pei_emu="$build/pei-emu"
gnu_time=/usr/bin/time
[ -x "$gnu_time" ] || gnu_time=""

work="$(mktemp -d)"
emu_pid=""
cleanup() {
  if [ -n "$emu_pid" ] && kill -0 "$emu_pid" 2>/dev/null; then kill "$emu_pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# run_timed PREFIX COMMAND...: runs COMMAND, its peak KiB into PREFIX.kib.
run_timed() {
  local prefix=$1; shift
  if [ -n "$gnu_time" ]; then
    "$gnu_time" -f '%M' -o "$prefix.kib" "$@"
  else
    "$@"
  fi
}

plain_round() {
  local start end
  start=$(now_ms)
  run_timed "$work/plain" "$pei_emu" run > /dev/null
  end=$(now_ms)
  echo $((end - start)) >> "$work/plain.ms"
  [ -z "$gnu_time" ] || cat "$work/plain.kib" >> "$work/plain.kibs"
}

debug_round() {
  local start end exited port=""
  start=$(now_ms)
  run_timed "$work/debug" "$pei_emu" run --gdb 0 > "$work/run.out" 2> "$work/run.err" &
  emu_pid=$!
  for _ in $(seq 300); do
    port="$(grep -oE 'listening on 127\.0\.0\.1:[0-9]+' "$work/run.err" | grep -oE '[0-9]+$' || true)"
    [ -n "$port" ] && break
    sleep 0.01
  done
  [ -n "$port" ] || { echo "gdb-bench: pei-emu never said where it listens" >&2; exit 1; }
  # gdb's line for the exit reply, stamped as it comes.
  gdb -batch -nx -ex 'set architecture i386' -ex "target remote 127.0.0.1:$port" -ex continue 2>&1 |
    while IFS= read -r line; do
      case "$line" in *"exited normally"*) now_ms > "$work/exited" ;; esac
    done
  wait "$emu_pid"
  end=$(now_ms)
  emu_pid=""
  [ -s "$work/exited" ] || { echo "gdb-bench: gdb never heard the exit reply" >&2; exit 1; }
  exited=$(cat "$work/exited")
  rm -f "$work/exited"
  echo $((end - start)) >> "$work/debug.ms"
  echo $((end - exited)) >> "$work/exit.ms"
  [ -z "$gnu_time" ] || cat "$work/debug.kib" >> "$work/debug.kibs"
}

for _ in $(seq "$rounds"); do
  plain_round
  debug_round
done

echo "pei-emu run of the module, median of $rounds rounds each:"
printf '  %-44s %8s ms\n' "without a debugger: wall time" "$(median < "$work/plain.ms")"
printf '  %-44s %8s ms\n' "with gdb (attach, continue): wall time" "$(median < "$work/debug.ms")"
printf '  %-44s %8s ms\n' "with gdb: from the exit reply to the end" "$(median < "$work/exit.ms")"
if [ -n "$gnu_time" ]; then
  printf '  %-44s %8s KiB\n' "without a debugger: peak memory" "$(median < "$work/plain.kibs")"
  printf '  %-44s %8s KiB\n' "with gdb: peak memory" "$(median < "$work/debug.kibs")"
else
  echo "  peak memory: not measured (GNU time, /usr/bin/time, is not installed)"
fi
