#!/usr/bin/env bash
# run-fuzzer.sh TARGET SEEDS REGRESSIONS SECONDS
# Replays every regression input, then fuzzes from the seed corpus for the
# given time. New corpus entries go to a temporary folder, so the committed
# seeds stay as they are; a crash input is kept in the build folder and
# named in the output, to be added to REGRESSIONS.
set -euo pipefail
target="$1" seeds="$2" regressions="$3" seconds="$4"
if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
  "$target" "$regressions"/*
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="$(dirname "$target")/crashes/$(basename "$target")/"
mkdir -p "$artifacts"
"$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=65536 \
  -artifact_prefix="$artifacts" -print_final_stats=1 "$work" "$seeds"
