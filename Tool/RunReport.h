// The pieces of `pei-emu run` its files share: the options as parsed, the
// report a run fills in, and the steps one file does for another (the
// options in RunOptions.cpp, the input and scenario in RunInput.cpp, the
// JSON document in RunJson.cpp, the run itself in RunCommand.cpp).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Commands.h"
#include "Emulator/Platform.h"
#include "Firmware/FlashLoader.h"
#include "GuestBacktrace.h"
#include "JsonOutput.h"
#include "RunConsole.h"
#include "RunSetup.h"
#include "Trace.h"
#include "VariableSources.h"

namespace pei::tool::run {

// Console text of the guest (status codes, entry points, notifications)
// kept and printed in full; later lines are counted only.
constexpr uint64_t kDefaultMaxConsoleBytes = 1 << 20;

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

// --- Options (RunOptions.cpp) ----------------------------------------------------

std::vector<Failure> ParseFailures(const std::vector<std::string>& Texts);
std::optional<uint8_t> ParseSwitchByte(const std::string& Text);
VariablePpiTiming Timing(const std::string& Name);

// --- Input (RunInput.cpp) --------------------------------------------------------

// "flash: BIOS region 0x300000..0x7FFFFF of the dump (flash descriptor) at
// 0xFFB00000..0xFFFFFFFF", for a whole flash image.
std::string MappingLine(const FlashMapping& M);
// The report's input and scenario as the options give them, and the flash
// they describe.
FlashLayout Prepare(const RunOptions& O, const CommandContext& Context, RunReport& R);
// Where each PEIM's map and debug companion lie: beside its map, else beside
// the input.
std::map<std::string, std::string> PeimFolders(const FlashLayout& Flash, const std::string& Input);

// --- The report (RunCommand.cpp) -------------------------------------------------

// The HOBs naming DebugMessageConfig's GUID: the error-level HOBs, their mask
// the first 32 bits of the payload.
std::vector<std::pair<const Hob*, uint32_t>> ErrorLevelHobs(const std::vector<Hob>& Hobs);
std::vector<std::string> LevelNameList(uint32_t Mask);
const char* TimingName(VariablePpiTiming T);

// --- JSON output (RunJson.cpp) ---------------------------------------------------

Json RunJson(const RunReport& R, const Platform& P);
// The document of a run that ended in bad input or a guard: the input, and
// when the run had begun, the status codes and HOBs up to the stop; the
// PEIM and notification results are not known then and left out.
Json FailedRunJson(const RunReport& R, const Platform* P, int ExitCode, const std::string& Message);
Json FramesJson(const std::vector<backtrace::GuestFrame>& Frames);

// --- The run (RunCommand.cpp) ----------------------------------------------------

void Run(const RunOptions& O, const CommandContext& Context);

}  // namespace pei::tool::run

namespace pei::tool {

struct RunInputs {
  run::RunOptions Options;
};

}  // namespace pei::tool
