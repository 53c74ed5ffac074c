#!/usr/bin/env bash
# Mutation check of the sources (the module, our firmware, the platform and the tool): applies the faults of a catalogue,
# one at a time, to a scratch copy of the tree, rebuilds, runs the tests
# (all but the fuzzers and the README's, whose figures pin every instruction
# count and would catch any fault without testing a behaviour) and lists the
# faults no test caught. The working tree is never
# touched. A development tool, run by hand.
#
#   scripts/mutate.sh                 every fault of Tests/Mutations/catalogue
#   scripts/mutate.sh --check         only check that every entry's text still occurs once
#   scripts/mutate.sh NAME...         only these faults
#   options: --catalogue FILE, --jobs N (ctest -j, default 6),
#            --timeout SECONDS (per fault, default 120), --keep (keep the scratch folder)
#
# Catalogue entries are blocks of lines separated by blank lines ('#' starts a
# comment line); each line is a key padded to 8 columns, then its text:
#   name     a short name
#   file     path relative to the repository root
#   find     exact text, occurring exactly once in the file
#   replace  the text it becomes (empty: the text is removed)
#   reason   (optional) why no test can observe this fault
# A repeated find or replace line continues the text on a new line.
# An entry whose text no longer occurs (or occurs more than once) is stale:
# whoever changes the sources updates the catalogue.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

catalogue=Tests/Mutations/catalogue
jobs=6
limit=120
check_only=0
keep=0
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --catalogue) catalogue=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --check) check_only=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "mutate: unknown option $1" >&2; exit 2 ;;
    *) only+=("$1"); shift ;;
  esac
done
[ -f "$catalogue" ] || { echo "mutate: $catalogue: no such catalogue" >&2; exit 2; }

# --- The catalogue -----------------------------------------------------------
names=() files=() finds=() replaces=() reasons=() lines=()
flush() {
  if [ -n "$e_name$e_file$e_find$e_replace" ]; then
    if [ -z "$e_name" ] || [ -z "$e_file" ] || [ -z "$e_find" ]; then
      echo "mutate: $catalogue:$e_line: an entry needs name, file and find" >&2; exit 2
    fi
    names+=("$e_name") files+=("$e_file") finds+=("$e_find") replaces+=("$e_replace") reasons+=("$e_reason")
    lines+=("$e_line")
  fi
  e_name= e_file= e_find= e_replace= e_reason= e_line= find_set=0 replace_set=0
}
e_name= e_file= e_find= e_replace= e_reason= e_line= find_set=0 replace_set=0
number=0
while IFS= read -r line || [ -n "$line" ]; do
  number=$((number + 1))
  case "$line" in
    '#'*) continue ;;
    '') flush; continue ;;
  esac
  # The key fills the first 8 columns; the text starts in column 9, so
  # continued lines keep their indentation.
  key=${line:0:8}
  key=${key%%[[:space:]]*}
  if [ "${line:0:8}" != "$(printf '%-8s' "$key")" ] && [ "$line" != "$key" ]; then
    echo "mutate: $catalogue:$number: the text must start in column 9, after the key" >&2; exit 2
  fi
  value=${line:8}
  [ -z "$e_line" ] && e_line=$number
  case "$key" in
    name) e_name=$value ;;
    file) e_file=$value ;;
    find) [ $find_set -eq 1 ] && e_find+=$'\n'$value || e_find=$value; find_set=1 ;;
    replace) [ $replace_set -eq 1 ] && e_replace+=$'\n'$value || e_replace=$value; replace_set=1 ;;
    reason) e_reason=$value ;;
    *) echo "mutate: $catalogue:$number: unknown key '$key'" >&2; exit 2 ;;
  esac
done < "$catalogue"
flush

# Occurrences of literal text in a file.
occurrences() { FIND=$2 perl -0777 -ne '$n = () = /\Q$ENV{FIND}\E/g; print $n' "$1"; }

