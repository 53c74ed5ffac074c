#!/usr/bin/env bash
# The installed tool: `cmake --install` into a scratch DESTDIR under another
# prefix, then the installed pei-emu run from a folder far from both the
# build and the installation. It finds its default image and our firmware in
# its data folder, prints what the built tool prints, and comes with its man
# page and bash completion.
#   install.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "install: $*" >&2; exit 1; }

prefix=/opt/errorlevelpei
DESTDIR="$work/dest" cmake --install "$build" --prefix "$prefix" > "$work/install.log"
root="$work/dest$prefix"
tool="$root/bin/pei-emu"
data="$root/share/errorlevelpei"
for f in ErrorLevelPei.efi ErrorLevelPei.map ErrorLevelPei.debug.efi ErrorLevelPei.guid ErrorLevelPei.te \
         ErrorLevelPei.ffs ErrorLevelPei.fv ErrorLevelPei.fd Firmware/SecCore.efi Firmware/ResetVector.bin \
         Firmware/PeiCore.efi Firmware/VariablePei.efi Firmware/VariablePei.guid pei-emu-platform.debug.elf; do
  [ -f "$data/$f" ] || fail "share/errorlevelpei/$f not installed"
done

mkdir "$work/elsewhere"
cd "$work/elsewhere"
# The default image from the data folder, the console as the built tool shows it.
"$tool" run > run.out
[ "$(head -1 run.out)" = "image: $data/ErrorLevelPei.efi (PE32 image at 0xFFF00000)" ] || fail "image line: $(head -1 run.out)"
"$build/pei-emu" run "$data/ErrorLevelPei.efi" > built.out
cmp run.out built.out || fail "the installed tool's console differs from the built tool's"
[ "$("$tool" --version)" = "$("$build/pei-emu" --version)" ] || fail "--version differs"
# flash build from the installed components gives the installed flash image.
"$tool" flash build --out fw.fd > /dev/null
cmp fw.fd "$data/ErrorLevelPei.fd" || fail "flash build of the installed firmware differs from ErrorLevelPei.fd"

# The man page renders and covers every subcommand.
page="$(MANWIDTH=200 man -P cat -l "$root/share/man/man1/pei-emu.1.gz" 2> /dev/null)"
for sub in run vars "config encode" "config decode" "te build" "ffs build" "fv build" "fv show" measure coverage \
           "flash build"; do
  grep -q "pei-emu $sub " <<< "$page" || fail "the man page has no section for pei-emu $sub"
done
grep -q -- "--fail-on-assert" <<< "$page" || fail "the man page does not name --fail-on-assert"

# The completion offers subcommands and each one's options.
complete_line() {
  bash -c 'compopt() { :; }; source "$1"; read -ra COMP_WORDS <<< "$2"; [[ "$2" == *" " ]] && COMP_WORDS+=("");
           COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _pei_emu; echo "${COMPREPLY[*]}"' _ \
    "$root/share/bash-completion/completions/pei-emu" "$1"
}
[ "$(complete_line "pei-emu ru")" = run ] || fail "completion of 'pei-emu ru': $(complete_line "pei-emu ru")"
[ "$(complete_line "pei-emu config ")" = "encode decode --help" ] || fail "completion of 'pei-emu config '"
[ "$(complete_line "pei-emu run --fail-")" = "--fail-on-assert" ] || fail "completion of 'pei-emu run --fail-'"
echo "installed under $prefix: the tool runs from anywhere with its data, man page and completion"
