// `pei-emu run [IMAGE]`: dispatches an image (or a firmware volume) in the
// emulated PEI phase and prints what happened: each PEIM's entry status, each
// notification's status, every status code whole, and the final HOB list.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "Commands.h"
#include "Emulator/Platform.h"
#include "Firmware/FlashLoader.h"

namespace pei::tool {
namespace {

constexpr size_t kHexBytesPerLine = 16;

struct RunOptions {
  std::string Image;
  std::string VariablePpi = "before";
  uint64_t Budget = Scenario{}.InstructionBudget;
};

std::string Hex32(uint32_t V) {
  char T[16];
  std::snprintf(T, sizeof T, "0x%08X", V);
  return T;
}

std::string StatusText(uint32_t Status) {
  static const std::pair<uint32_t, const char*> kNames[] = {
      {0x00000000, "EFI_SUCCESS"},          {0x80000002, "EFI_INVALID_PARAMETER"},
      {0x80000003, "EFI_UNSUPPORTED"},      {0x80000005, "EFI_BUFFER_TOO_SMALL"},
      {0x80000007, "EFI_DEVICE_ERROR"},     {0x80000009, "EFI_OUT_OF_RESOURCES"},
      {0x8000000E, "EFI_NOT_FOUND"},        {0x8000000F, "EFI_ACCESS_DENIED"},
      {0xA0000002, "EFI_NOT_AVAILABLE_YET"}};
  for (const auto& [Value, Name] : kNames)
    if (Value == Status) return std::string(Name) + " (" + Hex32(Status) + ")";
  return Hex32(Status);
}

const char* HobTypeName(uint16_t Type) {
  switch (Type) {
    case 0x0001: return "HANDOFF";
    case 0x0002: return "MEMORY_ALLOCATION";
    case 0x0003: return "RESOURCE_DESCRIPTOR";
    case 0x0004: return "GUID_EXTENSION";
    case 0x0005: return "FV";
    case 0x0006: return "CPU";
    case 0x0007: return "MEMORY_POOL";
    case 0x0009: return "FV2";
    case 0x000A: return "LOAD_PEIM_UNUSED";
    case 0x000B: return "UEFI_CAPSULE";
    case 0x000C: return "FV3";
    case 0xFFFE: return "UNUSED";
    case 0xFFFF: return "END_OF_HOB_LIST";
    default: return "unknown";
  }
}

// Bytes as hex, kHexBytesPerLine to a line, each line indented.
std::string HexLines(std::span<const uint8_t> Bytes, const char* Indent) {
  std::string Text;
  for (size_t I = 0; I < Bytes.size(); ++I) {
    char B[4];
    std::snprintf(B, sizeof B, "%02X", Bytes[I]);
    Text += (I % kHexBytesPerLine == 0 ? std::string(I ? "\n" : "") + Indent : std::string(" ")) + B;
  }
  return Text;
}

std::string Figures(const CallFigures& F) {
  return std::to_string(F.Instructions) + " instructions, " + std::to_string(F.StackBytes) + " bytes of stack";
}

void PrintPeims(const DispatchResult& R) {
  for (const PeimRun& P : R.Peims)
    std::printf("PEIM %s: entry point returned %s; %s\n", P.Name.c_str(), StatusText(P.EntryStatus).c_str(),
                Figures(P.Entry).c_str());
  for (const std::string& Name : R.NotDispatched) std::printf("PEIM %s: not dispatched (depex never held)\n", Name.c_str());
}

void PrintNotifications(const DispatchResult& R) {
  for (const NotificationRun& N : R.Notifications)
    std::printf("Notification %s (%s) on %s: returned %s; %s\n", Hex32(N.Function).c_str(),
                N.Callback ? "callback" : "dispatch", N.Ppi.ToString().c_str(), StatusText(N.Status).c_str(),
                Figures(N.Figures).c_str());
}

void PrintStatusCode(size_t Index, const StatusCodeRecord& R) {
  std::printf("Status code %zu: type %s value %s instance %s caller %s\n", Index, Hex32(R.Type).c_str(),
              Hex32(R.Value).c_str(), Hex32(R.Instance).c_str(),
              R.CallerId ? R.CallerId->ToString().c_str() : "(none)");
  if (R.DataAddress != 0)
    std::printf("  data at %s, %zu bytes:\n%s\n", Hex32(R.DataAddress).c_str(), R.Data.size(),
                HexLines(R.Data, "    ").c_str());
}

void PrintStatusCodes(const Platform& P) {
  const auto& Codes = P.StatusCodes();
  if (Codes.empty()) std::printf("No status codes.\n");
  for (size_t I = 0; I < Codes.size(); ++I) PrintStatusCode(I + 1, Codes[I]);
}

void PrintHob(const Hob& H) {
  std::printf("  %s type 0x%04X %s length 0x%04X", Hex32(H.Address).c_str(), H.Type, HobTypeName(H.Type), H.Length);
  if (H.Bytes.empty() && H.Type != hobtype::EndOfHobList) {
    std::printf(" (malformed length; the list ends here)\n");
    return;
  }
  if (auto Name = H.Name()) std::printf(" GUID %s", Name->ToString().c_str());
  std::printf("\n");
  if (H.Type != hobtype::Handoff && !H.Payload().empty()) std::printf("%s\n", HexLines(H.Payload(), "    ").c_str());
}

void PrintHobs(const Platform& P) {
  std::printf("HOB list at %s:\n", Hex32(P.HobListAddress()).c_str());
  for (const Hob& H : P.Hobs()) PrintHob(H);
}

std::vector<uint8_t> ReadInput(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw InputError(Path + ": offset 0x0: cannot open the file");
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// A PE32 file runs with its map beside it; anything else goes through the
// firmware loader (TE image, FFS file, volume, flash image).
std::unique_ptr<Platform> MakePlatform(const std::string& Path, Scenario S) {
  const auto Bytes = ReadInput(Path);
  if (Bytes.size() >= 2 && Bytes[0] == 'M' && Bytes[1] == 'Z') return std::make_unique<Platform>(Path, std::move(S));
  return std::make_unique<Platform>(LoadFirmwareInput(Bytes, Path), std::move(S));
}

VariablePpiTiming Timing(const std::string& Name) {
  if (Name == "after") return VariablePpiTiming::After;
  if (Name == "never") return VariablePpiTiming::Never;
  return VariablePpiTiming::Before;
}

void Run(const RunOptions& O, const CommandContext& Context) {
  Scenario S;
  S.VariablePpi = Timing(O.VariablePpi);
  S.InstructionBudget = O.Budget;
  const std::string Image = O.Image.empty() ? Context.DefaultImage : O.Image;
  auto P = MakePlatform(Image, std::move(S));
  const DispatchResult R = P->Dispatch();
  std::printf("Image: %s\n", Image.c_str());
  PrintPeims(R);
  PrintNotifications(R);
  PrintStatusCodes(*P);
  PrintHobs(*P);
  for (const std::string& Name : P->UnsupportedServiceLog()) std::printf("Unsupported service called: %s\n", Name.c_str());
}

}  // namespace

void AddRunCommand(CLI::App& App, CommandContext& Context) {
  auto Options = std::make_shared<RunOptions>();
  CLI::App* Cmd = App.add_subcommand(
      "run", "Dispatch an image in the emulated PEI phase and print its status codes and the HOB list");
  Cmd->add_option("IMAGE", Options->Image,
                  "PE32 image (map file beside it is used), TE image, FFS file, firmware volume or flash image; "
                  "default: the module image beside the tool");
  Cmd->add_option("--variable-ppi", Options->VariablePpi,
                  "when the read-only variable PPI is installed: before (default), after or never the PEIMs")
      ->check(CLI::IsMember({"before", "after", "never"}));
  Cmd->add_option("--budget", Options->Budget, "instruction budget per call (default 20000000)")
      ->check(CLI::PositiveNumber);
  Cmd->footer(
      "Examples:\n"
      "  pei-emu run\n"
      "  pei-emu run build/Tests/Peims/PlatformProbePei.efi --variable-ppi after\n"
      "  pei-emu run build/ErrorLevelPei.fv --budget 1000000");
  Cmd->callback([Options, &Context] { Run(*Options, Context); });
}

}  // namespace pei::tool
