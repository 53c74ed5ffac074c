// `pei-emu run [IMAGE]`: dispatches an image (or a firmware volume) in the
// emulated PEI phase and shows the run the way a firmware engineer reads it:
// a serial console (each status code formatted while it is reported, in the
// order things happened, between the PEIM entry points and notifications),
// then the error-level HOB and the HOB list. `--json` gives the whole run as
// one document instead.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "ByteOrder.h"
#include "Commands.h"
#include "ConsoleFormatter.h"
#include "DebugConfig.h"
#include "Emulator/Platform.h"
#include "Firmware/FlashLoader.h"
#include "GdbServer.h"
#include "GuestBacktrace.h"
#include "HostFiles.h"
#include "InputFile.h"
#include "JsonOutput.h"
#include "OptionChecks.h"
#include "RunConsole.h"
#include "RunDebugger.h"
#include "RunSetup.h"
#include "Symbolizer.h"
#include "Trace.h"
#include "VariableSources.h"
#include "VariableStoreDump.h"

namespace pei::tool {
namespace {

// The signal a debugger hears when a guard ended the run.
constexpr int kGuardSignal = 11;  // SIGSEGV

// Console text of the guest (status codes, entry points, notifications)
// kept and printed in full; later lines are counted only.
constexpr uint64_t kDefaultMaxConsoleBytes = 1 << 20;
// Largest --max-memory, in MiB (1 TiB).
constexpr uint64_t kLargestMaxMemoryMiB = 1 << 20;

// The services `--fail` can make answer a status of the user's choice.
constexpr const char* kFailableServices[] = {"LocatePpi", "GetVariable", "GetHobList",
                                             "CreateHob", "ReportStatusCode", "NotifyPpi"};

struct RunOptions {
  std::string Image;
  std::optional<uint32_t> FlashBase;  // where a flash image's first byte lies (default: as the processor maps it)
  vars::VariableSourceOptions Variables;
  std::string VariablePpi = "before";
  std::string DebugSwitchHob;         // empty: no debug switch HOB
  std::vector<std::string> Failures;  // SERVICE=STATUS[@POINTER][#CALL]
  bool NoListener = false;
  bool ZeroServicesPointer = false;
  bool Raw = false;
  bool AsJson = false;
  std::string Trace;  // empty: no trace
  bool TraceBlocks = false;
  bool FailOnAssert = false;  // exit status 1 when the module reported an assertion
  uint64_t MaxTraceBytes = coverage::kDefaultMaxTraceBytes;
  uint64_t Budget = Scenario{}.InstructionBudget;
  uint32_t MaxNotifications = Scenario{}.MaxNotifications;
  uint32_t MaxDepth = Scenario{}.MaxCallDepth;
  uint32_t MaxStatusCodes = Scenario{}.MaxStatusCodes;
  uint64_t MaxMemoryMiB = Scenario{}.MaxHostMemory >> 20;
  uint64_t MaxConsoleBytes = kDefaultMaxConsoleBytes;
  uint64_t MaxJsonBytes = kDefaultMaxJsonBytes;
  std::optional<uint16_t> GdbPort;  // serve a debugger on 127.0.0.1:PORT (0: any free port)
  std::string GdbScript;            // with --gdb: the attach commands written here for gdb -x
  bool TraceRegisters = false;      // with --trace: the general registers on each line
};

// One `--fail` as given and as the platform takes it.
struct Failure {
  std::string Service;
  ServiceOverride Override;
  std::optional<uint32_t> Call;  // only this call (1 = the first); nullopt: every call
};

// --- Options ---------------------------------------------------------------------

// "--fail CreateHob=EFI_BROKEN: offset 0xA: <problem>", At an offset in the value.
[[noreturn]] void BadOption(const std::string& Option, const std::string& Value, size_t At,
                            const std::string& Problem) {
  Fail(Option + " " + Value, At, Problem);
}

// A 32-bit number, decimal or 0x-hex; nullopt when Text is not one.
std::optional<uint32_t> ParseNumber(const std::string& Text) {
  if (Text.empty() || Text[0] == '-' || Text[0] == '+' || std::isspace(static_cast<unsigned char>(Text[0])))
    return std::nullopt;
  try {
    size_t End = 0;
    const unsigned long long Value = std::stoull(Text, &End, Text.starts_with("0x") || Text.starts_with("0X") ? 16 : 10);
    if (End != Text.size() || Value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(Value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A status by number or by its EFI_ name.
std::optional<uint32_t> ParseStatus(const std::string& Text) {
  if (!Text.starts_with("EFI_")) return ParseNumber(Text);
  constexpr uint32_t kErrorBit = 0x80000000;
  constexpr uint32_t kLastWarning = 0x10;
  constexpr uint32_t kLastError = 0x40;
  std::vector<uint32_t> Candidates = {status::NotAvailableYet};
  for (uint32_t Code = 0; Code <= kLastWarning; ++Code) Candidates.push_back(Code);
  for (uint32_t Code = 1; Code <= kLastError; ++Code) Candidates.push_back(kErrorBit | Code);
  for (uint32_t Value : Candidates)
    if (console::StatusName(Value) == Text) return Value;
  return std::nullopt;
}

std::string ServiceList() {
  std::string List;
  for (const char* S : kFailableServices) List += (List.empty() ? "" : ", ") + std::string(S);
  return List;
}

// SERVICE=STATUS[@POINTER][#CALL]
Failure ParseFailure(const std::string& Text) {
  const size_t Equals = Text.find('=');
  if (Equals == std::string::npos) BadOption("--fail", Text, 0, "expected SERVICE=STATUS[@POINTER][#CALL]");
  Failure F;
  F.Service = Text.substr(0, Equals);
  if (std::find(std::begin(kFailableServices), std::end(kFailableServices), F.Service) == std::end(kFailableServices))
    BadOption("--fail", Text, 0, "unknown service \"" + F.Service + "\" (one of " + ServiceList() + ")");
  const size_t Hash = Text.find('#', Equals);
  const size_t At = Text.find('@', Equals);
  if (Hash != std::string::npos) {
    const auto Call = ParseNumber(Text.substr(Hash + 1));
    if (!Call || *Call == 0) BadOption("--fail", Text, Hash + 1, "the call after '#' is not a number from 1");
    F.Call = Call;
    F.Override.AfterCalls = *Call - 1;
    F.Override.Times = 1;
  }
  const size_t StatusEnd = std::min(At, Hash);
  if (At != std::string::npos && At < Hash) {
    const auto Pointer = ParseNumber(Text.substr(At + 1, Hash == std::string::npos ? std::string::npos : Hash - At - 1));
    if (!Pointer) BadOption("--fail", Text, At + 1, "the pointer after '@' is not a 32-bit number");
    if (!HasOutPointer(F.Service)) BadOption("--fail", Text, At, F.Service + " has no out-pointer for '@' to set");
    F.Override.OutPointer = Pointer;
  }
  const auto Status = ParseStatus(Text.substr(Equals + 1, StatusEnd == std::string::npos ? std::string::npos
                                                                                         : StatusEnd - Equals - 1));
  if (!Status) BadOption("--fail", Text, Equals + 1, "the status is neither a 32-bit number nor an EFI_ status name");
  F.Override.Status = *Status;
  return F;
}

std::vector<Failure> ParseFailures(const std::vector<std::string>& Texts) {
  std::vector<Failure> Failures;
  for (const std::string& Text : Texts) {
    Failures.push_back(ParseFailure(Text));
    for (size_t I = 0; I + 1 < Failures.size(); ++I)
      if (Failures[I].Service == Failures.back().Service)
        BadOption("--fail", Text, 0, "service " + Failures.back().Service + " is given more than once");
  }
  return Failures;
}

std::optional<uint8_t> ParseSwitchByte(const std::string& Text) {
  if (Text.empty()) return std::nullopt;
  const auto Value = ParseNumber(Text);
  if (!Value || *Value > UINT8_MAX) BadOption("--debug-switch-hob", Text, 0, "not a byte value (0 to 255, or 0x00 to 0xFF)");
  return static_cast<uint8_t>(*Value);
}

VariablePpiTiming Timing(const std::string& Name) {
  if (Name == "before") return VariablePpiTiming::Before;
  if (Name == "after") return VariablePpiTiming::After;
  if (Name == "never") return VariablePpiTiming::Never;
  BadOption("--variable-ppi", Name, 0, "expected before, after or never");
}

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

// "flash: BIOS region 0x300000..0x7FFFFF of the dump (flash descriptor) at
// 0xFFB00000..0xFFFFFFFF", for a whole flash image.
std::string MappingLine(const FlashMapping& M) {
  return "flash: dump offsets " + Hex(M.DumpOffset) + ".." + Hex(M.DumpOffset + M.Size - 1) + " at " + Hex32(M.Address) +
         ".." + Hex32(uint64_t(M.Address) + M.Size - 1) + " (" + M.How + ")";
}

// --- The run ---------------------------------------------------------------------

struct RunReport {
  std::string Image;
  FirmwareInputKind Kind = FirmwareInputKind::Pe32;
  uint32_t FlashBase = 0;
  std::optional<FlashMapping> Mapping;  // a whole flash image's
  std::string VariableLine;
  VariableStore Variables;
  std::vector<Failure> Failures;
  std::optional<uint8_t> DebugSwitch;
  Scenario Used;
  DispatchResult Result;
  std::vector<ReportedCode> Codes;  // the first status codes, while the console bound had room
  uint64_t CodeBytes = 0;           // of their lines
  uint64_t CodesNotFormatted = 0;   // kept by the platform, past the console bound
  std::map<std::string, std::string> Folders;  // PEIM name -> where its debug companion lies
};

// The status codes the platform counted past its bound, in one line.
std::optional<std::string> NotKeptLine(const Platform& P, uint32_t Bound) {
  const StatusCodesNotKept& N = P.DroppedStatusCodes();
  if (N.Count == 0) return std::nullopt;
  return "status codes: " + std::to_string(N.Count) + " more reported and not kept (status-code bound of " +
         std::to_string(Bound) + "; --max-status-codes), the first by " + N.FirstCallSite;
}

// Ends the console's bounded part: the lines it left out, then the status
// codes the platform did not keep.
void CloseConsole(BoundedConsole& Console, const RunReport& R, const Platform& P) {
  Console.Count(R.CodesNotFormatted);
  Console.Close();
  if (const auto Line = NotKeptLine(P, R.Used.MaxStatusCodes)) PrintLine(*Line);
}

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

// The HOBs naming DebugMessageConfig's GUID: the error-level HOBs, their mask
// the first 32 bits of the payload.
std::vector<std::pair<const Hob*, uint32_t>> ErrorLevelHobs(const std::vector<Hob>& Hobs) {
  std::vector<std::pair<const Hob*, uint32_t>> Found;
  for (const Hob& H : Hobs) {
    const auto Payload = H.Payload();
    if (H.Name() != guids::DebugMessageConfig || Payload.size() < 4) continue;
    Found.emplace_back(&H, Get32(Payload, 0));
  }
  return Found;
}

std::vector<std::string> LevelNameList(uint32_t Mask) {
  std::vector<std::string> Names;
  if (Mask == 0) return Names;
  const std::string Text = config::DescribeMask(Mask);
  for (size_t From = 0; From <= Text.size();) {
    const size_t Bar = std::min(Text.find('|', From), Text.size());
    Names.push_back(Text.substr(From, Bar - From));
    From = Bar + 1;
  }
  return Names;
}

const char* TimingName(VariablePpiTiming T) {
  switch (T) {
    case VariablePpiTiming::Before: return "before";
    case VariablePpiTiming::After: return "after";
    case VariablePpiTiming::Never: return "never";
  }
  return "?";
}

std::string DescribeFailure(const Failure& F) {
  std::string Text = F.Service + " answers " + console::StatusName(F.Override.Status);
  if (F.Override.OutPointer) Text += " (out-pointer set to " + Hex32(*F.Override.OutPointer) + ")";
  Text += F.Call ? " on call " + std::to_string(*F.Call) : " on every call";
  return Text;
}

// --- Console output ----------------------------------------------------------------

std::vector<std::string> ScenarioParts(const RunReport& R) {
  std::vector<std::string> Parts = {R.Used.VariablePpi == VariablePpiTiming::Never
                                        ? std::string("variable PPI never installed")
                                        : std::string("variable PPI installed ") + TimingName(R.Used.VariablePpi) +
                                              " the PEIMs"};
  if (R.DebugSwitch) Parts.push_back("debug switch HOB " + std::to_string(*R.DebugSwitch));
  for (const Failure& F : R.Failures) Parts.push_back(DescribeFailure(F));
  if (!R.Used.Listener) Parts.push_back("no status code listener");
  if (R.Used.ZeroServicesPointer) Parts.push_back("services pointer word 0");
  return Parts;
}

// The lines before the run: the input and the scenario.
void PrintHeader(const RunReport& R) {
  PrintLine("image: " + R.Image + " (" + FirmwareInputKindName(R.Kind) + " at " + Hex32(R.FlashBase) + ")");
  if (R.Mapping) PrintLine(MappingLine(*R.Mapping));
  PrintLine(R.VariableLine);
  std::string Scenario;
  for (const std::string& Part : ScenarioParts(R)) Scenario += (Scenario.empty() ? "" : "; ") + Part;
  PrintLine("scenario: " + Scenario);
}

// The lines after a completed run; those of the run itself went out live.
void PrintTail(const RunReport& R, const Platform& P, BoundedConsole& Console) {
  for (const std::string& Name : P.UnsupportedServiceLog()) Console.Print("unsupported service called: " + Name);
  CloseConsole(Console, R, P);
  for (const std::string& Name : R.Result.NotDispatched)
    PrintLine("PEIM " + Name + ": not dispatched (its dependency expression never held)");
  if (!R.Used.Listener)
    std::printf("status codes: none recorded (no listener: ReportStatusCode answered EFI_NOT_AVAILABLE_YET)\n");
  else if (R.Codes.empty())
    std::printf("status codes: none reported\n");
  const auto Hobs = P.Hobs();
  const auto Levels = ErrorLevelHobs(Hobs);
  if (Levels.empty()) std::printf("ErrorLevel HOB: none\n");
  for (const auto& [H, Mask] : Levels) std::printf("%s\n", console::FormatErrorLevelHob(Mask).c_str());
  std::printf("HOB list at %s:\n", Hex32(P.HobListAddress()).c_str());
  for (const Hob& H : Hobs) std::printf("%s\n", HobLine(H).c_str());
}

// --- JSON output -------------------------------------------------------------------

Json FiguresJson(const CallFigures& F) { return {{"instructions", F.Instructions}, {"stackBytes", F.StackBytes}}; }

Json StatusJson(uint32_t Status) { return {{"value", Status}, {"name", console::StatusName(Status)}}; }

const char* KindName(console::RecordKind K) {
  switch (K) {
    case console::RecordKind::DebugMessage: return "debug-message";
    case console::RecordKind::Assertion: return "assertion";
    case console::RecordKind::Other: return "other";
    case console::RecordKind::Malformed: return "malformed";
  }
  return "?";
}

Json DecodedJson(const console::DecodedStatusCode& D) {
  Json J = {{"kind", KindName(D.Kind)}};
  switch (D.Kind) {
    case console::RecordKind::DebugMessage:
      J["level"] = D.ErrorLevel;
      J["levelNames"] = LevelNameList(D.ErrorLevel);
      J["format"] = D.Format;
      J["text"] = D.Text;
      J["packingMismatch"] = D.PackingMismatch;
      break;
    case console::RecordKind::Assertion:
      J["file"] = D.FileName;
      J["line"] = D.LineNumber;
      J["condition"] = D.Condition;
      break;
    case console::RecordKind::Malformed:
      J["problem"] = D.Problem;
      break;
    case console::RecordKind::Other:
      break;
  }
  return J;
}

Json StatusCodesJson(const RunReport& R, const Platform& P) {
  Json Codes = Json::array();
  for (size_t I = 0; I < R.Codes.size(); ++I) {
    const StatusCodeRecord& C = P.StatusCodes()[I];
    Codes.push_back({{"type", C.Type},
                     {"value", C.Value},
                     {"instance", C.Instance},
                     {"callerId", C.CallerId ? Json(C.CallerId->ToString()) : Json()},
                     {"dataAddress", C.DataAddress},
                     {"data", config::ToHex(C.Data)},
                     {"console", R.Codes[I].Line},
                     {"decoded", DecodedJson(R.Codes[I].Decoded)}});
  }
  return Codes;
}

Json ScenarioJson(const RunReport& R) {
  Json Fails = Json::array();
  for (const Failure& F : R.Failures)
    Fails.push_back({{"service", F.Service},
                     {"status", StatusJson(F.Override.Status)},
                     {"outPointer", F.Override.OutPointer ? Json(*F.Override.OutPointer) : Json()},
                     {"call", F.Call ? Json(*F.Call) : Json()}});
  return {{"variablePpi", TimingName(R.Used.VariablePpi)},
          {"debugSwitchHob", R.DebugSwitch ? Json(*R.DebugSwitch) : Json()},
          {"fail", Fails},
          {"listener", R.Used.Listener},
          {"zeroServicesPointer", R.Used.ZeroServicesPointer},
          {"instructionBudget", R.Used.InstructionBudget},
          {"bounds",
           {{"notifications", R.Used.MaxNotifications},
            {"callDepth", R.Used.MaxCallDepth},
            {"statusCodes", R.Used.MaxStatusCodes},
            {"memoryBytes", R.Used.MaxHostMemory}}}};
}

Json VariablesJson(const RunReport& R) {
  Json List = Json::array();
  for (const Variable* V : R.Variables.All())
    List.push_back({{"name", config::ToUtf8(V->Name)},
                    {"guid", V->VendorGuid.ToString()},
                    {"attributes", V->Attributes},
                    {"attributeNames", vars::AttributeNames(V->Attributes)},
                    {"data", config::ToHex(V->Data)}});
  return {{"description", R.VariableLine}, {"variables", List}};
}

Json RunJson(const RunReport& R, const Platform& P) {
  Json Peims = Json::array();
  for (const PeimRun& Run : R.Result.Peims)
    Peims.push_back({{"name", Run.Name}, {"entryStatus", StatusJson(Run.EntryStatus)}, {"figures", FiguresJson(Run.Entry)}});
  Json Notifications = Json::array();
  for (const NotificationRun& N : R.Result.Notifications)
    Notifications.push_back({{"ppi", N.Ppi.ToString()},
                             {"kind", N.Callback ? "callback" : "dispatch"},
                             {"descriptor", N.Descriptor},
                             {"function", N.Function},
                             {"status", StatusJson(N.Status)},
                             {"figures", FiguresJson(N.Figures)}});
  const auto Hobs = P.Hobs();
  Json HobList = Json::array();
  for (const Hob& H : Hobs)
    HobList.push_back({{"address", H.Address},
                       {"type", H.Type},
                       {"typeName", HobTypeName(H.Type)},
                       {"length", H.Length},
                       {"malformed", H.Bytes.empty() && H.Type != hobtype::EndOfHobList},
                       {"guid", H.Name() ? Json(H.Name()->ToString()) : Json()},
                       {"payload", config::ToHex(H.Payload())}});
  Json Levels = Json::array();
  for (const auto& [H, Mask] : ErrorLevelHobs(Hobs))
    Levels.push_back({{"address", H->Address}, {"mask", Mask}, {"maskHex", Hex32(Mask)}, {"names", LevelNameList(Mask)}});
  Json Input = {{"path", R.Image}, {"kind", FirmwareInputKindName(R.Kind)}, {"flashBase", R.FlashBase}};
  if (R.Mapping)
    Input["mapping"] = {{"dumpOffset", R.Mapping->DumpOffset}, {"size", R.Mapping->Size},
                        {"address", R.Mapping->Address}, {"how", R.Mapping->How}};
  return {{"input", Input},
          {"variable", VariablesJson(R)},
          {"scenario", ScenarioJson(R)},
          {"peims", Peims},
          {"notDispatched", R.Result.NotDispatched},
          {"notifications", Notifications},
          {"statusCodes", StatusCodesJson(R, P)},
          {"statusCodesNotKept",
           {{"count", P.DroppedStatusCodes().Count}, {"firstCallSite", P.DroppedStatusCodes().FirstCallSite}}},
          {"statusCodesNotFormatted", R.CodesNotFormatted},
          {"hobListAddress", P.HobListAddress()},
          {"hobs", HobList},
          {"errorLevelHobs", Levels},
          {"unsupportedServices", P.UnsupportedServiceLog()}};
}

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

// A run's trace, when one was asked for: it streams to its file as the run
// goes, and is put in place once the run has ended and its console is out.
// It watches the platform while it lives.
struct TraceRequest {
  TraceRequest() = default;
  TraceRequest(const TraceRequest&) = delete;
  TraceRequest& operator=(const TraceRequest&) = delete;
  ~TraceRequest() {
    if (On) On->RemoveObserver(*Recorder);
  }
  void Attach(Platform& P) {
    P.AddObserver(*Recorder);
    On = &P;
  }
  coverage::TraceRecorder* operator->() const { return Recorder.get(); }
  explicit operator bool() const { return Recorder != nullptr; }

  std::unique_ptr<coverage::TraceRecorder> Recorder;
  Platform* On = nullptr;
};

void WarnAll(const TraceRequest& Trace) {
  for (const std::string& Warning : Trace->TakeWarnings()) Warn(Warning);
}

// Finishes the trace. Its failure is one line and changes nothing else:
// after a guard (Guard true) the line is printed here and the guard's exit
// stands; otherwise it is the command's error.
void FinishTrace(const TraceRequest& Trace, const std::optional<std::string>& Fault, bool Guard) {
  if (!Trace) return;
  try {
    Trace->Finish(Fault);
    WarnAll(Trace);
  } catch (const InputError& E) {
    WarnAll(Trace);
    if (!Guard) throw;
    std::fprintf(stderr, "pei-emu: error: %s\n", console::ForTerminal(E.what()).c_str());
  }
}

// The run's live parts: the console (none with --json), the debugger and
// the trace. The console outlives the platform it observes; the debugger and
// the trace leave it first.
struct RunWatchers {
  RunWatchers() = default;
  RunWatchers(const RunWatchers&) = delete;
  RunWatchers& operator=(const RunWatchers&) = delete;
  ~RunWatchers() {
    Gdb.reset();
    if (Live && On) On->RemoveObserver(*Live);
  }
  Platform* On = nullptr;
  std::optional<LiveConsole> Live;
  std::optional<debug::GdbServer> Gdb;  // hears how the run ends: SIGSEGV after a guard, else the exit 0
};

// The platform, its listener and observers, up to the first instruction.
void SetUp(const RunOptions& O, const CommandContext& Context, RunReport& R, std::unique_ptr<Platform>& P,
           RunWatchers& W, TraceRequest& Trace) {
  FlashLayout Flash = Prepare(O, Context, R);
  auto Folders = PeimFolders(Flash, R.Image);
  R.Folders = Folders;
  P = std::make_unique<Platform>(std::move(Flash), R.Used);
  for (const std::string& Warning : P->Warnings()) Warn(Warning);
  // A trace file that cannot be written is refused before the run: its
  // images' companions are found, then the file is created.
  if (!O.Trace.empty()) {
    Trace.Recorder = std::make_unique<coverage::TraceRecorder>(
        *P, coverage::TraceSettings{O.Trace, O.TraceBlocks, O.MaxTraceBytes, std::move(Folders),
                                    coverage::DefaultSourceRoot(), O.TraceRegisters});
    WarnAll(Trace);
  }
  if (!O.AsJson) {
    PrintHeader(R);
    W.Live.emplace(O.MaxConsoleBytes, O.Raw);
    P->AddObserver(*W.Live);
    W.On = P.get();
  }
  P->AddStatusCodeListener([&R, &O, &W, &P = *P](const StatusCodeRecord& Record, const GuestMemoryReader& Reader) {
    if (R.CodeBytes >= O.MaxConsoleBytes) {
      ++R.CodesNotFormatted;
      return;
    }
    R.Codes.push_back({console::FormatStatusCode(Record, Reader), console::DecodeStatusCode(Record, Reader),
                       P.NotificationLog().size()});
    R.CodeBytes += R.Codes.back().Line.size() + 1;
    if (W.Live) W.Live->Code(R.Codes.back(), Record);
  });
  // A debugger attaches before the first PEIM is dispatched.
  if (O.GdbPort) {
    W.Gdb.emplace(*P, *O.GdbPort);
    AddMonitorCommands(*W.Gdb, *P, R.Codes, R.CodesNotFormatted);
    AnnounceDebugger(*P, R.Image, Context.DefaultImage, W.Gdb->Port(), O.GdbScript);
    W.Gdb->WaitForClient();
  }
  if (Trace) Trace.Attach(*P);
}

// After the debugger's reset: the platform as constructed, the report and
// the console begun afresh.
void Restart(RunReport& R, Platform& P, RunWatchers& W, TraceRequest& Trace) {
  constexpr char kResetLine[] = "reset: the debugger reset the run; it starts again from its first instruction";
  if (W.Live) W.Live->Lines().Count(R.CodesNotFormatted);  // the run that ends: its lines past the bound
  P.Reset();
  R.Result = {};
  R.Codes.clear();
  R.CodeBytes = 0;
  R.CodesNotFormatted = 0;
  if (W.Live) W.Live->Restart(kResetLine);
  if (Trace) Trace->Restarted(kResetLine);
  W.Gdb->Restarted();
}

// Everything up to the end of the dispatch, started again as often as the
// debugger resets it; R, P and Trace hold what is known when it throws.
void Dispatch(const RunOptions& O, const CommandContext& Context, RunReport& R, std::unique_ptr<Platform>& P,
              RunWatchers& W, TraceRequest& Trace) {
  SetUp(O, Context, R, P, W, Trace);
  for (;;) {
    try {
      R.Result = P->Dispatch();
      if (!W.Gdb) return;
      W.Gdb->RunExited(0);
      if (!W.Gdb->ResetRequested()) return;
    } catch (const GuestFault&) {
      if (!W.Gdb || !W.Gdb->ResetRequested()) throw;
    }
    Restart(R, *P, W, Trace);
  }
}

// The document of a run that ended in bad input or a guard: the input, and
// when the run had begun, the status codes and HOBs up to the stop; the
// PEIM and notification results are not known then and left out.
Json FailedRunJson(const RunReport& R, const Platform* P, int ExitCode, const std::string& Message) {
  Json Doc = P ? RunJson(R, *P) : Json{{"input", {{"path", R.Image}}}};
  for (const char* Unknown : {"peims", "notDispatched", "notifications"}) Doc.erase(Unknown);
  Doc["error"] = ErrorJson(ExitCode, Message);
  return Doc;
}

// A guard's stop as the tool shows it: the guard's message, where the
// faulting instruction lies (function+offset, source line) and the call
// stack below it, from the debug companions' call-frame tables.
struct GuardReport {
  std::string Line;  // the message and the faulting instruction's place
  std::vector<backtrace::GuestFrame> Frames;
  // The callers, a line each: "  #1 0xFFF002E6 OnReadOnlyVariableReady+0xA5 at ErrorLevelPei/ErrorLevelPei.cpp:76".
  std::vector<std::string> Callers() const {
    std::vector<std::string> Out;
    for (size_t I = 1; I < Frames.size(); ++I)
      Out.push_back("  #" + std::to_string(I) + " " + Hex32(Frames[I].Address) + " " + backtrace::FrameLocation(Frames[I]));
    return Out;
  }
};

GuardReport DescribeGuard(const GuestFault& Fault, const Platform* P, const std::map<std::string, std::string>& Folders) {
  GuardReport G{Fault.what(), {}};
  if (P == nullptr) return G;
  try {
    G.Frames = backtrace::GuestBacktrace(*P, Folders);
  } catch (const std::exception&) {
    G.Frames.clear();  // an unreadable table: the guard's message alone
  }
  if (!G.Frames.empty()) G.Line += " in " + backtrace::FrameLocation(G.Frames.front());
  return G;
}

Json FramesJson(const std::vector<backtrace::GuestFrame>& Frames) {
  Json Out = Json::array();
  for (const backtrace::GuestFrame& F : Frames) {
    Json J = {{"address", F.Address}, {"function", F.Function}};
    if (!F.File.empty()) {
      J["file"] = F.File;
      J["line"] = F.Line;
    }
    Out.push_back(J);
  }
  return Out;
}

// --fail-on-assert, once the run has completed and printed: its status is 1
// when any status code the platform kept is an assertion.
void FailOnAssertions(const Platform& P) {
  constexpr int kAssertionsReported = 1;
  const GuestMemoryReader Reader = P.Reader();
  size_t Count = 0;
  for (const StatusCodeRecord& Code : P.StatusCodes())
    if (console::DecodeStatusCode(Code, Reader).Kind == console::RecordKind::Assertion) ++Count;
  if (Count != 0)
    throw CompletedWithStatus(kAssertionsReported, std::to_string(Count) + (Count == 1 ? " assertion" : " assertions") +
                                                       " reported (--fail-on-assert)");
}

void Run(const RunOptions& O, const CommandContext& Context) {
  RunReport R;
  std::unique_ptr<Platform> P;
  RunWatchers W;       // after P: the console and the debugger leave it first
  TraceRequest Trace;
  try {
    Dispatch(O, Context, R, P, W, Trace);
  } catch (const GuestFault& E) {
    if (W.Gdb) W.Gdb->RunTerminated(kGuardSignal);
    const GuardReport Guard = DescribeGuard(E, P.get(), R.Folders);
    // The console showed the run up to the fault; its end, then the fault itself.
    if (O.AsJson) {
      Json Doc = FailedRunJson(R, P.get(), 3, Guard.Line);
      Doc["error"]["frames"] = FramesJson(Guard.Frames);
      PrintJson(Doc, O.MaxJsonBytes);
    } else if (W.Live) {
      CloseConsole(W.Live->Lines(), R, *P);
    }
    std::fflush(stdout);
    FinishTrace(Trace, Guard.Line, /*Guard=*/true);
    throw GuardStop(Guard.Line, Guard.Callers());
  } catch (const std::exception& E) {
    if (O.AsJson) PrintJson(FailedRunJson(R, P.get(), 2, E.what()), O.MaxJsonBytes);
    std::fflush(stdout);
    throw;
  }
  if (O.AsJson)
    PrintJson(RunJson(R, *P), O.MaxJsonBytes);
  else
    PrintTail(R, *P, W.Live->Lines());
  std::fflush(stdout);
  FinishTrace(Trace, std::nullopt, /*Guard=*/false);
  if (O.FailOnAssert) FailOnAssertions(*P);
}

// The input and scenario options, which run and coverage share.
void AddInputOptions(CLI::App* Cmd, RunOptions* Options) {
  Cmd->add_option("IMAGE", Options->Image,
                  "PE32 image, TE image, FFS file, firmware volume or flash image (a map file of the PEIM's name "
                  "beside it is used); default: the module image beside the tool");
  Cmd->add_option("--flash-base", Options->FlashBase,
                  "where a whole flash image's first byte lies; what falls in the top 16 MiB is mapped (default: an "
                  "image with an Intel flash descriptor maps its BIOS region, one without maps whole, both ending at "
                  "4 GiB), e.g. --flash-base 0xFE000000")
      ->type_name("ADDR")
      ->check(WholeNumber(0, UINT32_MAX));
  vars::AddVariableSourceOptions(*Cmd, Options->Variables);
  Cmd->add_option("--variable-ppi", Options->VariablePpi,
                  "when the read-only variable PPI is installed: before (default), after or never the PEIMs, "
                  "e.g. --variable-ppi after")
      ->type_name("WHEN");
  Cmd->add_option("--debug-switch-hob", Options->DebugSwitchHob,
                  "add the debug switch HOB with this first payload byte before dispatch, e.g. --debug-switch-hob 0")
      ->type_name("BYTE");
  Cmd->add_option("--fail", Options->Failures,
                  "make a service answer STATUS without doing its work (repeatable): SERVICE=STATUS[@POINTER][#CALL]; "
                  "SERVICE one of " + ServiceList() +
                      "; STATUS a number or an EFI_ name; @POINTER is stored through the out-pointer (LocatePpi, "
                      "GetHobList, CreateHob); #CALL fails only that call (1 = first), else every call; "
                      "e.g. --fail CreateHob=EFI_OUT_OF_RESOURCES@0x200000")
      ->type_name("SERVICE=STATUS")
      ->allow_extra_args(false);
  Cmd->add_flag("--no-listener", Options->NoListener,
                "no status code listener: ReportStatusCode answers EFI_NOT_AVAILABLE_YET and nothing is recorded");
  Cmd->add_flag("--zero-services-pointer", Options->ZeroServicesPointer,
                "the word below the IDT holds 0 instead of the PEI services pointer");
  Cmd->add_option("--budget", Options->Budget,
                  "instruction budget of the whole run, every entry point, notification and callback together "
                  "(default " + std::to_string(Options->Budget) + "), e.g. --budget 1000000")
      ->check(WholeNumber(1));
  Cmd->add_option("--max-notifications", Options->MaxNotifications,
                  "notifications a run may register, and notification runs it may queue or make (default " +
                      std::to_string(Options->MaxNotifications) + "), e.g. --max-notifications 200000")
      ->check(WholeNumber(1, UINT32_MAX));
  Cmd->add_option("--max-depth", Options->MaxDepth,
                  "host-to-guest calls nested in one another, as a callback that makes another run (default " +
                      std::to_string(Options->MaxDepth) + ", at most " + std::to_string(kMaxCallDepthLimit) +
                      "), e.g. --max-depth 16")
      ->check(WholeNumber(1, kMaxCallDepthLimit));
  Cmd->add_option("--max-status-codes", Options->MaxStatusCodes,
                  "status codes kept in full; later ones are counted only (default " +
                      std::to_string(Options->MaxStatusCodes) + "), e.g. --max-status-codes 100")
      ->check(WholeNumber(1, UINT32_MAX));
  Cmd->add_option("--max-memory", Options->MaxMemoryMiB,
                  "MiB the platform may take for the run's records and logs (default " +
                      std::to_string(Options->MaxMemoryMiB) + "), e.g. --max-memory 64")
      ->type_name("MIB")
      ->check(WholeNumber(1, kLargestMaxMemoryMiB));
  Cmd->add_option("--max-console-bytes", Options->MaxConsoleBytes,
                  "guest console text kept and printed in full; later lines are counted only (default " +
                      std::to_string(Options->MaxConsoleBytes) + "), e.g. --max-console-bytes 65536")
      ->check(WholeNumber(1));
}

}  // namespace

struct RunInputs {
  RunOptions Options;
};

std::shared_ptr<RunInputs> AddRunInputOptions(CLI::App& Command) {
  auto Inputs = std::make_shared<RunInputs>();
  AddInputOptions(&Command, &Inputs->Options);
  return Inputs;
}

PreparedRun PrepareRun(const RunInputs& Inputs, const CommandContext& Context) {
  RunReport R;
  PreparedRun Run;
  Run.Flash = Prepare(Inputs.Options, Context, R);
  Run.Image = R.Image;
  Run.Used = R.Used;
  Run.Folders = PeimFolders(Run.Flash, R.Image);
  return Run;
}

void AddRunCommand(CLI::App& App, const CommandContext& Context) {
  auto Options = std::make_shared<RunOptions>();
  CLI::App* Cmd = App.add_subcommand(
      "run", "Dispatch an image in the emulated PEI phase and show its console, the error-level HOB and the HOB list");
  AddInputOptions(Cmd, Options.get());
  Cmd->add_flag("--raw", Options->Raw, "also show each status code's raw fields and data bytes under its console line");
  Cmd->add_flag("--json", Options->AsJson, "print the whole run as one JSON document instead of the console");
  Cmd->add_option("--max-json-bytes", Options->MaxJsonBytes,
                  "bytes of the --json document; past them its longest lists keep their first elements and a last "
                  "member \"notShown\" says how many were left out (default " +
                      std::to_string(Options->MaxJsonBytes) + ", at least " + std::to_string(kSmallestMaxJsonBytes) +
                      "), e.g. --max-json-bytes 1048576")
      ->check(WholeNumber(kSmallestMaxJsonBytes));
  Cmd->add_flag("--fail-on-assert", Options->FailOnAssert,
                "exit with status 1 when the module reported an assertion; the run completes and prints as usual, "
                "e.g. in CI: pei-emu run --fail-on-assert --preset 2");
  CLI::Option* Trace = Cmd->add_option(
      "--trace", Options->Trace,
      "write every instruction the images execute to FILE: address, symbol+offset, disassembly, the source line "
      "when <PEIM>.debug.efi lies beside the image, and each service call with its arguments and answer");
  Trace->type_name("FILE");
  Cmd->add_flag("--trace-blocks", Options->TraceBlocks, "with --trace: one line per block of code instead of per instruction")
      ->needs(Trace);
  Cmd->add_flag("--trace-registers", Options->TraceRegisters,
                "with --trace: the general registers (EAX ECX EDX EBX ESP EBP ESI EDI) as they stand before each line's "
                "code runs, at the end of the line")
      ->needs(Trace);
  Cmd->add_option("--max-trace-bytes", Options->MaxTraceBytes,
                  "with --trace: bytes of trace written; past them the trace ends with a line counting the lines left "
                  "out (default " + std::to_string(Options->MaxTraceBytes) + "), e.g. --max-trace-bytes 1048576")
      ->type_name("BYTES")
      ->check(WholeNumber(1))
      ->needs(Trace);
  Cmd->add_option("--gdb", Options->GdbPort,
                  "wait for gdb on 127.0.0.1:PORT (loopback only; 0 picks a free port and prints it) before the first "
                  "PEIM is dispatched and serve it; the gdb command that attaches with every PEIM's symbols is printed; "
                  "monitor commands: help, reset, hobs, status-codes, ppis; e.g. --gdb 1234")
      ->type_name("PORT")
      ->check(WholeNumber(0, UINT16_MAX));
  Cmd->add_option("--gdb-script", Options->GdbScript,
                  "with --gdb: write the commands that attach gdb with every PEIM's symbols to FILE before the run "
                  "waits, for gdb -x FILE, e.g. --gdb-script attach.gdb")
      ->type_name("FILE")
      ->needs("--gdb");
  Cmd->footer(
      "Examples:\n"
      "  pei-emu run\n"
      "  pei-emu run build/ErrorLevelPei.fv\n"
      "  pei-emu run --preset 2\n"
      "  pei-emu run --levels INFO,ERROR\n"
      "  pei-emu run --raw\n"
      "  pei-emu run --record 01\n"
      "  pei-emu run --record-file cfg.bin\n"
      "  pei-emu run --efivar DebugMessageConfig-091aae73-6d75-479e-8d16-8e38d8c858c6\n"
      "  pei-emu run --varstore build/Tests/Tool/nvram-auth.bin\n"
      "  pei-emu run fw.bin --varstore fw.bin@0x10000\n"
      "  pei-emu run --flash-base 0xFE000000 dump32.bin\n"
      "  pei-emu run --no-variable\n"
      "  pei-emu run --debug-switch-hob 0\n"
      "  pei-emu run --variable-ppi after\n"
      "  pei-emu run --fail CreateHob=EFI_OUT_OF_RESOURCES\n"
      "  pei-emu run --fail GetVariable=0x80000007 --fail LocatePpi=EFI_SUCCESS@0x0#1\n"
      "  pei-emu run --no-listener\n"
      "  pei-emu run --zero-services-pointer\n"
      "  pei-emu run --json > run.json\n"
      "  pei-emu run --fail-on-assert --fail CreateHob=EFI_OUT_OF_RESOURCES\n"
      "  pei-emu run --budget 1000000 build/Tests/Peims/PlatformProbePei.efi\n"
      "  pei-emu run --max-notifications 200000 build/Tests/Peims/NotificationFloodPei.efi\n"
      "  pei-emu run --max-depth 16 build/Tests/Peims/CallbackRecursionPei.efi\n"
      "  pei-emu run --max-status-codes 100 build/Tests/Peims/SmallReportFloodPei.efi\n"
      "  pei-emu run --max-memory 64 build/Tests/Peims/LargeReportFloodPei.efi\n"
      "  pei-emu run --max-console-bytes 65536 build/Tests/Peims/LongTextFloodPei.efi\n"
      "  pei-emu run --max-json-bytes 1048576 --json build/Tests/Peims/SmallReportFloodPei.efi\n"
      "  pei-emu run --gdb 1234\n"
      "  pei-emu run --gdb 0 --gdb-script attach.gdb\n"
      "  pei-emu run --trace run.trace\n"
      "  pei-emu run --trace run.trace --trace-blocks --preset 2\n"
      "  pei-emu run --trace run.trace --trace-registers");
  Cmd->callback([Options, &Context] { Run(*Options, Context); });
}

}  // namespace pei::tool
