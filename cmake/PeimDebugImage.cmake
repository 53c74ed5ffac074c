# Makes a PEIM's debug companion image (see Platform/Image/DebugCompanion.h),
# run by add_peim as: cmake -DLLD_LINK=… -DFLAGS=<link flags> -DENTRY=…
#   -DOBJECTS=<DWARF objects> -DSHIPPED=<image> -DDWARF=<link output>
#   -DOUT=<companion> -DCOMPOSER=<peim-debug-image> -P PeimDebugImage.cmake
# The DWARF link takes the shipped image's flags, with /DEBUG:DWARF for its
# /DEBUG and a base of its own: first any base, to see where lld-link puts
# the sections, then the base that puts them at the shipped addresses.
list(FILTER FLAGS EXCLUDE REGEX "^/([Dd][Ee][Bb][Uu][Gg]|[Bb][Aa][Ss][Ee]|[Mm][Aa][Pp])(:.*)?$")

include(${CMAKE_CURRENT_LIST_DIR}/PeimLink.cmake)

function(dwarf_link BASE)
  peim_lld_link(${FLAGS} /DEBUG:DWARF /BASE:${BASE} /ENTRY:${ENTRY} /OUT:${DWARF} ${OBJECTS})
endfunction()

function(composer)
  execute_process(COMMAND ${COMPOSER} ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_rc)
    message(FATAL_ERROR "peim-debug-image ${ARGN} failed")
  endif()
  set(_composer_output "${_out}" PARENT_SCOPE)
endfunction()

get_filename_component(_dir "${DWARF}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
dwarf_link(0)
composer(link-base "${SHIPPED}" "${DWARF}")
dwarf_link(${_composer_output})
composer(compose "${SHIPPED}" "${DWARF}" "${OUT}")
