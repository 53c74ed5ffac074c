#!/usr/bin/env bash
# Which lines of the module no test executes. Builds everything, runs every
# test but the fuzzers with PEI_EMU_COVERAGE set (each emulated run in every
# test process adds the blocks it executed to one file), turns the blocks
# into an lcov tracefile, genhtml's report and a drcov file, and lists the
# module's source lines that no test reached.
#
#   scripts/coverage.sh      writes build/coverage/{blocks.txt,tests.info,tests.drcov,html/}
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build
out=build/coverage
rm -rf "$out"
mkdir -p "$out"
if ! PEI_EMU_COVERAGE="$PWD/$out/blocks.txt" ctest --test-dir build -E '^Fuzz' -j2 > "$out/ctest.log" 2>&1; then
  tail -20 "$out/ctest.log"
  echo "coverage: tests failed (log: $out/ctest.log)" >&2
  exit 1
fi
build/pei-emu coverage --from "$out/blocks.txt" --peim ErrorLevelPei --lcov "$out/tests.info" --html "$out/html" --drcov "$out/tests.drcov"
echo
echo "Lines no test executes:"
source_root=$PWD
awk -v root="$source_root/" '
  /^SF:/ { file = substr($0, 4) }
  /^DA:/ {
    split(substr($0, 4), field, ",")
    if (field[2] == 0) {
      line = field[1]; text = ""; n = 0
      while ((getline current < file) > 0) if (++n == line) { text = current; break }
      close(file)
      sub(/^[ \t]+/, "", text)
      shown = file; sub("^" root, "", shown)
      print "  " shown ":" line ": " text
    }
  }
  END { if (!shown) print "  (none)" }' "$out/tests.info"
