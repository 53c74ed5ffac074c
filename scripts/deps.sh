#!/usr/bin/env bash
# Installs, with apt-get, whatever of the build's Debian packages this machine
# lacks. Runs apt-get as root, through sudo for other users.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  clang lld llvm llvm-14-dev libclang-rt-14-dev
  libgtest-dev libunicorn-dev libcapstone-dev libcli11-dev nlohmann-json3-dev
  lcov gdb binutils zip unzip
)
# The PC our firmware boots on, and an independent reader of its flash image.
# Installed without recommendations: qemu-system-x86 recommends the
# distribution's UEFI firmware (ovmf), which this project never uses; its
# own BIOS and option ROMs come as hard dependencies and stay unused (we boot
# only our image, with -bios, -nodefaults and -net none).
bare_packages=(qemu-system-x86 uefitool-cli)

missing() {
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$package"
    fi
  done
}
mapfile -t missing_packages < <(missing "${packages[@]}")
mapfile -t missing_bare < <(missing "${bare_packages[@]}")
if [ "${#missing_packages[@]}" -eq 0 ] && [ "${#missing_bare[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing_packages[*]} ${missing_bare[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
# sudo resets the environment, so the frontend setting goes through env.
"${as_root[@]}" apt-get update -q
if [ "${#missing_packages[@]}" -gt 0 ]; then
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing_packages[@]}"
fi
if [ "${#missing_bare[@]}" -gt 0 ]; then
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing_bare[@]}"
fi
