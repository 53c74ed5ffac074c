#!/usr/bin/env bash
# Figures of the tool's outputs, printed, never asserted:
#  - `coverage --from` over 200,000 collected block lines of the module (blocks
#    of 3,000 to 4,000 bytes, so time that grows with blocks times their size
#    shows), with --lcov;
#  - `run --trace` of a hostile PEIM (LocateFloodPei) at the default budget:
#    time, peak memory and the trace's size.
#
#   scripts/output-bench.sh [BUILD]     BUILD: the build folder (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$build/pei-emu
[ -x "$tool" ] || { echo "output-bench: no $tool (build first)" >&2; exit 2; }
command -v /usr/bin/time > /dev/null || { echo "output-bench: needs /usr/bin/time" >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# 200 RVAs from the entry point's, sizes 3000..3999: 200,000 distinct blocks inside the image.
awk 'BEGIN { for (i = 0; i < 200000; i++) printf "0x%08X %d %d ErrorLevelPei\n", 544 + (i % 200), 3000 + int(i / 200), 1 + (i % 7) }' \
  > "$scratch/blocks.txt"
measure() {  # label, then the command
  local label=$1; shift
  /usr/bin/time -f "%e s, %M KiB peak" -o "$scratch/time" "$@" > /dev/null 2> "$scratch/err" || true
  printf '%-44s %s\n' "$label" "$(cat "$scratch/time" | tail -1)"
}
measure "coverage --from (200k block lines) --lcov" "$tool" coverage --from "$scratch/blocks.txt" --lcov "$scratch/blocks.info"
measure "run --trace LocateFloodPei (default budget)" "$tool" run --trace "$scratch/flood.trace" \
  "$build/Tests/Peims/LocateFloodPei.efi"
printf '%-44s %s bytes\n' "  its trace" "$(stat -c %s "$scratch/flood.trace" 2> /dev/null || echo none)"
