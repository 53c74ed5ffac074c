# Assembles the reset vector into its raw blob, run as
#   cmake -DCLANG=... -DOBJCOPY=... -DREADELF=... -DSOURCE=<.S, relative to
#         the working folder> -DOBJECT=<.o> -DOUT=<.bin> -P ResetVectorBlob.cmake
# and checks what the flash builder relies on: no relocation left in the
# object (raw bytes carry none), a size that is a multiple of 4 and at least
# 0x20, and zero in the two words the builder patches (0x20 and 0x1C bytes
# below the blob's end: 0xFFFFFFE0 and 0xFFFFFFE4 once placed).
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(_rc)
    message(FATAL_ERROR "${ARGN} failed:\n${_out}${_err}")
  endif()
  set(_run_output "${_out}" PARENT_SCOPE)
endfunction()

run(${CLANG} --target=i686-unknown-none-elf -c ${SOURCE} -o ${OBJECT})
run(${READELF} --relocations ${OBJECT})
if(NOT _run_output MATCHES "no relocations")
  message(FATAL_ERROR "${SOURCE}: the reset vector needs relocations; every address must be a distance from BlobEnd:\n${_run_output}")
endif()
run(${OBJCOPY} -O binary -j .text ${OBJECT} ${OUT})

file(SIZE ${OUT} _size)
math(EXPR _misaligned "${_size} % 4")
if(_size LESS 32 OR _misaligned)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${OUT}: ${_size} bytes; the reset vector blob must be a multiple of 4 and at least 0x20 bytes")
endif()
math(EXPR _slots "${_size} - 32")
file(READ ${OUT} _words OFFSET ${_slots} LIMIT 8 HEX)
if(NOT _words STREQUAL "0000000000000000")
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${OUT}: the SEC entry and BFV base words (0xFFFFFFE0, 0xFFFFFFE4) must be 0, not ${_words}")
endif()
