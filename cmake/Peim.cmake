# Cross build of PEI modules: every PEIM and PEIM library is compiled by
# clang++ for i686 as freestanding C++ and linked by lld-link into a PE32
# image that runs in place from flash. The host compiler of the rest of the
# project plays no part in it.

find_program(PEIM_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(PEIM_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)

set(PEIM_COMPILE_FLAGS
  --target=i686-pc-windows-msvc -std=c++20
  -ffreestanding -fno-builtin -nostdinc
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -mno-sse -mno-sse2 -mno-mmx -msoft-float
  -fno-stack-protector -mno-stack-arg-probe
  -Os -Wall -Wextra -Werror
  # Assertion texts carry the path relative to the repository root, never a
  # path of the build machine.
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
  -ffile-prefix-map=${CMAKE_BINARY_DIR}/=
  CACHE INTERNAL "")

# The header timestamp is fixed at 0, so the image is reproducible without the
# debug directory that /Brepro would add to carry its hash.
set(PEIM_LINK_FLAGS
  /NODEFAULTLIB /MACHINE:X86 /SUBSYSTEM:EFI_BOOT_SERVICE_DRIVER
  /ALIGN:32 /FILEALIGN:32 /BASE:0 /FIXED:NO /DYNAMICBASE
  /OPT:REF /TIMESTAMP:0 /DEBUG:NONE /NOLOGO
  CACHE INTERNAL "")

# The debug companion's objects: the same flags with DWARF, which changes no
# byte of the code (the companion step checks this).
set(PEIM_DWARF_FLAGS -g -gdwarf -mllvm -dwarf-linkage-names=Abstract CACHE INTERNAL "")

# Compiles one source (path relative to the repository root) into an object
# under OUT_DIR and appends the object to the variable named by OBJECTS_VAR;
# its DWARF twin under OUT_DIR/dwarf goes to <OBJECTS_VAR>_DWARF.
# The compiler runs in the repository root with the relative path, so
# __FILE__ is e.g. "Library/BaseLib/String.cpp" and the object does not
# depend on the checkout's folder (an absolute path would, through the names
# of anonymous namespaces in the map). Its depfile then names the source and
# headers relative to the repository root, while Ninja and Make read it
# relative to the build folder: PeimDepfile.cmake makes them absolute.
# Include folders: Include, then those of the PEIM's INCLUDE_DIRS (in
# _PEIM_INCLUDE_FLAGS).
function(_peim_compile SOURCE OUT_DIR OBJECTS_VAR)
  # Compiled by its repository-relative path; depended on by its full path.
  # A generated source (absolute, in the work folder) keeps its file name.
  if(IS_ABSOLUTE "${SOURCE}")
    get_filename_component(_flat "${SOURCE}" NAME)
    set(_dep "${SOURCE}")
  else()
    string(REPLACE "/" "_" _flat "${SOURCE}")
    set(_dep "${CMAKE_SOURCE_DIR}/${SOURCE}")
  endif()
  set(_rewrite ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR})
  set(_rewriter ${CMAKE_SOURCE_DIR}/cmake/PeimDepfile.cmake)
  set(_obj "${OUT_DIR}/${_flat}.obj")
  add_custom_command(
    OUTPUT "${_obj}"
    COMMAND ${PEIM_CLANG} ${PEIM_COMPILE_FLAGS}
            -I Include ${_PEIM_INCLUDE_FLAGS} -c "${SOURCE}" -o "${_obj}"
            -MD -MF "${_obj}.d"
    COMMAND ${_rewrite} -DDEPFILE=${_obj}.d -P ${_rewriter}
    DEPFILE "${_obj}.d"
    DEPENDS "${_dep}" ${_rewriter}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    COMMENT "PEIM C++ ${SOURCE}"
    VERBATIM)
  set(${OBJECTS_VAR} ${${OBJECTS_VAR}} "${_obj}" PARENT_SCOPE)
  set(_dwarf "${OUT_DIR}/dwarf/${_flat}.obj")
  add_custom_command(
    OUTPUT "${_dwarf}"
    COMMAND ${PEIM_CLANG} ${PEIM_COMPILE_FLAGS} ${PEIM_DWARF_FLAGS}
            -I Include ${_PEIM_INCLUDE_FLAGS} -c "${SOURCE}" -o "${_dwarf}"
            -MD -MF "${_dwarf}.d"
    COMMAND ${_rewrite} -DDEPFILE=${_dwarf}.d -P ${_rewriter}
    DEPFILE "${_dwarf}.d"
    DEPENDS "${_dep}" ${_rewriter}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    COMMENT "PEIM C++ ${SOURCE} (DWARF)"
    VERBATIM)
  set(${OBJECTS_VAR}_DWARF ${${OBJECTS_VAR}_DWARF} "${_dwarf}" PARENT_SCOPE)
