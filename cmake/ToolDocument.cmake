# cmake -DTOOL=<pei-emu> -DOPTION=<--man-page|--bash-completion> -DOUT=<file>
#   [-DGZIP=ON] -P ToolDocument.cmake
# Writes what the tool prints for OPTION to OUT, and with GZIP also OUT.gz,
# compressed as Debian wants a man page (gzip -9n: no name, no time stamp).
get_filename_component(_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
execute_process(COMMAND "${TOOL}" ${OPTION} OUTPUT_FILE "${OUT}" RESULT_VARIABLE _rc)
if(_rc)
  message(FATAL_ERROR "${TOOL} ${OPTION} failed (${_rc})")
endif()
if(GZIP)
  find_program(_gzip gzip REQUIRED)
  execute_process(COMMAND ${_gzip} -9n -f -k "${OUT}" RESULT_VARIABLE _rc)
  if(_rc)
    message(FATAL_ERROR "gzip of ${OUT} failed")
  endif()
endif()
