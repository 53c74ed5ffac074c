// `pei-emu run [IMAGE]`: dispatches an image (or a firmware volume) in the
// emulated PEI phase and shows the run the way a firmware engineer reads it:
// a serial console (each status code formatted while it is reported, in the
// order things happened, between the PEIM entry points and notifications),
// then the error-level HOB and the HOB list. `--json` gives the whole run as
// one document instead. Its options lie in RunOptions.cpp, its input and
// scenario in RunInput.cpp, the document in RunJson.cpp and the trace in
// RunTrace.cpp.
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "ByteOrder.h"
#include "ConsoleFormatter.h"
#include "DebugConfig.h"
#include "GdbServer.h"
#include "GuestBacktrace.h"
#include "HostFiles.h"
#include "RunConsole.h"
#include "RunDebugger.h"
#include "RunReport.h"
#include "RunTrace.h"
#include "Symbolizer.h"

namespace pei::tool::run {
namespace {

// The signal a debugger hears when a guard ended the run.
constexpr int kGuardSignal = 11;  // SIGSEGV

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace pei::tool::run
