// `pei-emu run`'s options: what --fail, --debug-switch-hob and
// --variable-ppi take, the input and scenario options run and coverage
// share, and the command's definition.
#include <algorithm>
#include <cctype>
#include <string>

#include "ByteOrder.h"
#include "ConsoleFormatter.h"
#include "OptionChecks.h"
#include "RunReport.h"

namespace pei::tool::run {
namespace {

// Largest --max-memory, in MiB (1 TiB).
constexpr uint64_t kLargestMaxMemoryMiB = 1 << 20;

// The services `--fail` can make answer a status of the user's choice.
constexpr const char* kFailableServices[] = {"LocatePpi", "GetVariable", "GetHobList",
                                             "CreateHob", "ReportStatusCode", "NotifyPpi"};

// --- Options ---------------------------------------------------------------------

// "--fail CreateHob=EFI_BROKEN: offset 0xA: <problem>", At an offset in the value.
[[noreturn]] void BadOption(const std::string& Option, const std::string& Value, size_t At,
                            const std::string& Problem) {
  // The option and its value name the place of the error, and At counts characters within the
  // value alone. Callers rely on this not returning: they use a parsed number right after the
  // check, and Timing ends with this call instead of a return.
  Fail(Option + " " + Value, At, Problem);
}

// A 32-bit number, decimal or 0x-hex; nullopt when Text is not one.
std::optional<uint32_t> ParseNumber(const std::string& Text) {
  // std::stoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so
  // the first character is checked here. The cast is needed because std::isspace is undefined for
  // a negative char.
  if (Text.empty() || Text[0] == '-' || Text[0] == '+' || std::isspace(static_cast<unsigned char>(Text[0])))
    return std::nullopt;
  try {
    size_t End = 0;
    // The base is chosen by the prefix and never left to the library, so "010" is ten and not
    // octal eight.
    const unsigned long long Value = std::stoull(Text, &End, Text.starts_with("0x") || Text.starts_with("0X") ? 16 : 10);
    // End must reach the end of the text, which refuses "12abc" and also a bare "0x", where only
    // the zero is read. The second test refuses 0x100000000, which fits 64 bits but not 32.
    if (End != Text.size() || Value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(Value);
  } catch (const std::exception&) {
    // std::stoull throws when there is no digit to read and when the number exceeds 64 bits; both
    // become the same "not a number" answer, and the caller words the message.
    return std::nullopt;
  }
}

// A status by number or by its EFI_ name.
std::optional<uint32_t> ParseStatus(const std::string& Text) {
  // The prefix alone decides how the text is read, and it is case-sensitive: "efi_success" is
  // tried as a number and refused.
  if (!Text.starts_with("EFI_")) return ParseNumber(Text);
  constexpr uint32_t kErrorBit = 0x80000000;
  constexpr uint32_t kLastWarning = 0x10;
  constexpr uint32_t kLastError = 0x40;
  // There is no table from names to numbers. Each candidate value is named by console::StatusName
  // and compared with Text, so the names accepted here are the very ones the console prints. A
  // status outside the candidates can still be given by number.
  std::vector<uint32_t> Candidates = {status::NotAvailableYet};
  for (uint32_t Code = 0; Code <= kLastWarning; ++Code) Candidates.push_back(Code);
  // Error codes carry the top bit: code 9 becomes 0x80000009, which is EFI_OUT_OF_RESOURCES in
  // 32-bit UEFI. A name for a code above kLastError is not found unless that bound is raised.
  for (uint32_t Code = 1; Code <= kLastError; ++Code) Candidates.push_back(kErrorBit | Code);
  for (uint32_t Value : Candidates)
    if (console::StatusName(Value) == Text) return Value;
  return std::nullopt;
}

std::string ServiceList() {
  std::string List;
  // Used by both the error message and the help of --fail, so a service added to the array shows
  // up in the two of them.
  for (const char* S : kFailableServices) List += (List.empty() ? "" : ", ") + std::string(S);
  return List;
}

// SERVICE=STATUS[@POINTER][#CALL]
Failure ParseFailure(const std::string& Text) {
  // Finds the separators first and then cuts the parts between them. In
  // "LocatePpi=EFI_SUCCESS@0x0#1" they lie at offsets 9, 21 and 25, so the status is the 11
  // characters from 10, the pointer the 3 from 22 and the call the rest from 26.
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
    // Calls count from 1. Zero must be refused here, because the subtraction below would wrap it
    // to the largest 32-bit number.
    if (!Call || *Call == 0) BadOption("--fail", Text, Hash + 1, "the call after '#' is not a number from 1");
    F.Call = Call;
    // "#3" gives AfterCalls 2 and Times 1: two calls pass and the third is overridden. F.Call
    // keeps the number as typed for the JSON document. Without '#', both override fields keep
    // their defaults.
    F.Override.AfterCalls = *Call - 1;
    F.Override.Times = 1;
  }
  // npos is the largest size_t, so the minimum is the separator that comes first, or npos when
  // there is none and the status runs to the end.
  const size_t StatusEnd = std::min(At, Hash);
  // A pointer must stand before the call. An '@' after '#' never gets here: in "CreateHob=5#1@2"
  // the call text is "1@2", which was refused above as not a number. Without '#', Hash is npos and
  // any '@' qualifies.
  if (At != std::string::npos && At < Hash) {
    const auto Pointer = ParseNumber(Text.substr(At + 1, Hash == std::string::npos ? std::string::npos : Hash - At - 1));
    if (!Pointer) BadOption("--fail", Text, At + 1, "the pointer after '@' is not a 32-bit number");
    if (!HasOutPointer(F.Service)) BadOption("--fail", Text, At, F.Service + " has no out-pointer for '@' to set");
    // The pointer stays optional, so "@0x0", which asks for a null pointer to be stored, differs
    // from giving no '@' at all.
    F.Override.OutPointer = Pointer;
  }
  // Read last, so a bad call or pointer is reported before a bad status. An empty status, as in
  // "GetVariable=", is refused because ParseNumber takes no empty text.
  const auto Status = ParseStatus(Text.substr(Equals + 1, StatusEnd == std::string::npos ? std::string::npos
                                                                                         : StatusEnd - Equals - 1));
  if (!Status) BadOption("--fail", Text, Equals + 1, "the status is neither a 32-bit number nor an EFI_ status name");
  F.Override.Status = *Status;
  return F;
}

}  // namespace

std::vector<Failure> ParseFailures(const std::vector<std::string>& Texts) {
  std::vector<Failure> Failures;
  for (const std::string& Text : Texts) {
    Failures.push_back(ParseFailure(Text));
    // Compares the new entry with the ones before it; I + 1 keeps it from meeting itself.
    // MakeScenario stores one override per service, so a second entry would replace the first. For
    // that reason two entries for one service are refused even when their '#' numbers differ.
    for (size_t I = 0; I + 1 < Failures.size(); ++I)
      if (Failures[I].Service == Failures.back().Service)
        BadOption("--fail", Text, 0, "service " + Failures.back().Service + " is given more than once");
  }
  return Failures;
}

std::optional<uint8_t> ParseSwitchByte(const std::string& Text) {
  // Empty text stands for an option that was not given, and no HOB is added then. "0" is a value
  // of its own and adds the HOB with a zero byte.
  if (Text.empty()) return std::nullopt;
  const auto Value = ParseNumber(Text);
  // The range is tested before the cast, which would otherwise turn 256 into 0.
  if (!Value || *Value > UINT8_MAX) BadOption("--debug-switch-hob", Text, 0, "not a byte value (0 to 255, or 0x00 to 0xFF)");
  return static_cast<uint8_t>(*Value);
}

// Names must match exactly, in lower case. MakeScenario calls this after the command line is
// parsed, so a wrong word is reported when the run is prepared.
VariablePpiTiming Timing(const std::string& Name) {
  if (Name == "before") return VariablePpiTiming::Before;
  if (Name == "after") return VariablePpiTiming::After;
  if (Name == "never") return VariablePpiTiming::Never;
  BadOption("--variable-ppi", Name, 0, "expected before, after or never");
}

namespace {

// The input and scenario options, which run and coverage share.
void AddInputOptions(CLI::App* Cmd, RunOptions* Options) {
  // CLI11 keeps references to these fields and fills them during the parse, so *Options must stay
  // at its address until then. The help texts below read the defaults out of *Options as they are
  // built, so it must hold them already.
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
  // allow_extra_args(false) makes each --fail take one value; a list option would otherwise go on
  // and take a following IMAGE as another failure. The text itself is checked later, by
  // ParseFailures.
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
  // The help and the check use the same constant, so the limit shown is the limit enforced.
  Cmd->add_option("--max-depth", Options->MaxDepth,
                  "host-to-guest calls nested in one another, as a callback that makes another run (default " +
                      std::to_string(Options->MaxDepth) + ", at most " + std::to_string(kMaxCallDepthLimit) +
                      "), e.g. --max-depth 16")
      ->check(WholeNumber(1, kMaxCallDepthLimit));
  Cmd->add_option("--max-status-codes", Options->MaxStatusCodes,
                  "status codes kept in full; later ones are counted only (default " +
                      std::to_string(Options->MaxStatusCodes) + "), e.g. --max-status-codes 100")
      ->check(WholeNumber(1, UINT32_MAX));
  // The upper limit keeps the later conversion to bytes in range: 2^20 MiB shifted left by 20 is
  // 2^40 bytes, well within 64 bits. With --trace the value must also exceed the trace's share,
  // which MakeScenario checks because it depends on both options.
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

}  // namespace pei::tool::run

namespace pei::tool {

// The command holds only references into the returned object and no callback owns it, so the
// caller must keep the pointer until the parse is done and PrepareRun has read the options.
std::shared_ptr<RunInputs> AddRunInputOptions(CLI::App& Command) {
  auto Inputs = std::make_shared<RunInputs>();
  run::AddInputOptions(&Command, &Inputs->Options);
  return Inputs;
}
void AddRunCommand(CLI::App& App, const CommandContext& Context) {
  // Shared because this function returns before the command line is parsed; the callback at the
  // end holds a copy of the pointer and so keeps the options alive as long as the subcommand.
  auto Options = std::make_shared<run::RunOptions>();
  CLI::App* Cmd = App.add_subcommand(
      "run", "Dispatch an image in the emulated PEI phase and show its console, the error-level HOB and the HOB list");
  run::AddInputOptions(Cmd, Options.get());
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
  // The pointer is kept for the trace options below, which name it in needs(): giving one of them
  // without --trace is a parse error.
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
  // Port 0 is a valid value with a meaning of its own, so the range starts there and not at 1.
  Cmd->add_option("--gdb", Options->GdbPort,
                  "wait for gdb on 127.0.0.1:PORT (loopback only; 0 picks a free port and prints it) before the first "
                  "PEIM is dispatched and serve it; the gdb command that attaches with every PEIM's symbols is printed; "
                  "monitor commands: help, reset, hobs, status-codes, ppis; e.g. --gdb 1234")
      ->type_name("PORT")
      ->check(WholeNumber(0, UINT16_MAX));
  // needs() looks the name up among the options already added, so --gdb has to be defined before
  // this one.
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
  // Runs once the subcommand's options have been filled in. Options is captured by value to share
  // ownership, but Context by reference, so the caller's Context must outlive the parse.
  Cmd->callback([Options, &Context] { run::Run(*Options, Context); });
}

}  // namespace pei::tool