endfunction()

# Declares a library of PEIM code: its sources, relative to the calling
# CMakeLists. A PEIM that lists the library compiles them into its image.
function(peim_library NAME)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES")
  file(RELATIVE_PATH _dir "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(_sources)
  foreach(_s IN LISTS ARG_SOURCES)
    list(APPEND _sources "${_dir}/${_s}")
  endforeach()
  set_property(GLOBAL PROPERTY PEIM_LIBRARY_${NAME} "${_sources}")
endfunction()

# Declares a PEIM from its build description:
#   add_peim(NAME FILE_GUID <registry-form GUID> ENTRY <symbol>
#            SOURCES ... LIBRARIES ... [OUTPUT_DIR dir] [DEPEX expr]
#            [INCLUDE_DIRS dir...])
# and produces <OUTPUT_DIR>/<NAME>.efi with its map <NAME>.map. The file GUID
# reaches the code as the constant gEfiCallerIdGuid (generated), which is the
# caller id of every status code the module reports. INCLUDE_DIRS are
# folders relative to the repository root searched after Include.
function(add_peim NAME)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "FILE_GUID;ENTRY;OUTPUT_DIR;DEPEX" "SOURCES;LIBRARIES;INCLUDE_DIRS")
  set(_PEIM_INCLUDE_FLAGS)
  foreach(_inc IN LISTS ARG_INCLUDE_DIRS)
    list(APPEND _PEIM_INCLUDE_FLAGS -I "${_inc}")
  endforeach()
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR "${CMAKE_BINARY_DIR}")
  endif()
  # CMake regular expressions have no {n}: build the pattern by repetition.
  set(_h "[0-9A-Fa-f]")
  string(REPEAT "${_h}" 4 _h4)
  string(REPEAT "${_h}" 8 _h8)
  string(REPEAT "${_h}" 12 _h12)
  if(NOT ARG_FILE_GUID MATCHES "^${_h8}-${_h4}-${_h4}-${_h4}-${_h12}$")
    message(FATAL_ERROR "add_peim(${NAME}): FILE_GUID '${ARG_FILE_GUID}' is not a registry-form GUID")
  endif()
  set(_work "${CMAKE_BINARY_DIR}/peim/${NAME}")
  # Both object folders exist before the first compile: Ninja makes an
  # output's folder by itself, Make does not.
  file(MAKE_DIRECTORY "${_work}" "${_work}/dwarf")

  # The generated constant: the file GUID in EFI_GUID layout.
  string(SUBSTRING "${ARG_FILE_GUID}" 0 8 _d1)
  string(SUBSTRING "${ARG_FILE_GUID}" 9 4 _d2)
  string(SUBSTRING "${ARG_FILE_GUID}" 14 4 _d3)
  string(SUBSTRING "${ARG_FILE_GUID}" 19 4 _d4a)
  string(SUBSTRING "${ARG_FILE_GUID}" 24 12 _d4b)
  set(_d4 "${_d4a}${_d4b}")
  set(_bytes)
  foreach(_i RANGE 0 14 2)
    string(SUBSTRING "${_d4}" ${_i} 2 _b)
    list(APPEND _bytes "0x${_b}")
  endforeach()
  list(JOIN _bytes ", " _bytes)
  set(_gen "${_work}/AutoGen.cpp")
  file(WRITE "${_gen}.in"
"// Generated from the build description of ${NAME}; do not edit.\n#include <Uefi.h>\n\n// The module's file GUID: the caller id of every status code it reports.\nextern const EFI_GUID gEfiCallerIdGuid;\nconst EFI_GUID gEfiCallerIdGuid = {0x${_d1}, 0x${_d2}, 0x${_d3}, {${_bytes}}};\n")
  configure_file("${_gen}.in" "${_gen}" COPYONLY)
  file(WRITE "${_work}/FileGuid.txt.in" "${ARG_FILE_GUID}\n")
  configure_file("${_work}/FileGuid.txt.in" "${ARG_OUTPUT_DIR}/${NAME}.guid" COPYONLY)

  file(RELATIVE_PATH _dir "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(_objects)
  _peim_compile("${_gen}" "${_work}" _objects)
  foreach(_s IN LISTS ARG_SOURCES)
    _peim_compile("${_dir}/${_s}" "${_work}" _objects)
  endforeach()
  foreach(_lib IN LISTS ARG_LIBRARIES)
    get_property(_libsrc GLOBAL PROPERTY PEIM_LIBRARY_${_lib})
    if(NOT _libsrc)
      message(FATAL_ERROR "add_peim(${NAME}): unknown library ${_lib}")
    endif()
    foreach(_s IN LISTS _libsrc)
      _peim_compile("${_s}" "${_work}" _objects)
    endforeach()
  endforeach()

  set(_image "${ARG_OUTPUT_DIR}/${NAME}.efi")
  set(_map "${ARG_OUTPUT_DIR}/${NAME}.map")
  # Objects are given by name relative to the work folder so the link line,
  # and with it the image, does not depend on where the build lives.
  set(_relobjects)
  foreach(_o IN LISTS _objects)
    file(RELATIVE_PATH _r "${_work}" "${_o}")
    list(APPEND _relobjects "${_r}")
  endforeach()
  # Linked through PeimLink.cmake, which drops lld-link's one warning about
  # /ALIGN (see there).
  add_custom_command(
    OUTPUT "${_image}" "${_map}"
    COMMAND ${CMAKE_COMMAND} -DLLD_LINK=${PEIM_LLD_LINK}
            "-DARGS=${PEIM_LINK_FLAGS};/ENTRY:${ARG_ENTRY};/MAP:${_map};/OUT:${_image};${_relobjects}"
            -P ${CMAKE_SOURCE_DIR}/cmake/PeimLink.cmake
    DEPENDS ${_objects} ${CMAKE_SOURCE_DIR}/cmake/PeimLink.cmake
    WORKING_DIRECTORY "${_work}"
    COMMENT "PEIM link ${NAME}.efi"
    VERBATIM)
  add_custom_target(${NAME} ALL DEPENDS "${_image}" "${_map}")

  # The debug companion <NAME>.debug.efi, for gdb and addr2line: the DWARF
  # objects linked with the same flags, joined to the shipped image by the
  # host step peim-debug-image (cmake/PeimDebugImage.cmake).
  if(NOT PEIM_ONLY)
    set(_debug_image "${ARG_OUTPUT_DIR}/${NAME}.debug.efi")
    string(REPLACE "${_work}/" "" _dwarfobjects "${_objects_DWARF}")
    add_custom_command(
      OUTPUT "${_debug_image}"
      COMMAND ${CMAKE_COMMAND} -DLLD_LINK=${PEIM_LLD_LINK} "-DFLAGS=${PEIM_LINK_FLAGS}" -DENTRY=${ARG_ENTRY}
              "-DOBJECTS=${_dwarfobjects}" -DSHIPPED=${_image} -DDWARF=dwarf/${NAME}.efi -DOUT=${_debug_image}
              -DCOMPOSER=$<TARGET_FILE:peim-debug-image> -P ${CMAKE_SOURCE_DIR}/cmake/PeimDebugImage.cmake
      DEPENDS ${_objects_DWARF} "${_image}" peim-debug-image ${CMAKE_SOURCE_DIR}/cmake/PeimDebugImage.cmake
              ${CMAKE_SOURCE_DIR}/cmake/PeimLink.cmake
      WORKING_DIRECTORY "${_work}"
      COMMENT "PEIM debug image ${NAME}.debug.efi"
      VERBATIM)
    add_custom_target(${NAME}.debug ALL DEPENDS "${_debug_image}")
    # After the shipped image's target: Make would otherwise run the image's
    # rules in both targets at once.
    add_dependencies(${NAME}.debug ${NAME})
  endif()
  set_property(GLOBAL PROPERTY PEIM_IMAGE_${NAME} "${_image}")
  set_property(GLOBAL PROPERTY PEIM_GUID_${NAME} "${ARG_FILE_GUID}")
  set_property(GLOBAL PROPERTY PEIM_DEPEX_${NAME} "${ARG_DEPEX}")
endfunction()
