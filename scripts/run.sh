#!/usr/bin/env bash
# Builds the module and the tools, then dispatches the module in the emulated
# PEI phase with the built-in default variable. Extra arguments go to
# `pei-emu run`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build --target pei-emu ErrorLevelPei_firmware
exec build/pei-emu run "$@"
