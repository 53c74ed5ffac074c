# The Debian package: `cpack -G DEB` in the build folder writes
# errorlevelpei_<version>_<arch>.deb with everything cmake/Install.cmake
# installs, under /usr. Its Depends come from dpkg-shlibdeps over the tool
# (libunicorn2, libcapstone4, the C++ runtime); the programs the tool runs
# when asked are recommended or suggested, not required.
set(CPACK_PACKAGE_NAME errorlevelpei)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ErrorLevelPei PEI module, its firmware, and pei-emu to run it emulated")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "A PEI module for 32-bit x86 UEFI PI firmware that turns the DebugMessageConfig\n"
  "variable into the debug error-level HOB; a flash image of a small firmware\n"
  "around it for QEMU's PC; and pei-emu, which runs the module's real image in an\n"
  "emulated PEI phase (Unicorn), serves it to gdb, traces and measures it, and\n"
  "prepares its input: variables, TE images, FFS files, volumes, flash images.")
set(CPACK_PACKAGE_CONTACT "ErrorLevelPei maintainers <maintainers@users.noreply.c-seed-2187dfa8.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool goes in stripped, as Debian ships programs.
set(CPACK_STRIP_FILES ON)
# llvm-symbolizer gives a trace its source lines, genhtml (lcov) the HTML
# coverage report; gdb and QEMU are what the debug and boot examples use.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "llvm-14 | llvm, lcov")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gdb, qemu-system-x86")
include(CPack)
