# The PEIM linker, run as a script by add_peim:
#   cmake -DLLD_LINK=<lld-link> -DARGS=<arguments> -P PeimLink.cmake
# and included by PeimDebugImage.cmake for the DWARF link.
#
# A PEIM runs in place from flash, so its sections lie in the file where they
# lie in memory: section alignment and file alignment are both 32 (/ALIGN:32
# /FILEALIGN:32). lld-link warns "/align specified without /driver; image may
# not run" for any image linked without /DRIVER, whose only use is to mark a
# Windows kernel driver and which would change the image's header. That one
# warning, and only it, is dropped here; everything else lld-link prints is
# passed on, and its exit status decides.
function(peim_lld_link)
  execute_process(COMMAND ${LLD_LINK} ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  string(REGEX REPLACE "[^\n]*: warning: /align specified without /driver; image may not run\n" "" _out "${_out}")
  string(STRIP "${_out}" _out)
  if(_out)
    message("${_out}")
  endif()
  if(_rc)
    message(FATAL_ERROR "lld-link failed (${_rc})")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  peim_lld_link(${ARGS})
endif()
