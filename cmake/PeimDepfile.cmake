# cmake -DROOT=<repository root> -DDEPFILE=<file> -P PeimDepfile.cmake
# Rewrites a depfile the PEIM compiler wrote in the repository root: every
# path in it that is relative (the source and its headers, as the compiler
# found them from there) becomes absolute under ROOT, so the build tool finds
# the files wherever the build folder lies. The target, already absolute,
# and the line continuations stay as they are.
file(READ "${DEPFILE}" _text)
# An escaped space belongs to its path: hide it while the text is split.
string(REPLACE "\\ " "<peim-escaped-space>" _text "${_text}")
# A path starts behind white space (the target, first, is absolute).
string(REGEX REPLACE "([ \t\n])([^ \t\n/\\\\])" "\\1${ROOT}/\\2" _text "${_text}")
string(REPLACE "<peim-escaped-space>" "\\ " _text "${_text}")
file(WRITE "${DEPFILE}" "${_text}")
