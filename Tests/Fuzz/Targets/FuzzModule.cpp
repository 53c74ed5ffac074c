// The real module image in the emulated platform, under a scenario decoded
// from the input: the stored record (any length, or no variable), its
// attributes, when the variable PPI comes, a fault plan for each service the
// module calls (which call fails, with which status and out-pointer), extra
// HOBs well-formed and malformed, and the word below the IDT. The guest
// steers the fuzzer (GuestFeedback.h): its blocks, and the values its
// comparisons see, so that the fuzzer finds what the module looks for (the
// debug switch HOB's GUID among the HOBs, say) without being told.
//
// On every input the fault matrix's oracle holds: no guard fires (the
// callee-saved registers and the direction flag are guards), the module
// writes only its stack and bytes 8 to 31 of its own HOB, the reports stay
// bounded, and when the record was read and the HOB made, the HOB's mask is
// the host model's mask for the record.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ByteOrder.h"
#include "DebugConfig.h"
#include "Emulator/MemoryMap.h"
#include "Emulator/Platform.h"
#include "GuestFeedback.h"
#include "WriteOracle.h"

namespace pei {
namespace {

constexpr size_t kReportBound = 8;
constexpr uint32_t kNvBsRt = attr::NonVolatile | attr::BootserviceAccess | attr::RuntimeAccess;
constexpr uint32_t kStackSize = 64 * 1024;

// The services the module calls, which out-pointers a fault plan may give
// each (see DecodeOverride), and the valid one.
enum class OutPointer { Any, Valid, ValidEvenOnError };
struct FaultableService {
  const char* Name;
  OutPointer Pointer;
  uint32_t ValidPointer;
};
const FaultableService kServices[] = {
    {"NotifyPpi", OutPointer::Any, memmap::kHobBase},
    {"LocatePpi", OutPointer::Valid, memmap::kVariablePpi},
    {"GetVariable", OutPointer::Any, memmap::kHobBase},
    {"GetHobList", OutPointer::ValidEvenOnError, memmap::kHobBase},
    {"CreateHob", OutPointer::Any, memmap::kHobBase},
    {"ReportStatusCode", OutPointer::Any, memmap::kHobBase}};
const uint32_t kStatuses[] = {0x00000000, 0x00000004, 0x80000002, 0x80000003, 0x80000005, 0x80000006,
                              0x80000007, 0x80000009, 0x8000000E, 0x80000014, 0xA0000002};

bool IsError(uint32_t Status) { return (Status & 0x80000000u) != 0; }

// A fault plan for one service. Pointers the module has to trust are valid
// or null: those of a successful answer, and GetHobList's even with an error
// (the list as the failing service left it is the one the module walks).
// With another service's error any pointer goes, as the module must not use
// it. (No names are compared: a string comparison of the host would reach
// the fuzzer's compare tracing.)
ServiceOverride DecodeOverride(FuzzedDataProvider& In, const FaultableService& Service) {
  ServiceOverride O;
  O.AfterCalls = In.ConsumeIntegralInRange<uint32_t>(0, 3);
  O.Times = In.ConsumeBool() ? UINT32_MAX : In.ConsumeIntegralInRange<uint32_t>(1, 3);
  O.Status = In.ConsumeBool() ? In.PickValueInArray(kStatuses) : In.ConsumeIntegral<uint32_t>();
  switch (In.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: break;
    case 1: O.OutPointer = 0u; break;
    case 2:
      if (Service.Pointer != OutPointer::Any || IsError(O.Status)) O.OutPointer = Service.ValidPointer;
      break;
    default:
      if (IsError(O.Status) && Service.Pointer != OutPointer::ValidEvenOnError)
        O.OutPointer = In.ConsumeIntegral<uint32_t>();
  }
  return O;
}

// Whole HOBs as a list holds them, or one whose length ends the walk (a
// length that runs past the bytes behind it would make the list itself
// lie about where its HOBs are, which no walk can check). No HOB is named
// for the fuzzer: the debug switch HOB is one it finds by the module's
// comparisons.
std::vector<uint8_t> DecodeHob(FuzzedDataProvider& In) {
  const std::vector<uint8_t> Body = In.ConsumeBytes<uint8_t>(In.ConsumeIntegralInRange<size_t>(0, 48));
  switch (In.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {  // a GUID HOB, named by 16 bytes of the input in their order (zeros past its end)
      Guid G{};
      const std::vector<uint8_t> Name = In.ConsumeBytes<uint8_t>(G.Bytes.size());
      std::copy(Name.begin(), Name.end(), G.Bytes.begin());
      return MakeGuidHob(G, Body);
    }
    case 1: return MakeHob(In.ConsumeIntegral<uint16_t>(), Body);
    default:  // a length that cannot advance the walk: zero, or shorter than a header
      return MakeRawHob(In.ConsumeIntegral<uint16_t>(), In.ConsumeIntegralInRange<uint16_t>(0, 7), Body);
  }
}

struct Input {
  Scenario S;
  std::optional<std::vector<uint8_t>> Record;  // stored, when there is a variable
  bool EndMarker = true;
};

Input Decode(const uint8_t* Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  Input I;
  I.S.RecordWrites = true;
  I.S.StackSize = kStackSize;
  I.S.VariablePpi = In.PickValueInArray({VariablePpiTiming::Before, VariablePpiTiming::After, VariablePpiTiming::Never});
  // Bytes of zero (or none) give the plain scenario: each deviation takes a
  // value other than the first.
  I.S.ZeroServicesPointer = In.ConsumeIntegralInRange<int>(0, 7) == 7;
  I.S.Listener = In.ConsumeIntegralInRange<int>(0, 7) != 7;
  for (const FaultableService& Service : kServices)
    if (In.ConsumeIntegralInRange<int>(0, 3) == 3) I.S.Overrides[Service.Name] = DecodeOverride(In, Service);
  const int Hobs = In.ConsumeIntegralInRange<int>(0, 4);
  for (int H = 0; H < Hobs; ++H) I.S.ExtraHobs.push_back(DecodeHob(In));
  I.EndMarker = In.ConsumeIntegralInRange<int>(0, 7) != 7;
  const uint32_t Attributes = In.ConsumeBool() ? In.ConsumeIntegral<uint32_t>() : kNvBsRt;
  if (In.ConsumeIntegralInRange<int>(0, 15) != 15) {
    I.Record = In.ConsumeRemainingBytes<uint8_t>();
    VariableStore Store;
    Store.Set({guids::DebugMessageConfig, DebugMessageConfigName, Attributes, *I.Record});
    I.S.Variables = Store;
  } else {
    I.S.Variables = std::nullopt;
  }
  return I;
}

// The decoded scenario, printed with a failure so that a crash input reads
// as a test case.
std::string Describe(const Input& I) {
  const char* Timing[] = {"before", "after", "never"};
  std::string Text = "variable PPI " + std::string(Timing[static_cast<int>(I.S.VariablePpi)]);
  if (I.S.ZeroServicesPointer) Text += ", word below the IDT 0";
  if (!I.S.Listener) Text += ", no listener";
  for (const auto& [Service, O] : I.S.Overrides) {
    Text += "\n  " + Service + " after " + std::to_string(O.AfterCalls) + " calls answers " + Hex32(O.Status);
    if (O.OutPointer) Text += " with *out = " + Hex32(*O.OutPointer);
    Text += O.Times == UINT32_MAX ? " from then on" : " " + std::to_string(O.Times) + " times";
  }
  for (const auto& H : I.S.ExtraHobs) {
    Text += "\n  HOB:";
    for (uint8_t B : H) Text += " " + Hex(B).substr(2);
  }
  if (!I.EndMarker) Text += "\n  no end marker";
  if (I.Record) {
    Text += "\n  record (" + std::to_string(I.Record->size()) + " bytes):";
    for (uint8_t B : *I.Record) Text += " " + Hex(B).substr(2);
  } else {
    Text += "\n  no variable";
  }
  return Text;
}

const Input* Current = nullptr;

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "module oracle: %s\nscenario: %s\n", What.c_str(), Current ? Describe(*Current).c_str() : "");
  std::abort();
}

