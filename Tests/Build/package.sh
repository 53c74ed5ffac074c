#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` of the build, its control fields (the
# shared libraries the tool needs as dependencies), its files under /usr, and
# the tool unpacked from it running from another folder.
#   package.sh BUILD_DIR VERSION
set -euo pipefail
build="$1"
version="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$(ls "$work"/pkg/errorlevelpei_"$version"_*.deb)"
[ "$(dpkg-deb -f "$deb" Package)" = errorlevelpei ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libunicorn2 libcapstone4 libstdc++6 libc6; do
  grep -q "\b$lib\b" <<< "$depends" || fail "Depends lacks $lib: $depends"
done
files="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for f in ./usr/bin/pei-emu ./usr/share/errorlevelpei/ErrorLevelPei.efi ./usr/share/errorlevelpei/ErrorLevelPei.fd \
         ./usr/share/errorlevelpei/Firmware/PeiCore.efi ./usr/share/man/man1/pei-emu.1.gz \
         ./usr/share/bash-completion/completions/pei-emu; do
  grep -qx -- "$f" <<< "$files" || fail "$f is not in the package"
done

dpkg-deb -x "$deb" "$work/root"
mkdir "$work/elsewhere"
cd "$work/elsewhere"
"$work/root/usr/bin/pei-emu" run > run.out
grep -q "^\[INFO|ERROR|WARN\] HobErrorLevel : 0x8800004F$" run.out || fail "the packaged tool's run: $(cat run.out)"
echo "$(basename "$deb"): Depends: $depends"
