#!/usr/bin/env bash
# The build under both of CMake's usual generators, from a scratch copy of the
# sources: Ninja and Unix Makefiles (CMake's default) each build the module
# and its debug companion (its DWARF objects, and the host step that joins
# them) from scratch in parallel without a warning; a second build does no
# work (Ninja plans nothing; Make runs no PEIM step); a changed header
# rebuilds what includes it and nothing more, after which the build is quiet
# again; and the two generators give the same image.
#   generators.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs="$(nproc)"
targets=(ErrorLevelPei ErrorLevelPei.debug)

fail() { echo "generators: $*" >&2; exit 1; }

# The sources the configure step reads, copied so that a header can be
# touched without disturbing any other build of the checkout.
mkdir -p "$work/src"
cp -r "$source_dir/CMakeLists.txt" "$source_dir/cmake" "$source_dir/Include" "$source_dir/Library" \
      "$source_dir/ErrorLevelPei" "$source_dir/Firmware" "$source_dir/Platform" "$source_dir/Tool" \
      "$source_dir/Tests" "$work/src/"

# Builds the targets; prints the PEIM steps that ran, one per line.
build() {
  local out="$1" log="$2"
  cmake --build "$out" -j "$jobs" --target "${targets[@]}" > "$log" 2>&1 || { cat "$log" >&2; fail "build in $out failed"; }
  grep -E '(^|\] )PEIM ' "$log" || true
}

# Fails unless a further build would do no work.
quiet() {
  local generator="$1" out="$2" what="$3"
  if [ "$generator" = Ninja ]; then
    local plan
    plan="$(cd "$out" && ninja -n "${targets[@]}")"
    [ "$plan" = "ninja: no work to do." ] || { echo "$plan" >&2; fail "$generator: $what: the next build would do work"; }
  else
    local ran
    ran="$(build "$out" "$work/again.log")"
    [ -z "$ran" ] || { echo "$ran" >&2; fail "$generator: $what: PEIM steps ran again"; }
  fi
}

for generator in Ninja "Unix Makefiles"; do
  out="$work/out-${generator// /-}"
  cmake -S "$work/src" -B "$out" -G "$generator" > "$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "$generator: configure failed"; }
  build "$out" "$work/first.log" > /dev/null
  if grep -i 'warning' "$work/first.log" >&2; then fail "$generator: warnings in a clean build"; fi
  quiet "$generator" "$out" "after a clean build"

  # One header of the module: its includers compile again, the rest not.
  touch "$work/src/ErrorLevelPei/ErrorLevelPei.h"
  ran="$(build "$out" "$work/touched.log")"
  echo "$ran" | grep -q 'PEIM C++ ErrorLevelPei/ErrorLevelPei.cpp$' || { echo "$ran" >&2; fail "$generator: a changed header rebuilt nothing"; }
  if echo "$ran" | grep -q 'PEIM C++ Library/'; then echo "$ran" >&2; fail "$generator: a module header rebuilt the libraries"; fi
  quiet "$generator" "$out" "after a changed header"
done

cmp "$work/out-Ninja/ErrorLevelPei.efi" "$work/out-Unix-Makefiles/ErrorLevelPei.efi"
echo "both generators: clean, quiet and incremental builds; the same image"