// The record was read as stored and the HOB made: GetVariable answered by
// the platform itself, with success.
bool PathCompleted(const Platform& P) {
  bool Read = false;
  for (const ServiceCallRecord& C : P.ServiceCalls("GetVariable")) Read = !C.Overridden && C.Status == 0;
  return Read;
}

void CheckOracle(Platform& P, const Input& I) {
  const auto Violations = test::WriteViolations(P, kStackSize);
  if (!Violations.empty()) Fail(Violations.front());
  if (P.StatusCodes().size() > kReportBound)
    Fail(std::to_string(P.StatusCodes().size()) + " status codes, more than " + std::to_string(kReportBound));
  std::vector<Hob> Mine;
  for (const Hob& H : P.CreatedHobs())
    if (H.Name() == guids::DebugMessageConfig) Mine.push_back(H);
  if (Mine.size() > 1) Fail(std::to_string(Mine.size()) + " error-level HOBs");
  if (!I.Record || Mine.empty() || !PathCompleted(P)) return;
  const auto Expected = config::PublishedMask(*I.Record);
  const uint32_t Published = Get32(Mine[0].Payload(), 0);
  if (!Expected || Published != *Expected)
    Fail("published mask " + Hex32(Published) + " for a record of " + std::to_string(I.Record->size()) +
         " bytes, the model gives " + (Expected ? Hex32(*Expected) : std::string("no HOB")));
}

