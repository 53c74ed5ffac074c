# What `cmake --install` puts under the prefix, and what `cpack -G DEB`
# packs (cmake/Package.cmake):
#   bin/pei-emu
#   share/errorlevelpei/   the module as built: ErrorLevelPei.efi, .map,
#                          .debug.efi, .guid, .te, .ffs, .fv; the flash image
#                          ErrorLevelPei.fd; pei-emu-platform.debug.elf (gdb's
#                          symbols of the emulated platform's return point);
#                          Firmware/ with the firmware's
#                          components (SecCore, PeiCore, VariablePei: .efi,
#                          .map, .debug.efi, .guid; ResetVector.bin)
#   share/man/man1/pei-emu.1.gz, share/bash-completion/completions/pei-emu
#   share/doc/errorlevelpei/README.md
# The data folder keeps the build folder's layout, so the installed tool
# finds its default image and `flash build` its components as the built one
# does. The gdb script of the flash image (build/ErrorLevelPei.gdb) names the
# build folder's files and is not installed; `pei-emu flash build
# --gdb-script` writes one for the installed files.

set(_module ${CMAKE_BINARY_DIR}/ErrorLevelPei)
install(FILES ${_module}.efi ${_module}.map ${_module}.guid
        DESTINATION ${PEI_INSTALL_DATADIR} COMPONENT module)
set(_components SecCore PeiCore VariablePei)
set(_firmware ${FIRMWARE_OUTPUT_DIR}/ResetVector.bin)
foreach(_c IN LISTS _components)
  list(APPEND _firmware ${FIRMWARE_OUTPUT_DIR}/${_c}.efi ${FIRMWARE_OUTPUT_DIR}/${_c}.map
                        ${FIRMWARE_OUTPUT_DIR}/${_c}.guid)
endforeach()
install(FILES ${_firmware} DESTINATION ${PEI_INSTALL_DATADIR}/Firmware COMPONENT module)

if(NOT TARGET pei-emu)
  return()  # a PEIM-only build: no host step made the other files
endif()

install(TARGETS pei-emu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${_module}.debug.efi ${_module}.te ${_module}.ffs ${_module}.fv ${CMAKE_BINARY_DIR}/ErrorLevelPei.fd
              ${CMAKE_BINARY_DIR}/pei-emu-platform.debug.elf
        DESTINATION ${PEI_INSTALL_DATADIR} COMPONENT module)
list(TRANSFORM _components PREPEND ${FIRMWARE_OUTPUT_DIR}/ OUTPUT_VARIABLE _debug)
list(TRANSFORM _debug APPEND .debug.efi)
install(FILES ${_debug} DESTINATION ${PEI_INSTALL_DATADIR}/Firmware COMPONENT module)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/errorlevelpei COMPONENT tool)

# The man page and the bash completion, written by the built tool from its
# own command line (pei-emu --man-page, --bash-completion).
set(_docs ${CMAKE_BINARY_DIR}/doc)
set(_write ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:pei-emu>)
set(_writer ${CMAKE_SOURCE_DIR}/cmake/ToolDocument.cmake)
add_custom_command(
  OUTPUT ${_docs}/pei-emu.1.gz
  COMMAND ${_write} -DOPTION=--man-page -DOUT=${_docs}/pei-emu.1 -DGZIP=ON -P ${_writer}
  DEPENDS pei-emu ${_writer}
  COMMENT "Man page pei-emu.1"
  VERBATIM)
add_custom_command(
  OUTPUT ${_docs}/pei-emu.bash
  COMMAND ${_write} -DOPTION=--bash-completion -DOUT=${_docs}/pei-emu.bash -P ${_writer}
  DEPENDS pei-emu ${_writer}
  COMMENT "Bash completion pei-emu"
  VERBATIM)
add_custom_target(pei-emu-docs ALL DEPENDS ${_docs}/pei-emu.1.gz ${_docs}/pei-emu.bash)
install(FILES ${_docs}/pei-emu.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${_docs}/pei-emu.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME pei-emu COMPONENT tool)
