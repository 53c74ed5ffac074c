#!/usr/bin/env bash
# Installs, with apt-get, whatever of the build's Debian packages this machine
# lacks. Runs apt-get as root, through sudo for other users.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  clang lld llvm libclang-rt-14-dev
  libgtest-dev libunicorn-dev libcapstone-dev libcli11-dev nlohmann-json3-dev
  lcov gdb binutils
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
# sudo resets the environment, so the frontend setting goes through env.
"${as_root[@]}" apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
