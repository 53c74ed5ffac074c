#!/usr/bin/env bash
# guest-feedback.sh TARGET
# The module fuzzer (TARGET: its throughput build), from an empty corpus in a
# run bounded by its number of inputs, finds the debug switch HOB among the
# HOBs its inputs name: a GUID no block leads to byte by byte, so only the
# guest's comparisons can. The same run steered by the blocks alone
# (FUZZ_MODULE_COMPARES=0) finds nothing of the kind.
set -euo pipefail
target="$1"
runs=300000
seconds=120
# The GUID 31271B47-5E95-437C-A500-48232F260E88 as its bytes lie in a HOB
# (Data1 to Data3 little-endian), in the notation of a described scenario:
# a GUID HOB's header (type 4, a length, reserved), then its name.
hob='HOB: 4 0 [0-9A-F]+ [0-9A-F]+ 0 0 0 0 47 1B 27 31 95 5E 7C 43 A5 0 48 23 2F 26 E 88'
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# found NAME [VAR=VALUE]: fuzzes into a corpus of its own, then prints how
# many of the inputs kept there name the debug switch HOB.
found() {
  local corpus="$work/$1"
  mkdir -p "$corpus"
  if ! env "${@:2}" timeout "$seconds" "$target" -runs="$runs" -seed=1 -use_value_profile=1 \
      -artifact_prefix="$work/" "$corpus" > "$work/$1.log" 2>&1; then
    tail -20 "$work/$1.log" >&2
    echo "guest-feedback: the $1 run of $runs inputs failed or did not end within $seconds s" >&2
    exit 1
  fi
  FUZZ_MODULE_DESCRIBE=1 timeout "$seconds" "$target" "$corpus"/* 2>&1 | grep -cE "$hob" || true
}

steered=$(found compares)
control=$(found blocks-only FUZZ_MODULE_COMPARES=0)
echo "inputs naming the debug switch HOB after $runs runs: $steered with the guest's comparisons, $control without"
if [ "$steered" -eq 0 ]; then
  echo "guest-feedback: the comparisons did not lead the fuzzer to the debug switch HOB" >&2
  exit 1
fi
if [ "$control" -ne 0 ]; then
  echo "guest-feedback: the blocks alone found the debug switch HOB: the case shows nothing" >&2
  exit 1
fi
