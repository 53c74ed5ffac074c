// peim-debug-image: the build step that makes a module's debug companion
// image from the shipped image and a DWARF link of the same objects.
//   peim-debug-image link-base SHIPPED DWARF       the /BASE to relink DWARF at
//   peim-debug-image compose SHIPPED DWARF OUT     writes the companion
#include <cstdio>
#include <string>

#include "ByteOrder.h"
#include "Image/DebugCompanion.h"
#include "InputFile.h"
#include "HostFiles.h"

namespace {

pei::PeImage Load(const std::string& Path) { return pei::ParseImage(pei::ReadInputFile(Path, pei::InputKind::Firmware), Path); }

int Usage() {
  std::fprintf(stderr,
               "usage: peim-debug-image link-base SHIPPED DWARF\n"
               "       peim-debug-image compose SHIPPED DWARF OUT\n");
  return 2;
}

}  // namespace

int main(int Argc, char** Argv) {
  const std::string Command = Argc > 1 ? Argv[1] : "";
  try {
    if (Command == "link-base" && Argc == 4) {
      std::printf("%s\n", pei::Hex(pei::DwarfLinkBase(Load(Argv[2]), Load(Argv[3]))).c_str());
      return 0;
    }
    if (Command == "compose" && Argc == 5) {
      pei::config::WriteFileBytes(Argv[4], pei::ComposeDebugCompanion(Load(Argv[2]), Load(Argv[3]), Argv[3]));
      return 0;
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "peim-debug-image: error: %s\n", E.what());
    return 2;
  }
  return Usage();
}
