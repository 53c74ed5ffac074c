// `pei-emu flash build`: the flash image of our firmware around the module,
// as QEMU's PC (-bios) or a board's SPI flash holds it: the NV-storage
// volume with the variable store, and the boot firmware volume with the PEI
// core, the variable PEIM, the module's FFS byte for byte, any further PEIMs,
// and the SEC core with the reset vector at the top.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "../Firmware/Include/FlashLayout.h"
#include "Commands.h"
#include "Firmware/FfsFormat.h"
#include "Firmware/FlashLoader.h"
#include "Firmware/FlashImage.h"
#include "HostFiles.h"
#include "InputFile.h"
#include "NvStores.h"
#include "VariableSources.h"
#include "VariableStoreDump.h"

namespace pei::tool {

namespace {

struct FlashBuildOptions {
  std::string Out, FirmwareDir, Module, GdbScript;
  std::vector<std::string> ExtraFfs;
  bool Authenticated = false;
  vars::VariableSourceOptions Variable;
};

std::string Text(const std::vector<uint8_t>& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }

// One of our components from the firmware folder: NAME.efi and its file GUID
// in NAME.guid, both written by the build.
FirmwareComponent ReadComponent(const std::string& Dir, const std::string& Name) {
  const std::string Image = Dir + "/" + Name + ".efi", GuidFile = Dir + "/" + Name + ".guid";
  FirmwareComponent C;
  C.Image = ParseImage(ReadInputFile(Image, InputKind::Firmware), Image);
  C.UiName = Name;
  std::string Registry = Text(ReadInputFile(GuidFile, InputKind::Record));
  while (!Registry.empty() && (Registry.back() == '\n' || Registry.back() == '\r')) Registry.pop_back();
  const auto G = Guid::Parse(Registry);
  if (!G) Fail(GuidFile, "'" + Registry + "' is not a registry-form GUID");
  C.FileName = *G;
  return C;
}

// The store format: that of --varstore's dump, authenticated on request.
bool StoreIsAuthenticated(const FlashBuildOptions& O) {
  if (O.Authenticated) return true;
  if (O.Variable.Source != vars::VariableSource::VarStore) return false;
  return vars::ReadChosenStore(O.Variable.Argument).Store.Authenticated;  // FILE or FILE@OFFSET
}

std::vector<uint8_t> NvStorageVolume(const FlashBuildOptions& O, const VariableStore& Store) {
  std::vector<vars::StoredVariable> Vars;
  for (const Variable* V : Store.All()) Vars.push_back({*V, vars::state::Added});
  return vars::BuildVariableStoreImage(Vars, StoreIsAuthenticated(O), true, flash_layout::kNvStorageSize);
}

// The debug companion beside an image or FFS file: X.debug.efi for X.efi or X.ffs.
std::string CompanionOf(const std::string& Path) {
  std::filesystem::path P(Path);
  return std::filesystem::absolute(P.replace_extension(".debug.efi")).lexically_normal().string();
}

// gdb commands that load every component's symbols where it runs: the images
// in place at once, the ones the PEI core loads into RAM when it reports them
// (a breakpoint on the core's PeiCoreImageLoaded, by the file's GUID).
std::string GdbScript(const std::vector<FlashImageEntry>& Images, const std::string& Dir,
                      const std::vector<std::pair<Guid, std::string>>& Loaded) {
  std::string S =
      "# Symbols of the firmware's components, for gdb on QEMU's stub.\n"
      "set confirm off\nset pagination off\n";
  char Line[512];
  for (const FlashImageEntry& E : Images) {
    if (!E.RunsInPlace() || E.UiName.empty()) continue;
    std::snprintf(Line, sizeof Line, "add-symbol-file %s -o 0x%08X\n",
                  CompanionOf(Dir + "/" + E.UiName + ".efi").c_str(), E.Rva0Address);
    S += Line;
  }
  if (Loaded.empty()) return S;
  S += "break PeiCoreImageLoaded\ncommands\nsilent\n";
  for (const auto& [Name, Companion] : Loaded) {
    std::snprintf(Line, sizeof Line,
                  "if *(unsigned int *)FileName == 0x%02X%02X%02X%02X && ((unsigned short *)FileName)[2] == 0x%02X%02X\n"
                  "eval \"add-symbol-file %s -o %%u\", ImageBase - LinkBase\nend\n",
                  Name.Bytes[3], Name.Bytes[2], Name.Bytes[1], Name.Bytes[0], Name.Bytes[5], Name.Bytes[4],
                  Companion.c_str());
    S += Line;
  }
  S += "continue\nend\n";
  return S;
}

void BuildFlash(const FlashBuildOptions& O) {
  FlashImageParts Parts;
  Parts.SecCore = ReadComponent(O.FirmwareDir, "SecCore");
  Parts.ResetVector = ReadInputFile(O.FirmwareDir + "/ResetVector.bin", InputKind::Firmware);
  Parts.PeiCore = ReadComponent(O.FirmwareDir, "PeiCore");
  Parts.VariablePei = ReadComponent(O.FirmwareDir, "VariablePei");
  std::vector<std::pair<Guid, std::string>> Loaded;
  std::vector<std::string> Peims = {O.Module};
  Peims.insert(Peims.end(), O.ExtraFfs.begin(), O.ExtraFfs.end());
  for (const std::string& Path : Peims) {
    auto Bytes = ReadInputFile(Path, InputKind::Firmware);
    const FirmwareInputKind Kind = DetectFirmwareInput(Bytes);
    if (Kind != FirmwareInputKind::FfsFile)
      Fail(Path, 0, std::string("is a ") + FirmwareInputKindName(Kind) + ", not an FFS file; pack it with `pei-emu ffs build` first");
    Loaded.emplace_back(ParseLoneFfsFile(Bytes, Path).Name, CompanionOf(Path));
    Parts.Peims.push_back({Path, std::move(Bytes), false});
  }
  const auto Store = vars::BuildVariableStore(O.Variable);
  Parts.NvStorage = NvStorageVolume(O, *Store);
  const auto Flash = BuildFlashImage(Parts);
  config::WriteFileBytes(O.Out, Flash);

  std::printf("flash: %s, 0x%X bytes, mapped at 0x%08X up to 4 GiB\n", O.Out.c_str(), flash_layout::kFlashSize,
              flash_layout::kFlashBase);
  std::printf("NV storage at 0x%08X: %s store, %s\n", flash_layout::kNvStorageBase,
              StoreIsAuthenticated(O) ? "authenticated" : "normal", vars::DescribeVariableSource(O.Variable, *Store).c_str());
  const auto Images = ListFlashImages(Flash, O.Out);
  for (const FlashImageEntry& E : Images)
    std::printf("  %-8s %-14s %s  RVA 0 at 0x%08X%s\n", ffs::FileTypeName(E.FileType).c_str(), E.UiName.c_str(),
                E.FileName.ToString().c_str(), E.Rva0Address,
                E.RunsInPlace() ? ", runs in place" : ", loaded into RAM by the PEI core");
  if (!O.GdbScript.empty()) {
    const std::string Script = GdbScript(Images, O.FirmwareDir, Loaded);
    config::WriteFileBytes(O.GdbScript, std::span(reinterpret_cast<const uint8_t*>(Script.data()), Script.size()));
  }
}

}  // namespace

void AddFlashCommand(CLI::App& App, const CommandContext& Context) {
  auto O = std::make_shared<FlashBuildOptions>();
  const std::string BuildDir = std::filesystem::path(Context.DefaultImage).parent_path().string();
  O->FirmwareDir = BuildDir + "/Firmware";
  O->Module = BuildDir + "/ErrorLevelPei.ffs";
  auto* Flash = App.add_subcommand("flash", "Flash images of our firmware around the module, for QEMU's PC or a board");
  Flash->require_subcommand(1);
  auto* Build = Flash->add_subcommand(
      "build", "Write a flash image that ends at 4 GiB: NV-storage volume, then the boot firmware volume with SEC, "
               "PEI core, variable PEIM and the module");
  Build->add_option("--out", O->Out, "the flash image to write (QEMU: -bios FILE)")->required();
  Build->add_option("--firmware", O->FirmwareDir,
                    "folder of SecCore.efi, ResetVector.bin, PeiCore.efi, VariablePei.efi and their .guid files")
      ->capture_default_str();
  Build->add_option("--module", O->Module, "the module's FFS file, put in byte for byte")->capture_default_str();
  Build->add_option("--add-ffs", O->ExtraFfs, "a further PEIM's FFS file, put in byte for byte (repeatable)");
  Build->add_flag("--authenticated", O->Authenticated,
                  "write the variable store in the authenticated format (default: --varstore's format, else normal)");
  Build->add_option("--gdb-script", O->GdbScript, "also write gdb commands that load every component's symbols");
  vars::AddVariableSourceOptions(*Build, O->Variable);
  Build->footer(
      "Examples: pei-emu flash build --out ErrorLevelPei.fd\n"
      "          pei-emu flash build --out preset2.fd --preset 2\n"
      "          qemu-system-i386 -M pc -nodefaults -display none -serial stdio -bios ErrorLevelPei.fd");
  Build->callback([O] { BuildFlash(*O); });
}

}  // namespace pei::tool
