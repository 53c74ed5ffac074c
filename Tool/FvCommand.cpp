// `pei-emu te build`, `pei-emu ffs build`, `pei-emu fv build` and
// `pei-emu fv show`: the module packed as firmware (TE image, FFS file,
// firmware volume) and the listing of what a volume holds.
#include <cstdio>
#include <memory>

#include "ByteOrder.h"
#include "Commands.h"
#include "Emulator/MemoryMap.h"
#include "Firmware/FfsFormat.h"
#include "Firmware/FirmwareVolume.h"
#include "Firmware/FlashLoader.h"
#include "HostFiles.h"
#include "Image/PeImage.h"
#include "InputFile.h"
#include "JsonOutput.h"

namespace pei::tool {

namespace {

Guid ParseGuidOption(const std::string& Text, const char* Option) {
  auto G = Guid::Parse(Text);
  if (!G) Fail(Option, "'" + Text + "' is not a registry-form GUID");
  return *G;
}

uint32_t ParseAddressOption(const std::string& Text, const char* Option) {
  size_t Used = 0;
  unsigned long long Value = 0;
  try {
    Value = std::stoull(Text, &Used, 0);
  } catch (const std::exception&) {
    Used = 0;
  }
  if (Used != Text.size() || Text.empty() || Text[0] == '-' || Value > UINT32_MAX)
    Fail(Option, "'" + Text + "' is not a 32-bit address");
  return static_cast<uint32_t>(Value);
}

// --- te build / ffs build / fv build -----------------------------------------

struct TeOptions {
  // Image is the input path and Out the output path, both filled in by the parser.
  std::string Out, Image;
};

// Guid and DepexPpis stay as text here and are checked in BuildFfs, so a bad one is reported with
// its option name. The initial values of Version and BuildNumber are the defaults shown in the
// help.
struct FfsOptions {
  std::string Out, Image, Guid, Name, Version = "1.0";
  uint16_t BuildNumber = 0;
  bool Pe32 = false;
  std::vector<std::string> DepexPpis;
};

struct FvBuildOptions {
  // An empty Base means the option was not given, and BuildFv then takes the default flash base.
  std::string Out, Base;
  std::vector<std::string> Files;
};

void BuildTe(const TeOptions& O) {
  const PeImage Image = ParseImage(ReadInputFile(O.Image, InputKind::Firmware), O.Image);
  // An input that is already TE is written from its File bytes with no conversion, so the command
  // accepts both formats.
  config::WriteFileBytes(O.Out, Image.Format == ImageFormat::Te ? Image.File : ConvertToTe(Image));
}

void BuildFfs(const FfsOptions& O) {
  FfsBuildOptions Build;
  Build.FileName = ParseGuidOption(O.Guid, "--guid");
  Build.UiName = O.Name;
  Build.Pe32 = O.Pe32;
  Build.BuildNumber = O.BuildNumber;
  Build.Version = O.Version;
  for (const std::string& Ppi : O.DepexPpis) Build.DepexPpis.push_back(ParseGuidOption(Ppi, "--depex-ppi"));
  const PeImage Image = ParseImage(ReadInputFile(O.Image, InputKind::Firmware), O.Image);
  if (O.Pe32 && Image.Format != ImageFormat::Pe32)
    Fail(O.Image, "a TE image cannot be packed as a PE32 section");
  config::WriteFileBytes(O.Out, BuildFfsFile(Image, Build));
}

void BuildFv(const FvBuildOptions& O) {
  const uint32_t Base = O.Base.empty() ? memmap::kDefaultFlashBase : ParseAddressOption(O.Base, "--base");
  if (Base % kFvBlockSize != 0)
    Fail("--base", "volume base " + Hex(Base) + " is not 4 KiB aligned");
  std::vector<FfsInput> Files;
  for (const std::string& Path : O.Files) Files.push_back({Path, ReadInputFile(Path, InputKind::Firmware)});
  config::WriteFileBytes(O.Out, BuildFirmwareVolume(Files, Base));
}

// --- fv show -----------------------------------------------------------------

void ShowSection(std::span<const uint8_t> Bytes, const FfsSection& S, const std::string& Name) {
  // The line is left open here: the switch adds what the section type has to tell, and the newline
  // after it closes the line for every type.
  std::printf("    section 0x%08llX  %-16s size 0x%X", static_cast<unsigned long long>(S.Offset),
              ffs::SectionTypeName(S.Type).c_str(), S.Size);
  // This is a view into Bytes, not a copy. S must come from parsing these same Bytes, since
  // subspan does not check its range.
  const auto Data = Bytes.subspan(S.DataOffset(), S.DataSize());
  switch (S.Type) {
    case ffs::kSectionUserInterface:
    case ffs::kSectionVersion: std::printf("  %s", SectionText(Bytes, S).c_str()); break;
    case ffs::kSectionPeiDepex: std::printf("  %s", DescribeDepex(Data).c_str()); break;
    case ffs::kSectionTe:
    case ffs::kSectionPe32: {
      // Name is the path of the file being shown, not of the module, so it is the name ParseImage
      // receives for an image embedded in a volume.
      const PeImage Image = ParseImage(Data, Name);
      std::printf("  ImageBase 0x%X, entry RVA 0x%X, %zu sections, %zu relocations%s", Image.ImageBase,
                  Image.EntryPointRva, Image.Sections.size(), Image.HighLowFixups.size(),
                  RunsInPlace(Image) ? "" : ", does not run in place");
      break;
    }
    // Other section types show only their offset, type and size.
    default: break;
  }
  std::printf("\n");
}

// Prints the file's own line, then one line for each of its sections. A deleted file is marked but
// still listed with its sections.
void ShowFile(std::span<const uint8_t> Bytes, const FfsFile& F, const std::string& Name) {
  std::printf("  file 0x%08llX  %s  %-8s size 0x%llX  attributes 0x%02X  state 0x%02X%s\n",
              static_cast<unsigned long long>(F.Offset), F.Name.ToString().c_str(),
              ffs::FileTypeName(F.Type).c_str(), static_cast<unsigned long long>(F.Size), F.Attributes, F.State,
              F.Deleted ? " (deleted)" : "");
  for (const FfsSection& S : F.Sections) ShowSection(Bytes, S, Name);
}

// A file system without a short name here is shown by its GUID, so the listing still identifies
// it.
std::string FileSystemName(const Guid& G) {
  if (G == guids::Ffs2) return "FFS2";
  if (G == guids::Ffs3) return "FFS3";
  if (G == guids::NvStorageFv) return "NV storage";
  return G.ToString();
}

// Bytes has to be the whole buffer that Fv was parsed from, because the sections further down are
// cut out of it by offset.
void ShowVolume(std::span<const uint8_t> Bytes, const FirmwareVolume& Fv, const std::string& Name) {
  std::printf("volume 0x%08llX  %s  length 0x%llX  header 0x%X  attributes 0x%08X (erase polarity %d)  blocks",
              static_cast<unsigned long long>(Fv.Offset), FileSystemName(Fv.FileSystem).c_str(),
              static_cast<unsigned long long>(Fv.Length), Fv.HeaderLength, Fv.Attributes, Fv.ErasePolarity ? 1 : 0);
  // Each block map entry prints as count x length, so 16 blocks of 4 KiB read as 16 x 0x1000.
  for (const FvBlock& B : Fv.Blocks) std::printf(" %u x 0x%X", B.NumBlocks, B.Length);
  std::printf("%s\n", Fv.KnownFileSystem ? "" : "  (files not listed: not an FFS volume)");
  for (const FfsFile& F : Fv.Files) ShowFile(Bytes, F, Name);
}

// --- fv show --json ------------------------------------------------------------

Json ImageJson(const PeImage& Image) {
  return {{"imageBase", Image.ImageBase},
          {"entryRva", Image.EntryPointRva},
          {"sections", Image.Sections.size()},
          {"relocations", Image.HighLowFixups.size()},
          {"runsInPlace", RunsInPlace(Image)}};
}

Json SectionJson(std::span<const uint8_t> Bytes, const FfsSection& S, const std::string& Name) {
  Json Doc{{"offset", S.Offset}, {"type", ffs::SectionTypeName(S.Type)}, {"typeValue", S.Type}, {"size", S.Size}};
  const auto Data = Bytes.subspan(S.DataOffset(), S.DataSize());
  switch (S.Type) {
    case ffs::kSectionUserInterface:
    case ffs::kSectionVersion: Doc["text"] = SectionText(Bytes, S); break;
    case ffs::kSectionPeiDepex: Doc["depex"] = DescribeDepex(Data); break;
    case ffs::kSectionTe:
    case ffs::kSectionPe32: Doc["image"] = ImageJson(ParseImage(Data, Name)); break;
    default: break;
  }
  return Doc;
}

Json FileJson(std::span<const uint8_t> Bytes, const FfsFile& F, const std::string& Name) {
  Json Sections = Json::array();
  for (const FfsSection& S : F.Sections) Sections.push_back(SectionJson(Bytes, S, Name));
  return {{"offset", F.Offset},
          {"name", F.Name.ToString()},
          {"type", ffs::FileTypeName(F.Type)},
          {"typeValue", F.Type},
          {"size", F.Size},
          {"attributes", F.Attributes},
          {"state", F.State},
          {"deleted", F.Deleted},
          {"sections", std::move(Sections)}};
}

Json VolumeJson(std::span<const uint8_t> Bytes, const FirmwareVolume& Fv, const std::string& Name) {
  Json Blocks = Json::array(), Files = Json::array();
  for (const FvBlock& B : Fv.Blocks) Blocks.push_back({{"count", B.NumBlocks}, {"length", B.Length}});
  for (const FfsFile& F : Fv.Files) Files.push_back(FileJson(Bytes, F, Name));
  return {{"offset", Fv.Offset},
          {"fileSystem", FileSystemName(Fv.FileSystem)},
          {"fileSystemGuid", Fv.FileSystem.ToString()},
          {"length", Fv.Length},
          {"headerLength", Fv.HeaderLength},
          {"attributes", Fv.Attributes},
          {"erasePolarity", Fv.ErasePolarity ? 1 : 0},
          {"blocks", std::move(Blocks)},
          {"filesListed", Fv.KnownFileSystem},
          {"files", std::move(Files)}};
}

// The same facts as the listing: "kind", then the volumes, the lone file or the image.
Json ShowJson(std::span<const uint8_t> Bytes, FirmwareInputKind Kind, const std::string& Path) {
  Json Doc{{"path", Path}, {"kind", FirmwareInputKindName(Kind)}};
  switch (Kind) {
    case FirmwareInputKind::FfsFile: Doc["ffsFile"] = FileJson(Bytes, ParseLoneFfsFile(Bytes, Path), Path); break;
    case FirmwareInputKind::Volume:
    case FirmwareInputKind::FlashImage: {
      Json Volumes = Json::array();
      for (const FirmwareVolume& Fv : ScanFlashImage(Bytes, Path)) Volumes.push_back(VolumeJson(Bytes, Fv, Path));
      Doc["volumes"] = std::move(Volumes);
      break;
    }
    case FirmwareInputKind::Pe32:
    case FirmwareInputKind::Te: Doc["image"] = ImageJson(ParseImage(Bytes, Path)); break;
  }
  return Doc;
}

void Show(const std::string& Path, bool AsJson) {
  const auto Bytes = ReadInputFile(Path, InputKind::Firmware);
  const FirmwareInputKind Kind = DetectFirmwareInput(Bytes);
  if (AsJson) return PrintJson(ShowJson(Bytes, Kind, Path));
  switch (Kind) {
    case FirmwareInputKind::FfsFile:
      std::printf("FFS file\n");
      ShowFile(Bytes, ParseLoneFfsFile(Bytes, Path), Path);
      break;
    case FirmwareInputKind::Volume:
    case FirmwareInputKind::FlashImage:
      for (const FirmwareVolume& Fv : ScanFlashImage(Bytes, Path)) ShowVolume(Bytes, Fv, Path);
      break;
    case FirmwareInputKind::Pe32:
    case FirmwareInputKind::Te: {
      const PeImage Image = ParseImage(Bytes, Path);
      std::printf("%s: ImageBase 0x%X, entry RVA 0x%X, %zu sections, %zu relocations\n",
                  FirmwareInputKindName(Kind), Image.ImageBase, Image.EntryPointRva, Image.Sections.size(),
                  Image.HighLowFixups.size());
      break;
    }
  }
}

// The options live in a shared_ptr because CLI11 keeps references to the fields and fills them in
// while parsing, long after this function has returned. The callback's copy of the pointer keeps
// them alive.
void AddTe(CLI::App& App) {
  auto O = std::make_shared<TeOptions>();
  auto* Te = App.add_subcommand("te", "TE images (the PE32 image with its PE headers stripped)");
  Te->require_subcommand(1);
  Te->footer("Example: pei-emu te build --out ErrorLevelPei.te build/ErrorLevelPei.efi");
  auto* Build = Te->add_subcommand("build", "Write the TE form of a PE32 image; relocations are kept");
  Build->add_option("--out", O->Out, "the TE file to write")->required();
  Build->add_option("IMAGE", O->Image, "the PE32 image")->required();
  Build->footer("Example: pei-emu te build --out ErrorLevelPei.te build/ErrorLevelPei.efi");
  // The callback runs inside App.parse, so an exception from BuildTe reaches the handlers in main
  // and becomes an exit code there.
  Build->callback([O] { BuildTe(*O); });
}

void AddFfs(CLI::App& App) {
  auto O = std::make_shared<FfsOptions>();
  auto* Ffs = App.add_subcommand("ffs", "FFS files");
  Ffs->require_subcommand(1);
  Ffs->footer("Example: pei-emu ffs build --out ErrorLevelPei.ffs --guid $(cat build/ErrorLevelPei.guid) "
              "--name ErrorLevelPei build/ErrorLevelPei.efi");
  auto* Build = Ffs->add_subcommand(
      "build", "Write a PEIM file: TE (or PE32) section, user-interface and version sections, optional PEI depex");
  Build->add_option("--out", O->Out, "the FFS file to write")->required();
  Build->add_option("--guid", O->Guid, "the file name GUID (the module's file GUID)")->required();
  Build->add_option("--name", O->Name, "text of the user-interface section")->required();
  Build->add_flag("--pe32", O->Pe32, "hold the image as a PE32 section instead of TE");
  Build->add_option("--depex-ppi", O->DepexPpis, "a PPI GUID the PEIM depends on (repeatable; all must be installed)");
  // capture_default_str reads the field at this moment, so the default has to be in the struct
  // before the option is added.
  Build->add_option("--version", O->Version, "text of the version section")->capture_default_str();
  // The field is a uint16_t, so the parser refuses a number above 65535.
  Build->add_option("--build-number", O->BuildNumber, "build number of the version section")->capture_default_str();
  Build->add_option("IMAGE", O->Image, "the PE32 (or TE) image")->required();
  Build->footer(
      "Example: pei-emu ffs build --out ErrorLevelPei.ffs --guid B3627776-504D-42BA-863D-49C2DC4A76C0 "
      "--name ErrorLevelPei build/ErrorLevelPei.efi\n"
      "         pei-emu ffs build --out Probe.ffs --guid <GUID> --name Probe "
      "--depex-ppi 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4 Probe.efi");
  Build->callback([O] { BuildFfs(*O); });
}

void AddFv(CLI::App& App) {
  auto O = std::make_shared<FvBuildOptions>();
  auto ShowPath = std::make_shared<std::string>();
  auto ShowAsJson = std::make_shared<bool>(false);
  auto* Fv = App.add_subcommand("fv", "Firmware volumes: build one from FFS files, or list what one holds");
  Fv->require_subcommand(1);
  Fv->footer("Examples: pei-emu fv build --out ErrorLevelPei.fv --base 0xFFF00000 build/ErrorLevelPei.ffs\n"
             "          pei-emu fv show build/ErrorLevelPei.fv\n"
             "          pei-emu run build/ErrorLevelPei.fv");
  auto* Build = Fv->add_subcommand(
      "build", "Write an FFS2 volume of the files, each image rebased to the flash address it runs at in place");
  Build->add_option("--out", O->Out, "the volume to write")->required();
  Build->add_option("--base", O->Base, "flash address the volume is mapped at (4 KiB aligned; default 0xFFF00000)");
  Build->add_option("FFS", O->Files, "the FFS files, in dispatch order")->required();
  Build->footer("Example: pei-emu fv build --out ErrorLevelPei.fv --base 0xFFF00000 build/ErrorLevelPei.ffs");
  Build->callback([O] { BuildFv(*O); });
  auto* ShowCommand = Fv->add_subcommand(
      "show", "List the volumes of a volume or flash image (or one FFS file): files, sections, images, depexes");
  ShowCommand->add_option("FILE", *ShowPath, "a volume, a flash image, or an FFS file")
      ->required();
  ShowCommand->add_flag("--json", *ShowAsJson, "print the listing as one JSON document, e.g. --json > volume.json");
  ShowCommand->footer("Example: pei-emu fv show build/ErrorLevelPei.fv\n"
                      "         pei-emu fv show --json build/ErrorLevelPei.fd");
  ShowCommand->callback([ShowPath, ShowAsJson] { Show(*ShowPath, *ShowAsJson); });
}

}  // namespace

// This only registers the three commands and has to run before main parses the arguments. The work
// happens later, in the callbacks.
void AddFvCommand(CLI::App& App) {
  AddTe(App);
  AddFfs(App);
  AddFv(App);
}

}  // namespace pei::tool