selected=()
for i in "${!names[@]}"; do
  if [ ${#only[@]} -gt 0 ]; then
    match=0
    for n in "${only[@]}"; do [ "$n" = "${names[$i]}" ] && match=1; done
    [ $match -eq 1 ] || continue
  fi
  selected+=("$i")
done

stale=()
for i in "${selected[@]}"; do
  f=${files[$i]}
  if [ ! -f "$f" ]; then
    stale+=("$i"); echo "stale      ${names[$i]}: $f does not exist (catalogue line ${lines[$i]})"; continue
  fi
  count=$(occurrences "$f" "${finds[$i]}")
  if [ "$count" != 1 ]; then
    stale+=("$i"); echo "stale      ${names[$i]}: the text occurs $count times in $f (catalogue line ${lines[$i]})"
  elif [ "${finds[$i]}" = "${replaces[$i]}" ]; then
    stale+=("$i"); echo "stale      ${names[$i]}: find and replace are the same (catalogue line ${lines[$i]})"
  fi
done
if [ $check_only -eq 1 ]; then
  echo "mutate: ${#selected[@]} entries, ${#stale[@]} stale"
  [ ${#stale[@]} -eq 0 ]; exit $?
fi

# --- The scratch tree ----------------------------------------------------------
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mutate.XXXXXX")
cleanup() { [ $keep -eq 1 ] && echo "mutate: scratch kept in $scratch" || rm -rf "$scratch"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
src=$scratch/src build=$scratch/build log=$scratch/log
mkdir -p "$src"
git ls-files -co --exclude-standard -z | tar --null -cf - -T - | tar -xf - -C "$src"
echo "mutate: building a scratch copy in $scratch"
if ! { cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFUZZ_CLANG=OFF &&
       cmake --build "$build" -j "$jobs"; } > "$log" 2>&1; then
  echo "mutate: the unchanged tree does not build; see $log" >&2; keep=1; exit 2
fi
excluded='Fuzz|Readme'
run_tests() {
  timeout "$limit" ctest --test-dir "$build" -E "$excluded" -j "$jobs" --stop-on-failure --timeout "$limit" > "$log" 2>&1
}
if ! run_tests; then
  echo "mutate: the unchanged tree fails its tests; see $log" >&2; keep=1; exit 2
fi

# --- One fault at a time -------------------------------------------------------
tried=0 caught=0 unbuilt=0
survivors=() explained=()
for i in "${selected[@]}"; do
  for s in "${stale[@]}"; do [ "$s" = "$i" ] && continue 2; done
  name=${names[$i]} f=${files[$i]}
  cp -p "$src/$f" "$scratch/original"
  FIND=${finds[$i]} REPLACE=${replaces[$i]} perl -0777 -pi -e 's/\Q$ENV{FIND}\E/$ENV{REPLACE}/' "$src/$f"
  tried=$((tried + 1))
  if ! cmake --build "$build" -j "$jobs" > "$log" 2>&1; then
    unbuilt=$((unbuilt + 1))
    echo "unbuilt    $name: $(grep -m1 'error:' "$log" | sed 's/^.*error: //')"
  else
    run_tests
    rc=$?
    if [ $rc -eq 0 ]; then
      if [ -n "${reasons[$i]}" ]; then
        explained+=("$i"); echo "survived   $name (reason: ${reasons[$i]})"
      else
        survivors+=("$i"); echo "SURVIVED   $name ($f: '${finds[$i]}' -> '${replaces[$i]}')"
      fi
    else
      caught=$((caught + 1))
      first=$(sed -n '/The following tests FAILED/{n;p;q}' "$log" | sed 's/^[[:space:]]*[0-9]* - //')
      [ $rc -eq 124 ] && first="time limit of ${limit}s"
      echo "caught     $name by ${first:-the tests}"
    fi
  fi
  cp -p "$scratch/original" "$src/$f"
  touch "$src/$f"
done

echo "mutate: $tried faults tried, $caught caught, ${#survivors[@]} survived without a reason," \
     "${#explained[@]} with a reason, $unbuilt did not build, ${#stale[@]} stale"
for i in "${survivors[@]}"; do echo "  survivor: ${names[$i]}  (${files[$i]})"; done
[ ${#survivors[@]} -eq 0 ] && [ ${#stale[@]} -eq 0 ] && [ $unbuilt -eq 0 ]
