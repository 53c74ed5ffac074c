// What `pei-emu --version` prints: the project's version, as CMake's
// project() declares it, and the commit the build was configured from
// (generated into Version.cpp by Tool/CMakeLists.txt).
#pragma once

namespace pei::tool {

// "pei-emu 0.1.0 (commit 0123456789ab)"
const char* VersionLine();

}  // namespace pei::tool
