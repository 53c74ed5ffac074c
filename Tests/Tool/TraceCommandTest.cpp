// `pei-emu run --trace` from the command line: one line per instruction or
// block the run counted, each service call under the source line that makes
// it, its markers, registers and indents, and the trace's byte and memory
// bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "CoverageTestSupport.h"

namespace pei::testing {
namespace {

// Instructions the run counted: the entry point and every notification.
uint64_t CountedInstructions(std::vector<std::string> Args) {
  Args.insert(Args.begin(), {"run", "--json"});
  const auto Doc = nlohmann::json::parse(RunTool(Args).Out);
  uint64_t Sum = 0;
  for (const auto& P : Doc["peims"]) Sum += P["figures"]["instructions"].get<uint64_t>();
  for (const auto& N : Doc["notifications"]) Sum += N["figures"]["instructions"].get<uint64_t>();
  return Sum;
}

TEST(Trace, HasOneLinePerInstructionTheRunCounted) {
  const Traced T = TraceRun({});
  ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
  EXPECT_EQ(CodeLines(T.Trace).size(), CountedInstructions({}));
  EXPECT_TRUE(CodeLines(T.Trace).front().starts_with("0xFFF00220  ErrorLevelPeiEntry ")) << CodeLines(T.Trace).front();
}

TEST(Trace, PutsEachServiceCallUnderTheSourceLineThatMakesIt) {
  const Traced T = TraceRun({});
  ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
  const auto All = Lines(T.Trace);
  size_t Calls = 0;
  for (size_t I = 1; I < All.size(); ++I) {
    const size_t Arrow = All[I].find("-> ");
    if (Arrow == std::string::npos) continue;
    ++Calls;
    const std::string Service = All[I].substr(Arrow + 3, All[I].find('(') - Arrow - 3);
    const std::string& Caller = All[I - 1];
    const size_t Colon = Caller.rfind(':'), Space = Caller.rfind(' ', Colon);
    ASSERT_NE(Colon, std::string::npos) << Caller;
    const std::string File = Caller.substr(Space + 1, Colon - Space - 1);
    EXPECT_NE(SourceLine(File, std::stoul(Caller.substr(Colon + 1))).find(Service), std::string::npos)
        << Service << " called from " << Caller;
  }
  EXPECT_GE(Calls, 6u);
}

TEST(Trace, ShowsArgumentsAndAnswersAsTheServiceSawThem) {
  const Traced T = TraceRun({"--fail", "GetVariable=EFI_DEVICE_ERROR"});
  ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
  EXPECT_NE(T.Trace.find("-> LocatePpi(PeiServices=0x00020100, Guid=0x"), std::string::npos);
  EXPECT_NE(T.Trace.find(" {2AB86EF5-ECB5-4134-B556-3854CA1FE1B4}, Instance=0x00000000"), std::string::npos);
  EXPECT_NE(T.Trace.find("<- LocatePpi: EFI_SUCCESS, *Ppi=0x00020200"), std::string::npos);
  EXPECT_NE(T.Trace.find(" L\"DebugMessageConfig\", VariableGuid=0x"), std::string::npos);
  EXPECT_NE(T.Trace.find("<- GetVariable: EFI_DEVICE_ERROR (overridden), *DataSize=0x00000017"), std::string::npos)
      << T.Trace;
}

TEST(Trace, InBlocksHoldsEveryInstructionOnce) {
  const Traced T = TraceRun({"--trace-blocks", "--preset", "4"});
  ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
  uint64_t Instructions = 0;
  for (const std::string& L : CodeLines(T.Trace)) {
    ASSERT_NE(L.find(" bytes] "), std::string::npos) << L;
    Instructions += 1 + std::count(L.begin(), L.end(), ';');
  }
  EXPECT_EQ(Instructions, CountedInstructions({"--preset", "4"}));
}

// A callback notification that registers itself again runs inside the
// NotifyPpi call that registered it: each level is indented one step more,
// its code with it.
TEST(Trace, IndentsCodeThatAServiceRunsByTheCallsOpen) {
  const Traced T = TraceRun({kBuild + "/Tests/Peims/CallbackRecursionPei.efi", "--max-depth", "4"});
  EXPECT_EQ(T.Run.ExitCode, 3);
  std::vector<size_t> CallIndents;
  size_t CodeIndent = 0;
  for (const std::string& L : Lines(T.Trace)) {
    const size_t Indent = L.find_first_not_of(' ');
    if (L.find("-> ") == Indent) CallIndents.push_back(Indent);
    if (L.find("0x") == Indent && !CallIndents.empty()) CodeIndent = Indent;
  }
  ASSERT_GE(CallIndents.size(), 4u);
  for (size_t I = 2; I < CallIndents.size(); ++I) EXPECT_EQ(CallIndents[I], CallIndents[I - 1] + 4) << I;
  EXPECT_EQ(CodeIndent + 12, CallIndents.back());
}

// Each entry point and notification is marked where it begins and where it
// returns, and the count the return names is the code lines between.
TEST(Trace, MarksWhereEachEntryPointAndNotificationBeginsAndReturns) {
  const Traced T = TraceRun({});
  ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
  std::vector<std::string> Markers;
  std::vector<size_t> Between;
  for (const std::string& L : Lines(T.Trace)) {
    if (L.starts_with("== ")) {
      Markers.push_back(L);
      Between.push_back(0);
    } else if (L.starts_with("0x") && !Between.empty()) {
      ++Between.back();
    }
  }
  ASSERT_EQ(Markers.size(), 4u) << T.Trace.substr(0, 2000);
  EXPECT_EQ(Markers[0], "== entry point of ErrorLevelPei begins");
  EXPECT_EQ(Markers[1], "== entry point of ErrorLevelPei returned EFI_SUCCESS (" + std::to_string(Between[0]) + " instructions)");
  EXPECT_EQ(Markers[2], "== dispatch notification OnReadOnlyVariableReady on 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4 begins");
  EXPECT_EQ(Markers[3], "== dispatch notification OnReadOnlyVariableReady returned EFI_SUCCESS (" +
                            std::to_string(Between[2]) + " instructions)");
  EXPECT_EQ(Between[1], 0u);  // nothing runs between the entry point's return and the notification
  EXPECT_EQ(Between[3], 0u);
}

// --trace-registers: the eight general registers end every code line, as
// they stand before its code runs: the entry point's first instruction loads
// its second argument, PeiServices (0x00020100), into EAX, and the next line
// shows it there.
TEST(Trace, RegistersAreThoseBeforeEachLinesCodeRuns) {
  for (const bool Blocks : {false, true}) {
    SCOPED_TRACE(Blocks ? "blocks" : "instructions");
    std::vector<std::string> Args = {"--trace-registers"};
    if (Blocks) Args.push_back("--trace-blocks");
    const Traced T = TraceRun(Args);
    ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
    const std::regex Registers(".*   eax=[0-9a-f]{8} ecx=[0-9a-f]{8} edx=[0-9a-f]{8} ebx=[0-9a-f]{8} esp=[0-9a-f]{8} "
                               "ebp=[0-9a-f]{8} esi=[0-9a-f]{8} edi=([0-9a-f]{8})$");
    const auto Code = CodeLines(T.Trace);
    ASSERT_GE(Code.size(), 2u);
    for (const std::string& L : Code) ASSERT_TRUE(std::regex_match(L, Registers)) << L;
    if (!Blocks) {
      EXPECT_NE(Code[0].find("mov eax, dword ptr [esp + 8]"), std::string::npos) << Code[0];
      EXPECT_NE(Code[1].find(" eax=00020100 "), std::string::npos) << Code[1];
    }
  }
}

TEST(Trace, EndsWithTheGuardThatStoppedTheRun) {
  const Traced T = TraceRun({"--budget", "40"});
  EXPECT_EQ(T.Run.ExitCode, 3);
  EXPECT_EQ(CodeLines(T.Trace).size(), 40u);
  EXPECT_TRUE(Lines(T.Trace).back().starts_with("guest fault: instruction budget of 40")) << Lines(T.Trace).back();
}

// An image whose debug companion is another build's: the trace keeps its
// addresses and disassembly and says why it has no source lines.
TEST(Trace, RefusesTheSourceLinesOfACompanionOfOtherCode) {
  const ScratchDir Folder("stale");
  for (const char* Ext : {".efi", ".map"})
    std::filesystem::copy_file(kBuild + "/ErrorLevelPei" + Ext, Folder / (std::string("ErrorLevelPei") + Ext));
  std::filesystem::copy_file(kBuild + "/Tests/Peims/PlatformProbePei.debug.efi", Folder / "ErrorLevelPei.debug.efi");
  const Traced T = TraceRun({Folder / "ErrorLevelPei.efi"});
  ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
  EXPECT_NE(T.Run.Err.find("does not hold the image's code"), std::string::npos) << T.Run.Err;
  EXPECT_EQ(T.Trace.find(".cpp:"), std::string::npos);
  EXPECT_EQ(CodeLines(T.Trace).size(), CountedInstructions({}));
}

TEST(Trace, AFileThatCannotBeWrittenIsRefusedBeforeTheRun) {
  const ToolRun R = RunTool({"run", "--trace", ::testing::TempDir()});
  EXPECT_TRUE(IsOneLineRefusal(R, "is a directory"));
  EXPECT_EQ(R.Out, "");
}

TEST(Trace, BlocksWithoutAFileIsAnOptionError) {
  EXPECT_EQ(RunTool({"run", "--trace-blocks"}).ExitCode, 2);
}

// The count in a trace's last line "trace: N more lines not written (...)".
uint64_t LinesLeftOut(const std::string& Line, uint64_t Bound) {
  const std::string Tail = " more lines not written (trace bound of " + std::to_string(Bound) + " bytes; --max-trace-bytes)";
  if (!Line.starts_with("trace: ") || !Line.ends_with(Tail)) return 0;
  return std::stoull(Line.substr(7, Line.size() - 7 - Tail.size()));
}

// Past --max-trace-bytes the trace ends with one line counting the lines
// left out: the lines written are the whole trace's first, and with those
// counted they are all of it.
TEST(Trace, EndsAtItsByteBoundWithALineCountingTheRest) {
  constexpr uint64_t kBound = 4096;
  const Traced Whole = TraceRun({});
  const Traced Bounded = TraceRun({"--max-trace-bytes", std::to_string(kBound)});
  ASSERT_EQ(Bounded.Run.ExitCode, 0) << Bounded.Run.Err;
  const auto All = Lines(Bounded.Trace);
  ASSERT_GE(All.size(), 2u);
  const uint64_t Left = LinesLeftOut(All.back(), kBound);
  ASSERT_NE(Left, 0u) << All.back();
  const std::string Written = Bounded.Trace.substr(0, Bounded.Trace.size() - All.back().size() - 1);
  EXPECT_LE(Written.size(), kBound);
  EXPECT_GT(Written.size() + 200, kBound);  // the bound is filled, not left half empty
  EXPECT_TRUE(Whole.Trace.starts_with(Written));
  EXPECT_EQ(All.size() - 1 + Left, Lines(Whole.Trace).size());
}

// A long run: most of its lines come past the bound, window after window,
// and each is counted.
TEST(Trace, CountsEveryLineLeftOutOfALongRun) {
  const std::vector<std::string> Run = {kBuild + "/Tests/Peims/LocateFloodPei.efi", "--budget", "50000"};
  std::vector<std::string> Bounded = Run;
  Bounded.insert(Bounded.end(), {"--max-trace-bytes", "4096"});
  const Traced Whole = TraceRun(Run), Cut = TraceRun(Bounded);
  ASSERT_EQ(Cut.Run.ExitCode, 3) << Cut.Run.Err;
  const auto All = Lines(Cut.Trace);
  ASSERT_GE(All.size(), 2u);
  const uint64_t Left = LinesLeftOut(All[All.size() - 2], 4096);
  EXPECT_EQ(All.size() - 2 + Left, Lines(Whole.Trace).size() - 1) << All[All.size() - 2];
  EXPECT_EQ(All.back(), Lines(Whole.Trace).back());
}

TEST(Trace, PastItsBoundStillEndsWithTheGuard) {
  const Traced T = TraceRun({"--budget", "40", "--max-trace-bytes", "1000"});
  EXPECT_EQ(T.Run.ExitCode, 3);
  const auto All = Lines(T.Trace);
  ASSERT_GE(All.size(), 2u);
  EXPECT_NE(LinesLeftOut(All[All.size() - 2], 1000), 0u) << All[All.size() - 2];
  EXPECT_TRUE(All.back().starts_with("guest fault: instruction budget of 40")) << All.back();
}

// The trace's buffer and caches are part of --max-memory: the platform is
// left the rest, and a bound the trace alone would fill is refused.
TEST(Trace, TakesItsMemoryOutOfMaxMemory) {
  const std::string File = TempPath("memory.trace");
  const auto Doc = nlohmann::json::parse(RunTool({"run", "--json", "--max-memory", "64", "--trace", File}).Out);
  std::filesystem::remove(File);
  EXPECT_EQ(Doc["scenario"]["bounds"]["memoryBytes"], (64u - 8u) << 20);
  EXPECT_TRUE(IsOneLineRefusal(RunTool({"run", "--max-memory", "8", "--trace", File}),
                               "--max-memory 8: the trace takes 8 MiB of it; give more than 8 with --trace"));
  EXPECT_FALSE(std::filesystem::exists(File));
}

}  // namespace
}  // namespace pei::testing
