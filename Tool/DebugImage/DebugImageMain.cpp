// peim-debug-image: the build step that makes a module's debug companion
// image from the shipped image and a DWARF link of the same objects.
//   peim-debug-image link-base SHIPPED DWARF       the /BASE to relink DWARF at
//   peim-debug-image compose SHIPPED DWARF OUT     writes the companion
//   peim-debug-image platform-symbols OUT          writes the symbol file of
//                                                  the emulated platform's return point
#include <cstdio>
#include <string>

#include "ByteOrder.h"
#include "Emulator/MemoryMap.h"
#include "Image/CallFrames.h"
#include "Image/DebugCompanion.h"
#include "Image/SourceNames.h"
#include "Image/SymbolFile.h"
#include "InputFile.h"
#include "HostFiles.h"

namespace {

pei::PeImage Load(const std::string& Path) { return pei::ParseImage(pei::ReadInputFile(Path, pei::InputKind::Firmware), Path); }

// The call frames of the shipped code, its functions named by the DWARF
// link's symbol table (whose sections lie at the same addresses).
std::vector<uint8_t> DebugFrame(const pei::PeImage& Shipped, const pei::PeImage& Dwarf, const std::string& DwarfName) {
  auto Functions = pei::FunctionSymbols(Dwarf, DwarfName);
  for (auto& F : Functions) F.Rva += Dwarf.ImageBase - Shipped.ImageBase;
  return pei::EncodeDebugFrame(pei::AnalyzeCallFrames(Shipped, std::move(Functions)), Shipped.ImageBase);
}

// The emulated PEI Foundation calls each entry point and notification with
// the thunk page's first address as the return address. gdb names a caller's
// frame and finds its FDE at the return address less one, so the function
// also covers a call instruction's room below the page (the call site the
// platform has no code for); the FDE covers that and the whole thunk page,
// with the return address undefined: the frame gdb's backtrace ends on.
std::vector<uint8_t> PlatformSymbols() {
  using namespace pei::memmap;
  constexpr uint32_t kCallSite = kThunkPage - kThunkSpacing;
  pei::FunctionFrames Frames;
  Frames.Name = "PeiPlatformReturn";
  Frames.Begin = kCallSite;
  Frames.End = kThunkPage + kPageSize;
  Frames.Rows = {pei::FrameRow{.Rva = kCallSite}};
  Frames.Outermost = true;
  return pei::WriteSymbolFile({.Function = Frames.Name,
                               .FunctionBegin = kCallSite,
                               .FunctionEnd = kThunkPage + kThunkSpacing,
                               .Frames = {Frames},
                               .SectionBegin = Frames.Begin,
                               .SectionEnd = Frames.End});
}

int Usage() {
  std::fprintf(stderr,
               "usage: peim-debug-image link-base SHIPPED DWARF\n"
               "       peim-debug-image compose SHIPPED DWARF OUT\n"
               "       peim-debug-image platform-symbols OUT\n");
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
      const pei::PeImage Shipped = Load(Argv[2]), Dwarf = Load(Argv[3]);
      std::vector<pei::AddedSection> Added;
      try {
        Added.push_back({".debug_frame", DebugFrame(Shipped, Dwarf, Argv[3])});
      } catch (const std::exception& E) {
        throw pei::InputError(std::string(Argv[2]) + ": no call frames: " + E.what());
      }
      // gdb cannot demangle MSVC names: the linkage names it would show
      // are given as written in the source.
      const auto Readable = [](const std::string& Name, std::vector<uint8_t>& Data) {
        if (Name == ".debug_str") pei::DemangleDebugStrings(Data);
      };
      pei::config::WriteFileBytes(Argv[4], pei::ComposeDebugCompanion(Shipped, Dwarf, Argv[3], Added, Readable));
      return 0;
    }
    if (Command == "platform-symbols" && Argc == 3) {
      pei::config::WriteFileBytes(Argv[2], PlatformSymbols());
      return 0;
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "peim-debug-image: error: %s\n", E.what());
    return 2;
  }
  return Usage();
}
