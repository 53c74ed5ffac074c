// The input of `pei-emu run` and the scenario it runs in: the flash layout
// of the image, volume or flash dump given, the map and debug companion of
// each PEIM, the variables served and the bounds, as the options say.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "ByteOrder.h"
#include "HostFiles.h"
#include "InputFile.h"
#include "RunReport.h"
#include "Symbolizer.h"

namespace pei::tool::run {
namespace {

// --- Input -----------------------------------------------------------------------

// Path/Name.map when that file exists. A PEIM's name comes from its volume, so
// a name that is not a plain file name ("../x", "a/b") names no file.
std::string MapIn(const std::filesystem::path& Folder, const std::string& Name) {
  if (!coverage::IsPlainFileName(Name)) return std::string();
  std::error_code Ec;
  const auto Map = Folder / (Name + ".map");
  return std::filesystem::is_regular_file(Map, Ec) ? Map.string() : std::string();
}

// The flash layout for the input. A lone image is named by its file and uses
// the map beside it; a PEIM of a volume uses the map of its name beside the
// input, else the one beside the default module image (names in fault
// messages only).
LoadedFirmware LoadInput(const std::string& Path, const std::string& DefaultImage, std::span<const uint8_t> Bytes,
                         std::optional<uint32_t> FlashBase) {
  LoadedFirmware Loaded = LoadFirmware(Bytes, Path, FlashBase);
  const std::filesystem::path Input(Path);
  if (Loaded.Kind == FirmwareInputKind::Pe32 || Loaded.Kind == FirmwareInputKind::Te) {
    for (FlashPeim& P : Loaded.Flash.Peims) {
      P.Name = Input.stem().string();
      P.MapPath = MapIn(Input.parent_path(), P.Name);
    }
    return Loaded;
  }
  for (FlashPeim& P : Loaded.Flash.Peims) {
    P.MapPath = MapIn(Input.parent_path(), P.Name);
    if (P.MapPath.empty()) P.MapPath = MapIn(std::filesystem::path(DefaultImage).parent_path(), P.Name);
  }
  return Loaded;
}

}  // namespace

// "flash: BIOS region 0x300000..0x7FFFFF of the dump (flash descriptor) at
// 0xFFB00000..0xFFFFFFFF", for a whole flash image.
std::string MappingLine(const FlashMapping& M) {
  return "flash: dump offsets " + Hex(M.DumpOffset) + ".." + Hex(M.DumpOffset + M.Size - 1) + " at " + Hex32(M.Address) +
         ".." + Hex32(uint64_t(M.Address) + M.Size - 1) + " (" + M.How + ")";
}

namespace {

Scenario MakeScenario(const RunOptions& O, const RunReport& R) {
  Scenario S;
  S.Variables = R.Variables;
  S.VariablePpi = Timing(O.VariablePpi);
  S.InstructionBudget = O.Budget;
  S.MaxNotifications = O.MaxNotifications;
  S.MaxCallDepth = O.MaxDepth;
  S.MaxStatusCodes = O.MaxStatusCodes;
  S.MaxHostMemory = O.MaxMemoryMiB << 20;
  // The trace's buffer and caches come out of the same bound.
  if (!O.Trace.empty()) {
    constexpr uint64_t kTraceMiB = coverage::kTraceMemory >> 20;
    if (O.MaxMemoryMiB <= kTraceMiB)
      throw InputError("--max-memory " + std::to_string(O.MaxMemoryMiB) + ": the trace takes " +
                       std::to_string(kTraceMiB) + " MiB of it; give more than " + std::to_string(kTraceMiB) +
                       " with --trace");
    S.MaxHostMemory -= coverage::kTraceMemory;
  }
  S.Listener = !O.NoListener;
  S.ZeroServicesPointer = O.ZeroServicesPointer;
  for (const Failure& F : R.Failures) S.Overrides[F.Service] = F.Override;
  if (R.DebugSwitch) S.ExtraHobs.push_back(MakeGuidHob(guids::DebugSwitchHob, std::vector<uint8_t>{*R.DebugSwitch}));
  return S;
}

}  // namespace

// The report's input and scenario as the options give them, and the flash
// they describe.
FlashLayout Prepare(const RunOptions& O, const CommandContext& Context, RunReport& R) {
  R.Image = O.Image.empty() ? Context.DefaultImage : O.Image;
  R.Failures = ParseFailures(O.Failures);
  R.DebugSwitch = ParseSwitchByte(O.DebugSwitchHob);
  const auto Bytes = ReadInputFile(R.Image, InputKind::Firmware);
  LoadedFirmware Loaded = LoadInput(R.Image, Context.DefaultImage, Bytes, O.FlashBase);
  R.Kind = Loaded.Kind;
  R.FlashBase = Loaded.Flash.Base;
  R.Mapping = Loaded.Mapping;
  // A whole flash image serves its own store unless a variable option says otherwise.
  std::optional<vars::RunImage> Own;
  if (R.Mapping) Own = vars::RunImage{Bytes, R.Image, R.Mapping->DumpOffset, R.Mapping->DumpOffset + R.Mapping->Size};
  vars::ServedVariables Served = vars::ServeVariables(O.Variables, Own);
  R.Variables = std::move(Served.Store);
  R.VariableLine = std::move(Served.Line);
  R.Used = MakeScenario(O, R);
  return std::move(Loaded.Flash);
}

// Where each PEIM's map and debug companion lie: beside its map, else beside
// the input.
std::map<std::string, std::string> PeimFolders(const FlashLayout& Flash, const std::string& Input) {
  std::map<std::string, std::string> Folders;
  for (const FlashPeim& P : Flash.Peims)
    Folders[P.Name] = std::filesystem::path(P.MapPath.empty() ? Input : P.MapPath).parent_path().string();
  return Folders;
}

}  // namespace pei::tool::run

namespace pei::tool {

PreparedRun PrepareRun(const RunInputs& Inputs, const CommandContext& Context) {
  run::RunReport R;
  PreparedRun Run;
  Run.Flash = run::Prepare(Inputs.Options, Context, R);
  Run.Image = R.Image;
  Run.Used = R.Used;
  Run.Folders = run::PeimFolders(Run.Flash, R.Image);
  return Run;
}

}  // namespace pei::tool
