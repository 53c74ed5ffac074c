# Packing of PEIMs as firmware, by the built pei-emu:
#   peim_package(NAME [PE32] [BASE addr])
# turns <dir>/NAME.efi of add_peim(NAME ...) into, beside it,
#   NAME.te   the TE form of the image,
#   NAME.ffs  an FFS file of type PEIM named by the FILE_GUID, holding the TE
#             image (PE32 with the PE32 option), the user-interface section
#             NAME, a version section and, when add_peim gave DEPEX, a PEI
#             dependency expression,
#   NAME.fv   an FFS2 volume holding NAME.ffs, its image rebased to run in
#             place at BASE (default 0xFFF00000, the platform's flash base).
# DEPEX of add_peim is a list of PPI GUIDs joined by AND (or ';'): the PEIM
# is dispatched once all of them are installed.
# The target NAME_firmware builds the three files; the bytes depend only on
# the image and the build description.

set(PEIM_DEFAULT_FLASH_BASE 0xFFF00000 CACHE INTERNAL "")

# The --depex-ppi arguments for a DEPEX description.
function(_peim_depex_arguments NAME OUT_VAR)
  get_property(_depex GLOBAL PROPERTY PEIM_DEPEX_${NAME})
  string(REGEX REPLACE "[ \t]+AND[ \t]+" ";" _depex "${_depex}")
  string(STRIP "${_depex}" _depex)
  set(_args)
  foreach(_ppi IN LISTS _depex)
    if(NOT _ppi MATCHES "^[0-9A-Fa-f]+-[0-9A-Fa-f]+-[0-9A-Fa-f]+-[0-9A-Fa-f]+-[0-9A-Fa-f]+$")
      message(FATAL_ERROR "add_peim(${NAME}): DEPEX item '${_ppi}' is not a PPI GUID")
    endif()
    list(APPEND _args --depex-ppi ${_ppi})
  endforeach()
  set(${OUT_VAR} ${_args} PARENT_SCOPE)
endfunction()

function(peim_package NAME)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "PE32" "BASE" "")
  if(NOT ARG_BASE)
    set(ARG_BASE ${PEIM_DEFAULT_FLASH_BASE})
  endif()
  get_property(_image GLOBAL PROPERTY PEIM_IMAGE_${NAME})
  get_property(_guid GLOBAL PROPERTY PEIM_GUID_${NAME})
  if(NOT _image)
    message(FATAL_ERROR "peim_package(${NAME}): no add_peim(${NAME}) before it")
  endif()
  get_filename_component(_dir "${_image}" DIRECTORY)
  _peim_depex_arguments(${NAME} _depex)
  set(_format)
  if(ARG_PE32)
    set(_format --pe32)
  endif()
  set(_te "${_dir}/${NAME}.te")
  set(_ffs "${_dir}/${NAME}.ffs")
  set(_fv "${_dir}/${NAME}.fv")
  add_custom_command(
    OUTPUT "${_te}"
    COMMAND pei-emu te build --out "${_te}" "${_image}"
    DEPENDS pei-emu "${_image}"
    COMMENT "PEIM TE ${NAME}.te"
    VERBATIM)
  add_custom_command(
    OUTPUT "${_ffs}"
    COMMAND pei-emu ffs build --out "${_ffs}" --guid ${_guid} --name ${NAME} ${_format} ${_depex} "${_image}"
    DEPENDS pei-emu "${_image}"
    COMMENT "PEIM FFS ${NAME}.ffs"
    VERBATIM)
  add_custom_command(
    OUTPUT "${_fv}"
    COMMAND pei-emu fv build --out "${_fv}" --base ${ARG_BASE} "${_ffs}"
    DEPENDS pei-emu "${_ffs}"
    COMMENT "PEIM volume ${NAME}.fv"
    VERBATIM)
  add_custom_target(${NAME}_firmware ALL DEPENDS "${_te}" "${_ffs}" "${_fv}")
endfunction()

# The module as firmware: build/ErrorLevelPei.te, .ffs and .fv.
peim_package(ErrorLevelPei)

# The flash image of our firmware around the module, for QEMU's PC (-bios):
# build/ErrorLevelPei.fd with the built-in default variable, and beside it
# build/ErrorLevelPei.gdb, the gdb commands that load every component's
# symbols where it runs.
set(_fw ${FIRMWARE_OUTPUT_DIR})
set(_fd ${CMAKE_BINARY_DIR}/ErrorLevelPei.fd)
set(_gdb ${CMAKE_BINARY_DIR}/ErrorLevelPei.gdb)
add_custom_command(
  OUTPUT "${_fd}" "${_gdb}"
  COMMAND pei-emu flash build --out "${_fd}" --gdb-script "${_gdb}"
  DEPENDS pei-emu ${_fw}/SecCore.efi ${_fw}/ResetVector.bin ${_fw}/PeiCore.efi ${_fw}/VariablePei.efi
          ${CMAKE_BINARY_DIR}/ErrorLevelPei.ffs
  COMMENT "Flash image ErrorLevelPei.fd"
  VERBATIM)
add_custom_target(ErrorLevelPei_flash ALL DEPENDS "${_fd}" "${_gdb}")
add_dependencies(ErrorLevelPei_flash ErrorLevelPei_firmware SecCore ResetVector PeiCore VariablePei
                 SecCore.debug PeiCore.debug VariablePei.debug ErrorLevelPei.debug)