// The module image beside the executable (where a fuzzing service's build
// puts it), else the one of the build it was made in.
std::string ModuleImagePath() {
  std::error_code Error;
  const auto Beside = std::filesystem::read_symlink("/proc/self/exe", Error).parent_path() / "ErrorLevelPei.efi";
  return !Error && std::filesystem::exists(Beside, Error) ? Beside.string() : std::string(PEI_MODULE_IMAGE);
}

Scenario BaseScenario() {
  Scenario S;
  S.RecordWrites = true;
  S.StackSize = kStackSize;
  return S;
}

// FUZZ_MODULE_COMPARES=0: only the guest's blocks steer (the control run
// that shows what the comparisons find).
bool ComparesSteer() {
  const char* Value = std::getenv("FUZZ_MODULE_COMPARES");
  return Value == nullptr || std::string(Value) != "0";
}

struct Harness {
  std::string Image = ModuleImagePath();
  Platform P{Image, BaseScenario()};
  fuzz::GuestFeedback Feedback{P, Image, ComparesSteer()};
  Harness() { P.AddObserver(Feedback); }
};

Harness* Engine = nullptr;  // one engine for every input, reset between them

}  // namespace
}  // namespace pei

// Before the fuzzer starts: the guest's counters must be registered by then.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pei::Engine = new pei::Harness;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace pei;
  Harness& H = *Engine;
  Input I = Decode(Data, Size);
  Current = &I;
  static const bool Verbose = std::getenv("FUZZ_MODULE_DESCRIBE") != nullptr;  // prints each input's scenario
  if (Verbose) std::fprintf(stderr, "scenario: %s\n", Describe(I).c_str());
  if (H.Feedback.StartRun()) {  // fewer instructions watched: the engine armed anew
    H.P.RemoveObserver(H.Feedback);
    H.P.AddObserver(H.Feedback);
  }
  try {
    H.P.Reset(I.S);
    if (!I.EndMarker) H.P.ReplaceHobs(I.S.ExtraHobs, false);
  } catch (const InputError&) {
    return 0;  // HOBs that do not fit the region: not a scenario
  }
  try {
    H.P.Dispatch();
  } catch (const GuestFault& E) {
    Fail(std::string("guard: ") + E.what());
  }
  CheckOracle(H.P, I);
  return 0;
}
