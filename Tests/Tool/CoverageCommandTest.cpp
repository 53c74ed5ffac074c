// `pei-emu run --trace` and `pei-emu coverage` from the command line, checked
// against the run's own figures, the sources, an independent drcov reader and
// lcov's own tools; and the blocks the test suite collects through
// PEI_EMU_COVERAGE.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ToolRunner.h"

namespace pei::testing {
namespace {

// Starts the tool through RunTool, reads the files it wrote back into strings and checks them as
// text, line by line or byte by byte. TraceRun and Coverage do this for one run and delete their
// temporary files before returning, so the checks work on memory only. CountedInstructions runs
// the tool a second time with --json to get the figure a trace must match, so both runs need the
// same arguments. Tests that tie output to source code look lines up by their text instead of
// storing line numbers. The suite tests at the end feed collected block files back in with --from.
const std::string kBuild = PEI_BUILD_DIR;
const std::string kSource = PEI_SOURCE_DIR;

std::string TempPath(const std::string& Name) { return ::testing::TempDir() + Scratch(Name); }

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) Out.push_back(Line);
  return Out;
}

// The instruction (or block) lines of a trace: they start with the address.
std::vector<std::string> CodeLines(const std::string& Trace) {
  std::vector<std::string> Code;
  // Only an address in column 0 counts. Code that runs inside a service call is indented and so
  // left out.
  for (const std::string& L : Lines(Trace))
    if (L.starts_with("0x")) Code.push_back(L);
  return Code;
}

// Instructions the run counted: the entry point and every notification.
uint64_t CountedInstructions(std::vector<std::string> Args) {
  // The subcommand and its option go in front, so the caller's options and image path follow them.
  Args.insert(Args.begin(), {"run", "--json"});
  const auto Doc = nlohmann::json::parse(RunTool(Args).Out);
  uint64_t Sum = 0;
  for (const auto& P : Doc["peims"]) Sum += P["figures"]["instructions"].get<uint64_t>();
  for (const auto& N : Doc["notifications"]) Sum += N["figures"]["instructions"].get<uint64_t>();
  return Sum;
}

struct Traced {
  ToolRun Run;
  std::string Trace;
};

Traced TraceRun(std::vector<std::string> Args) {
  const std::string File = TempPath("run.trace");
  Args.insert(Args.begin(), {"run", "--trace", File});
  // Braced initializers are evaluated left to right, so the run has ended before its trace is
  // read. Parentheses around constructor arguments would not promise that order.
  Traced T{RunTool(Args), ReadText(File)};
  std::filesystem::remove(File);
  return T;
}

// The text of line Line of a source file of the repository.
std::string SourceLine(const std::string& File, size_t Line) {
  const auto All = Lines(ReadText(kSource + "/" + File));
  // Line counts from 1. A number outside the file gives an empty string, in which a search for a
  // service name fails, so the caller's check fails instead of reading past the vector.
  return Line >= 1 && Line <= All.size() ? All[Line - 1] : "";
}

// --- run --trace ------------------------------------------------------------------

TEST(Trace, HasOneLinePerInstructionTheRunCounted) {
  const Traced T = TraceRun({});
  ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
  EXPECT_EQ(CodeLines(T.Trace).size(), CountedInstructions({}));
  // The low digits of this address are the entry point's RVA, 0x220, which the drcov test below
  // looks for as a block start.
  EXPECT_TRUE(CodeLines(T.Trace).front().starts_with("0xFFF00220  ErrorLevelPeiEntry ")) << CodeLines(T.Trace).front();
}

TEST(Trace, PutsEachServiceCallUnderTheSourceLineThatMakesIt) {
  const Traced T = TraceRun({});
  ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
  const auto All = Lines(T.Trace);
  size_t Calls = 0;
  // Starts at 1 because the line before a call is read as its caller.
  for (size_t I = 1; I < All.size(); ++I) {
    const size_t Arrow = All[I].find("-> ");
    if (Arrow == std::string::npos) continue;
    ++Calls;
    // The name lies between the arrow and the first parenthesis. In "    -> LocatePpi(" the arrow
    // is at 4 and the parenthesis at 16, so 16 - 4 - 3 = 9 characters are taken from position 7.
    const std::string Service = All[I].substr(Arrow + 3, All[I].find('(') - Arrow - 3);
    const std::string& Caller = All[I - 1];
    // A code line ends in "file:line", so the last colon splits the two and the nearest space
    // before it starts the file name.
    const size_t Colon = Caller.rfind(':'), Space = Caller.rfind(' ', Colon);
    ASSERT_NE(Colon, std::string::npos) << Caller;
    const std::string File = Caller.substr(Space + 1, Colon - Space - 1);
    // The service's name must stand on the very line the trace gives, so a call whose name is on
    // another line of the statement would fail here.
    EXPECT_NE(SourceLine(File, std::stoul(Caller.substr(Colon + 1))).find(Service), std::string::npos)
        << Service << " called from " << Caller;
  }
  // Without a lower bound, a trace that shows no calls would skip the loop body throughout and
  // pass.
  EXPECT_GE(Calls, 6u);
}

TEST(Trace, ShowsArgumentsAndAnswersAsTheServiceSawThem) {
  const Traced T = TraceRun({"--fail", "GetVariable=EFI_DEVICE_ERROR"});
  ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
  // The match stops after "0x" because the GUID's address depends on where the image holds it; its
  // value is checked separately.
  EXPECT_NE(T.Trace.find("-> LocatePpi(PeiServices=0x00020100, Guid=0x"), std::string::npos);
  EXPECT_NE(T.Trace.find(" {2AB86EF5-ECB5-4134-B556-3854CA1FE1B4}, Instance=0x00000000"), std::string::npos);
  EXPECT_NE(T.Trace.find("<- LocatePpi: EFI_SUCCESS, *Ppi=0x00020200"), std::string::npos);
  EXPECT_NE(T.Trace.find(" L\"DebugMessageConfig\", VariableGuid=0x"), std::string::npos);
  // The output size is expected beside the replaced status, so an overridden answer still shows
  // its out parameter.
  EXPECT_NE(T.Trace.find("<- GetVariable: EFI_DEVICE_ERROR (overridden), *DataSize=0x00000017"), std::string::npos)
      << T.Trace;
}

TEST(Trace, InBlocksHoldsEveryInstructionOnce) {
  const Traced T = TraceRun({"--trace-blocks", "--preset", "4"});
  ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
  uint64_t Instructions = 0;
  for (const std::string& L : CodeLines(T.Trace)) {
    // A line per instruction would also add up to the right sum, so the block form itself has to
    // be checked first.
    ASSERT_NE(L.find(" bytes] "), std::string::npos) << L;
    // Semicolons separate the instructions of a block, so three instructions show two semicolons
    // and count as 1 + 2.
    Instructions += 1 + std::count(L.begin(), L.end(), ';');
  }
  EXPECT_EQ(Instructions, CountedInstructions({"--preset", "4"}));
}

// A callback notification that registers itself again runs inside the
// NotifyPpi call that registered it: each level is indented one step more,
// its code with it.
TEST(Trace, IndentsCodeThatAServiceRunsByTheCallsOpen) {
  const Traced T = TraceRun({kBuild + "/Tests/Peims/CallbackRecursionPei.efi", "--max-depth", "4"});
  // Exit code 3 marks a run that a guard stopped, here the depth limit and in the next test the
  // instruction budget.
  EXPECT_EQ(T.Run.ExitCode, 3);
  std::vector<size_t> CallIndents;
  size_t CodeIndent = 0;
  for (const std::string& L : Lines(T.Trace)) {
    const size_t Indent = L.find_first_not_of(' ');
    // Comparing with the indent ties the match to the start of the line's text; an arrow further
    // along does not count as a call.
    if (L.find("-> ") == Indent) CallIndents.push_back(Indent);
    // Ends up as the indent of the last code line after the first call, which the final check
    // compares with the deepest call.
    if (L.find("0x") == Indent && !CallIndents.empty()) CodeIndent = Indent;
  }
  ASSERT_GE(CallIndents.size(), 4u);
  // Starts at 2, so the step from the first call to the second is not checked.
  for (size_t I = 2; I < CallIndents.size(); ++I) EXPECT_EQ(CallIndents[I], CallIndents[I - 1] + 4) << I;
  // Calls are set under the text that follows the address. "0xFFF00220  " is 10 characters and 2
  // spaces, so a call stands 12 columns to the right of the code that makes it.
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
  // The budget is exact: 40 instructions are traced and the one after them is not.
  EXPECT_EQ(CodeLines(T.Trace).size(), 40u);
  EXPECT_TRUE(Lines(T.Trace).back().starts_with("guest fault: instruction budget of 40")) << Lines(T.Trace).back();
}

// An image whose debug companion is another build's: the trace keeps its
// addresses and disassembly and says why it has no source lines.
TEST(Trace, RefusesTheSourceLinesOfACompanionOfOtherCode) {
  const ScratchDir Folder("stale");
  // Image and map belong together; only the debug companion copied next comes from another module.
  for (const char* Ext : {".efi", ".map"})
    std::filesystem::copy_file(kBuild + "/ErrorLevelPei" + Ext, Folder / (std::string("ErrorLevelPei") + Ext));
  std::filesystem::copy_file(kBuild + "/Tests/Peims/PlatformProbePei.debug.efi", Folder / "ErrorLevelPei.debug.efi");
  const Traced T = TraceRun({Folder / "ErrorLevelPei.efi"});
  ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
  EXPECT_NE(T.Run.Err.find("does not hold the image's code"), std::string::npos) << T.Run.Err;
  EXPECT_EQ(T.Trace.find(".cpp:"), std::string::npos);
  // The copy has the same code as the default image, so a plain run gives the expected count.
  EXPECT_EQ(CodeLines(T.Trace).size(), CountedInstructions({}));
}

TEST(Trace, AFileThatCannotBeWrittenIsRefusedBeforeTheRun) {
  // The temporary directory itself is given as the trace file, a path that exists but cannot be
  // opened for writing.
  const ToolRun R = RunTool({"run", "--trace", ::testing::TempDir()});
  EXPECT_TRUE(IsOneLineRefusal(R, "is a directory"));
  // Empty standard output shows that the refusal came before the run could report anything.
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

// --- coverage: drcov ----------------------------------------------------------------

// The drcov format as a coverage viewer reads it, written here from its
// description: text header lines, the module table, then the binary BB table.
struct DrcovFile {
  // End is one past the last byte, so a module whose End equals its Base has no extent.
  struct Module {
    uint64_t Base = 0, End = 0;
    std::string Path;
  };
  // Start is an offset from the module's Base, not an address. Module is an index into Modules,
  // which holds because ReadDrcov insists that ids match table order.
  struct Block {
    uint32_t Start = 0;
    uint16_t Size = 0, Module = 0;
  };
  std::vector<std::string> Header;
  std::vector<Module> Modules;
  std::vector<Block> Blocks;
};

::testing::AssertionResult ReadDrcov(const std::string& Bytes, DrcovFile& D) {
  // One cursor serves both parts: NextLine moves it through the text, and after the BB table line
  // it stands on the first binary entry.
  size_t At = 0;
  auto NextLine = [&](std::string& Line) {
    const size_t End = Bytes.find('\n', At);
    // A line without a newline counts as missing and leaves the cursor where it was, so a
    // truncated table also makes the later BB table check fail.
    if (End == std::string::npos) return false;
    Line = Bytes.substr(At, End - At);
    At = End + 1;
    return true;
  };
  std::string Line;
  for (int I = 0; I < 4 && NextLine(Line); ++I) D.Header.push_back(Line);
  // The size test comes first, so the elements are only read when four lines are there.
  if (D.Header.size() != 4 || D.Header[0] != "DRCOV VERSION: 2" || !D.Header[1].starts_with("DRCOV FLAVOR: ") ||
      D.Header[3] != "Columns: id, base, end, entry, checksum, timestamp, path")
    return ::testing::AssertionFailure() << "header";
  unsigned Count = 0;
  if (std::sscanf(D.Header[2].c_str(), "Module Table: version 2, count %u", &Count) != 1)
    return ::testing::AssertionFailure() << "module table line: " << D.Header[2];
  for (unsigned I = 0; I < Count && NextLine(Line); ++I) {
    unsigned Id = 0;
    unsigned long long Base = 0, End = 0, Entry = 0;
    unsigned Checksum = 0, Stamp = 0;
    int PathAt = 0;
    // %n stores how many characters were consumed and is not part of the result, hence 6 for seven
    // targets. The path is taken from there to the end of the line, so it may contain spaces.
    if (std::sscanf(Line.c_str(), " %u, %llx, %llx, %llx, %x, %x, %n", &Id, &Base, &End, &Entry, &Checksum, &Stamp,
                    &PathAt) != 6 ||
        Id != I)
      return ::testing::AssertionFailure() << "module line: " << Line;
    D.Modules.push_back({Base, End, Line.substr(PathAt)});
  }
  unsigned Blocks = 0;
  if (!NextLine(Line) || std::sscanf(Line.c_str(), "BB Table: %u bbs", &Blocks) != 1)
    return ::testing::AssertionFailure() << "BB table line: " << Line;
  // Entries are 8 bytes each and nothing may follow them: 3 blocks need exactly 24 bytes. This
  // also keeps the loop below inside the buffer.
  if (Bytes.size() - At != Blocks * 8ull)
    return ::testing::AssertionFailure() << Bytes.size() - At << " bytes for " << Blocks << " blocks";
  for (unsigned I = 0; I < Blocks; ++I, At += 8) {
    // Unsigned bytes keep values from 0x80 up from being sign-extended when they are combined.
    const auto B = reinterpret_cast<const unsigned char*>(Bytes.data() + At);
    // The fields are little-endian: 20 02 00 00 0C 00 00 00 reads as start 0x220, size 12, module
    // 0. The top byte is widened to uint32_t before the shift, which could otherwise overflow int.
    D.Blocks.push_back({uint32_t(B[0] | B[1] << 8 | B[2] << 16 | uint32_t(B[3]) << 24), uint16_t(B[4] | B[5] << 8),
                        uint16_t(B[6] | B[7] << 8)});
  }
  return ::testing::AssertionSuccess();
}

struct CoverageOutput {
  ToolRun Run;
  std::string Drcov, Lcov;
};

CoverageOutput Coverage(std::vector<std::string> Args) {
  const std::string Drcov = TempPath("cov.drcov"), Lcov = TempPath("cov.info");
  Args.insert(Args.begin(), {"coverage", "--drcov", Drcov, "--lcov", Lcov});
  // As in TraceRun, the braces make sure the run comes before both reads.
  CoverageOutput C{RunTool(Args), ReadText(Drcov), ReadText(Lcov)};
  std::filesystem::remove(Drcov);
  std::filesystem::remove(Lcov);
  return C;
}

TEST(CoverageDrcov, HoldsTheModuleAndEachBlockThatRanInsideIt) {
  const CoverageOutput C = Coverage({});
  ASSERT_EQ(C.Run.ExitCode, 0) << C.Run.Err;
  DrcovFile D;
  ASSERT_TRUE(ReadDrcov(C.Drcov, D));
  ASSERT_EQ(D.Modules.size(), 1u);
  EXPECT_EQ(std::filesystem::path(D.Modules[0].Path).filename(), "ErrorLevelPei.efi");
  EXPECT_FALSE(D.Blocks.empty());
  for (const auto& B : D.Blocks) {
    EXPECT_EQ(B.Module, 0);
    EXPECT_GT(B.Size, 0);
    EXPECT_LE(D.Modules[0].Base + B.Start + B.Size, D.Modules[0].End);
  }
  // An exact match is wanted: a block that merely contains the entry point does not satisfy it.
  const auto Entry = std::find_if(D.Blocks.begin(), D.Blocks.end(), [](auto& B) { return B.Start == 0x220; });
  EXPECT_NE(Entry, D.Blocks.end()) << "no block at the entry point's RVA";
}

// --- coverage: lcov and HTML ---------------------------------------------------------

// The DA count of a line, or -1 when the tracefile does not list it.
long LineCount(const std::string& Tracefile, const std::string& File, unsigned Line) {
  bool InFile = false;
  for (const std::string& L : Lines(Tracefile)) {
    // Each SF record switches the match on or off, so DA lines of other source files are passed
    // over.
    if (L.starts_with("SF:")) InFile = L == "SF:" + kSource + "/" + File;
    if (InFile && L.starts_with("DA:" + std::to_string(Line) + ","))
      return std::stol(L.substr(L.find(',') + 1));
  }
  return -1;
}

// The line of a source file that holds Text.
unsigned LineOf(const std::string& File, const std::string& Text) {
  const auto All = Lines(ReadText(kSource + "/" + File));
  // The first match wins. Zero means not found, which is no valid line number.
  for (size_t I = 0; I < All.size(); ++I)
    if (All[I].find(Text) != std::string::npos) return static_cast<unsigned>(I + 1);
  return 0;
}

TEST(CoverageLcov, CountsTheLinesARunReachedAndListsTheOthersWithZero) {
  // "Hob = NULL;" under the failed CreateHob call.
  constexpr const char* kFile = "Library/PeiHobLib/HobLib.cpp";
  // The assignment stands two lines below the call. The next check pins that layout, so an edit to
  // the source fails there and not in a puzzling count.
  const unsigned Failed = LineOf(kFile, "->CreateHob(") + 2;
  ASSERT_EQ(SourceLine(kFile, Failed), "      Hob = NULL;");
  const CoverageOutput Plain = Coverage({"--preset", "2"});
  ASSERT_EQ(Plain.Run.ExitCode, 0) << Plain.Run.Err;
  // Zero, not -1: the line has to be listed as code that did not run.
  EXPECT_EQ(LineCount(Plain.Lcov, kFile, Failed), 0);
  EXPECT_EQ(LineCount(Plain.Lcov, kFile, Failed - 2), 1);
  const CoverageOutput Failing = Coverage({"--fail", "CreateHob=EFI_OUT_OF_RESOURCES"});
  ASSERT_EQ(Failing.Run.ExitCode, 0) << Failing.Run.Err;
  EXPECT_EQ(LineCount(Failing.Lcov, kFile, Failed), 1);
}

// Each record's totals are its own lines counted: LF the DA lines, LH those
// run at least once; FNF the FN lines, FNH the FNDA lines run at least once
// (a record with lines both run and not run, so that a total counting the
// others too is seen).
TEST(CoverageLcov, EachRecordsTotalsCountItsLinesAndFunctions) {
  const CoverageOutput C = Coverage({"--preset", "2"});
  ASSERT_EQ(C.Run.ExitCode, 0) << C.Run.Err;
  struct Totals {
    long Lines = 0, LinesRun = 0, Functions = 0, FunctionsRun = 0;
    long LF = -1, LH = -1, FNF = -1, FNH = -1;
  };
  std::map<std::string, Totals> Records;
  std::string File;
  const auto Count = [](const std::string& L) { return std::stol(L.substr(L.find(':') + 1)); };
  const auto Times = [](const std::string& L) { return std::stol(L.substr(L.find(':') + 1, L.find(',') - L.find(':') - 1)); };
  for (const std::string& L : Lines(C.Lcov)) {
    if (L.starts_with("SF:")) File = L.substr(3);
    if (L.starts_with("TN:") || File.empty()) continue;  // a record's lines follow its SF line
    Totals& T = Records[File];
    if (L.starts_with("DA:")) {
      ++T.Lines;
      T.LinesRun += std::stol(L.substr(L.find(',') + 1)) > 0;
    }
    if (L.starts_with("FN:")) ++T.Functions;
    if (L.starts_with("FNDA:")) T.FunctionsRun += Times(L) > 0;
    if (L.starts_with("LF:")) T.LF = Count(L);
    if (L.starts_with("LH:")) T.LH = Count(L);
    if (L.starts_with("FNF:")) T.FNF = Count(L);
    if (L.starts_with("FNH:")) T.FNH = Count(L);
  }
  const auto Module = Records.find(kSource + "/ErrorLevelPei/DebugMessageConfig.cpp");
  ASSERT_NE(Module, Records.end());
  ASSERT_GT(Module->second.Lines, Module->second.LinesRun) << "a record with lines not run";
  ASSERT_GT(Module->second.LinesRun, 0);
  for (const auto& [Name, T] : Records) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(T.LF, T.Lines);
    EXPECT_EQ(T.LH, T.LinesRun);
    if (T.Functions == 0) continue;
    EXPECT_EQ(T.FNF, T.Functions);
    EXPECT_EQ(T.FNH, T.FunctionsRun);
  }
}

// A function's FNDA count is the times it was entered: the trace's lines of
// its first instruction (the symbol without an offset) in the same run.
TEST(CoverageLcov, EachFunctionsCountIsTheTimesTheTraceEnteredIt) {
  const std::vector<std::string> Run = {"--preset", "2"};
  const Traced T = TraceRun(Run);
  ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
  std::map<std::string, long> Entered;
  // The trace names a function as written in the source, its namespace
  // included; lcov's records name it unqualified.
  static const std::regex Qualifiers(R"(\(anonymous namespace\)::|[A-Za-z_][A-Za-z0-9_]*::)");
  for (const std::string& L : CodeLines(T.Trace)) {
    std::istringstream Fields(std::regex_replace(L, Qualifiers, ""));
    std::string Address, Symbol;
    Fields >> Address >> Symbol;
    if (Symbol.find('+') == std::string::npos) ++Entered[Symbol];
  }
  const CoverageOutput C = Coverage(Run);
  ASSERT_EQ(C.Run.ExitCode, 0) << C.Run.Err;
  size_t Functions = 0, EnteredMoreThanOnce = 0;
  for (const std::string& L : Lines(C.Lcov)) {
    if (!L.starts_with("FNDA:")) continue;
    const std::string Name = L.substr(L.find(',') + 1);
    const long Count = std::stol(L.substr(5, L.find(',') - 5));
    EXPECT_EQ(Count, Entered.count(Name) ? Entered[Name] : 0) << Name;
    ++Functions;
    EnteredMoreThanOnce += Count > 1;
  }
  EXPECT_GT(Functions, 10u);
  EXPECT_GT(EnteredMoreThanOnce, 0u) << "no function entered more than once: the counts show nothing";
}

// A guard ends the run (in the notification's last message): the files
// still hold what ran up to it (the entry point's lines, not the
// notification's end), and the guard's line and exit status 3 stand.
TEST(CoverageLcov, AfterAGuardHoldsWhatRanUpToItAndExitsWithTheGuard) {
  constexpr const char* kFile = "ErrorLevelPei/ErrorLevelPei.cpp";
  const unsigned Registered = LineOf(kFile, "return (*PeiServices)->NotifyPpi");
  const unsigned Printed = LineOf(kFile, "EmitDebugMessage(kHobErrorLevelMessageLevel") + 2;
  ASSERT_EQ(SourceLine(kFile, Printed), "}");
  const CoverageOutput Whole = Coverage({"--preset", "2"});
  ASSERT_EQ(Whole.Run.ExitCode, 0) << Whole.Run.Err;
  ASSERT_EQ(LineCount(Whole.Lcov, kFile, Printed), 1);
  const CoverageOutput Stopped = Coverage({"--preset", "2", "--budget", "1000"});
  EXPECT_EQ(Stopped.Run.ExitCode, 3);
  EXPECT_TRUE(Stopped.Run.Err.starts_with("pei-emu: guest fault: instruction budget of 1000 exhausted"))
      << Stopped.Run.Err;
  EXPECT_EQ(std::count(Stopped.Run.Err.begin(), Stopped.Run.Err.end(), '\n'), 1) << Stopped.Run.Err;
  EXPECT_EQ(LineCount(Stopped.Lcov, kFile, Registered), 1);
  EXPECT_EQ(LineCount(Stopped.Lcov, kFile, Printed), 0);
  DrcovFile D;
  ASSERT_TRUE(ReadDrcov(Stopped.Drcov, D));
  EXPECT_FALSE(D.Blocks.empty());
}

// Two ways to the same counts: the trace symbolizes each instruction as it
// ran, the tracefile counts the bytes of each block that ran. A line's count
// is the most any of its instructions ran.
TEST(CoverageLcov, AgreesLineByLineWithTheTraceOfTheSameRun) {
  const std::vector<std::string> Run = {"--levels", "INFO,ERROR"};
  const Traced T = TraceRun(Run);
  ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
  std::map<std::string, std::map<std::string, long>> PerAddress;  // file:line -> address -> times
  for (const std::string& L : CodeLines(T.Trace)) {
    const size_t Space = L.rfind(' ');
    // Instructions without a source position have no counterpart in the tracefile and are skipped.
    if (L.find(".cpp:", Space) == std::string::npos && L.find(".h:", Space) == std::string::npos) continue;
    // The first 10 characters are the address, such as 0xFFF00220, so repeated runs of one
    // instruction add up under one key.
    ++PerAddress[L.substr(Space + 1)][L.substr(0, 10)];
  }
  std::map<std::string, long> FromTrace;
  // The largest count is taken, not the sum: a line of three instructions that each ran twice
  // counts 2, not 6.
  for (const auto& [Line, Addresses] : PerAddress)
    for (const auto& [Address, Times] : Addresses) FromTrace[Line] = std::max(FromTrace[Line], Times);
  const CoverageOutput C = Coverage(Run);
  ASSERT_EQ(C.Run.ExitCode, 0) << C.Run.Err;
  std::map<std::string, long> FromLcov;
  std::string File;
  for (const std::string& L : Lines(C.Lcov)) {
    // The tracefile has full paths and the trace has paths relative to the source tree, so these
    // are cut down to give equal keys.
    if (L.starts_with("SF:")) File = std::filesystem::path(L.substr(3)).lexically_relative(kSource).string();
    const size_t Comma = L.find(',');
    // Lines with count zero are left out because a trace cannot show what never ran.
    if (L.starts_with("DA:") && L.substr(Comma + 1) != "0")
      FromLcov[File + ":" + L.substr(3, Comma - 3)] = std::stol(L.substr(Comma + 1));
  }
  // Comparing whole maps catches a line that only one side has as well as a differing count.
  EXPECT_EQ(FromLcov, FromTrace);
}

// The BRDA counts of one source line, summed over its conditional jumps:
// (taken, not taken); "-" (never ran) counts as nothing.
std::map<std::string, std::pair<long, long>> BranchesByLine(const std::string& Tracefile) {
  std::map<std::string, std::pair<long, long>> Out;
  std::string File;
  for (const std::string& L : Lines(Tracefile)) {
    if (L.starts_with("SF:")) File = std::filesystem::path(L.substr(3)).lexically_relative(kSource).string();
    if (!L.starts_with("BRDA:")) continue;
    std::vector<std::string> Fields;
    std::istringstream In(L.substr(5));
    for (std::string F; std::getline(In, F, ',');) Fields.push_back(F);
    EXPECT_EQ(Fields.size(), 4u) << L;
    if (Fields.size() != 4 || Fields[3] == "-") continue;
    auto& Counts = Out[File + ":" + Fields[0]];
    (Fields[2] == "0" ? Counts.first : Counts.second) += std::stol(Fields[3]);
  }
  return Out;
}

// Two ways to the same branch counts: in the trace each conditional jump is
// followed by the instruction it went to (its target: taken); the tracefile
// counts the blocks the run went to after each one.
TEST(CoverageLcov, BranchesAgreeWithTheTraceOfTheSameRun) {
  const std::vector<std::string> Run = {"--levels", "INFO,ERROR"};
  const Traced T = TraceRun(Run);
  ASSERT_EQ(T.Run.ExitCode, 0) << T.Run.Err;
  // The symbol may hold blanks: "(anonymous namespace)::Name+0x4".
  static const std::regex Jump(R"(^0x([0-9A-F]{8})  .+? +(j(?!mp)[a-z]+|loop[a-z]*) 0x([0-9a-f]+) +(\S+:[0-9]+)$)");
  std::vector<std::string> Code;
  for (const std::string& L : Lines(T.Trace))
    if (const size_t At = L.find_first_not_of(' '); At != std::string::npos && L.compare(At, 2, "0x") == 0)
      Code.push_back(L.substr(At));
  std::map<std::string, std::pair<long, long>> FromTrace;
  for (size_t I = 0; I + 1 < Code.size(); ++I) {
    std::smatch M;
    if (!std::regex_match(Code[I], M, Jump)) continue;
    const bool Taken = std::stoul(Code[I + 1].substr(2, 8), nullptr, 16) == std::stoul(M[3].str(), nullptr, 16);
    auto& Counts = FromTrace[M[4].str()];
    ++(Taken ? Counts.first : Counts.second);
  }
  ASSERT_GE(FromTrace.size(), 5u);
  const CoverageOutput C = Coverage(Run);
  ASSERT_EQ(C.Run.ExitCode, 0) << C.Run.Err;
  EXPECT_EQ(BranchesByLine(C.Lcov), FromTrace);
}

// `if (Services == NULL) return ...;`: a run with the services pointer goes
// past the early return once, one without it takes the return once; the
// line's branch counts are the same pair the other way round.
TEST(CoverageLcov, AnEarlyReturnShowsAsABranch) {
  constexpr const char* kFile = "ErrorLevelPei/ErrorLevelPei.cpp";
  const std::string Line = std::string(kFile) + ":" + std::to_string(LineOf(kFile, "if (Services == NULL) {"));
  const CoverageOutput Plain = Coverage({"--variable-ppi", "before"});
  const CoverageOutput Zero = Coverage({"--zero-services-pointer"});
  ASSERT_EQ(Plain.Run.ExitCode, 0) << Plain.Run.Err;
  ASSERT_EQ(Zero.Run.ExitCode, 0) << Zero.Run.Err;
  const auto P = BranchesByLine(Plain.Lcov).at(Line), Z = BranchesByLine(Zero.Lcov).at(Line);
  EXPECT_EQ(P.first + P.second, 1);
  EXPECT_EQ(Z, std::make_pair(P.second, P.first));
  EXPECT_NE(Plain.Run.Out.find(" branches taken\n"), std::string::npos) << Plain.Run.Out;
}

TEST(CoverageLcov, IsReadByLcovAndGenhtml) {
  const ScratchDir Dir("coverage-lcov");
  const std::string Info = Dir / "all.info", Html = Dir / "html";
  const ToolRun R = RunTool({"coverage", "--lcov", Info, "--html", Html});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const std::string Summary = Dir / "summary.txt";
  EXPECT_EQ(std::system(("lcov --summary '" + Info + "' >'" + Summary + "' 2>&1").c_str()), 0) << ReadText(Summary);
  EXPECT_NE(ReadText(Summary).find("lines......: "), std::string::npos) << ReadText(Summary);
  EXPECT_EQ(std::system(("lcov --rc lcov_branch_coverage=1 --summary '" + Info + "' >'" + Summary + "' 2>&1").c_str()), 0)
      << ReadText(Summary);
  EXPECT_NE(ReadText(Summary).find("branches...: "), std::string::npos) << ReadText(Summary);
  EXPECT_EQ(std::system(("lcov --list '" + Info + "' >'" + Summary + "' 2>&1").c_str()), 0) << ReadText(Summary);
  EXPECT_NE(ReadText(Summary).find("ErrorLevelPei.cpp"), std::string::npos) << ReadText(Summary);
  EXPECT_TRUE(std::filesystem::is_regular_file(Html + "/index.html"));
  EXPECT_NE(ReadText(Html + "/index.html").find("Branches"), std::string::npos) << "genhtml made no branch figures";
  // Each page lies under its path in the source tree, wherever the tree is.
  EXPECT_TRUE(std::filesystem::is_regular_file(Html + "/ErrorLevelPei/ErrorLevelPei.cpp.gcov.html"));
  EXPECT_TRUE(std::filesystem::is_regular_file(Html + "/Library/BaseLib/String.cpp.gcov.html"));
}

// --- coverage: the --html folder ------------------------------------------------------

struct HtmlCase {
  const char* Name;
  std::function<void(const std::string& Html)> Make;  // what lies at the folder's path first
  std::vector<std::string> Extra;                     // more options ("<dir>/": the scratch folder)
  const char* Problem;                                // nullptr: the report is written
  std::vector<std::string> Kept;                      // the user's files in the folder, still there
  std::vector<std::string> Gone;                      // files of an old report, gone
};

void MakeReport(const std::string& Html) {
  ASSERT_EQ(RunTool({"coverage", "--html", Html, "--preset", "2"}).ExitCode, 0);
}
void AddMine(const std::string& Html) { std::ofstream(Html + "/mine.txt") << "mine"; }

class HtmlFolder : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlFolder, IsNewEmptyOrAReportOfTheToolsReplacedWhole) {
  const ScratchDir Dir("coverage-html");
  const std::string Html = Dir / "html";
  GetParam().Make(Html);
  std::vector<std::string> Args = {"coverage", "--html", Html, "--preset", "2"};
  for (const std::string& A : GetParam().Extra) Args.push_back(A.starts_with("<dir>/") ? Dir / A.substr(6) : A);
  const ToolRun R = RunTool(Args);
  if (GetParam().Problem) {
    EXPECT_TRUE(IsOneLineRefusal(R, "--html " + Html + ": " + GetParam().Problem));
  } else {
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_TRUE(std::filesystem::is_regular_file(Html + "/index.html"));
    EXPECT_TRUE(ReadText(Html + "/.pei-emu-report").find("\nindex.html\n") != std::string::npos);
  }
  for (const std::string& Name : GetParam().Kept) EXPECT_EQ(ReadText(Html + "/" + Name), "mine") << Name;
  for (const std::string& Name : GetParam().Gone) EXPECT_FALSE(std::filesystem::exists(Html + "/" + Name)) << Name;
  // Nothing beside it: no folder the report was made in is left.
  for (const auto& Entry : std::filesystem::directory_iterator(Dir.Path))
    EXPECT_EQ(Entry.path().filename(), "html") << Entry.path() << " is left";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlFolder,
    ::testing::Values(
        HtmlCase{"NewFolder", [](auto&) {}, {}, nullptr, {}, {}},
        HtmlCase{"EmptyFolder", [](auto& H) { std::filesystem::create_directory(H); }, {}, nullptr, {}, {}},
        HtmlCase{"FolderOfTheUsers",
                 [](auto& H) {
                   std::filesystem::create_directory(H);
                   AddMine(H);
                 },
                 {}, "is a folder that is not empty and is not a report pei-emu wrote", {"mine.txt"}, {"index.html"}},
        HtmlCase{"FolderOfTheUsersWithLcovToo",
                 [](auto& H) {
                   std::filesystem::create_directory(H);
                   AddMine(H);
                 },
                 {"--lcov", "<dir>/all.info"}, "is a folder that is not empty and is not a report pei-emu wrote", {"mine.txt"},
                 {"index.html"}},
        HtmlCase{"ReportOfTheTools",
                 [](auto& H) {
                   MakeReport(H);
                   std::ofstream(H + "/stale.html") << "an old page";
                   std::ofstream(H + "/.pei-emu-report", std::ios::app) << "stale.html\n";
                 },
                 {}, nullptr, {}, {"stale.html"}},
        HtmlCase{"ReportWithAFileOfTheUsers",
                 [](auto& H) {
                   MakeReport(H);
                   AddMine(H);
                 },
                 {}, "holds mine.txt, which is not part of the report pei-emu wrote there", {"mine.txt"}, {}},
        HtmlCase{"ListNotOfTheTools",
                 [](auto& H) {
                   std::filesystem::create_directory(H);
                   AddMine(H);
                   std::ofstream(H + "/.pei-emu-report") << "mine.txt\n";
                 },
                 {}, "is a folder that is not empty and is not a report pei-emu wrote", {"mine.txt"}, {}},
        HtmlCase{"AFile", [](auto& H) { std::ofstream(H) << "mine"; }, {}, "is a file; --html writes a folder", {}, {}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Outputs that would take each other's place are refused before the run.
struct OverlapCase {
  const char* Name;
  std::vector<std::string> Args;  // "<dir>/": the scratch folder
  const char* Problem;
};

class OverlappingOutputs : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(OverlappingOutputs, AreRefused) {
  const ScratchDir Dir("coverage-overlap");
  std::filesystem::create_directory(Dir / "html");
  std::vector<std::string> Args = {"coverage", "--preset", "2"};
  for (const std::string& A : GetParam().Args) Args.push_back(A.starts_with("<dir>/") ? Dir / A.substr(6) : A);
  EXPECT_TRUE(IsOneLineRefusal(RunTool(Args), GetParam().Problem));
  for (const auto& Entry : std::filesystem::recursive_directory_iterator(Dir.Path))
    EXPECT_EQ(Entry.path(), Dir / "html") << Entry.path() << " is left";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlappingOutputs,
    ::testing::Values(OverlapCase{"DrcovAndLcovOneFile", {"--drcov", "<dir>/x", "--lcov", "<dir>/x"},
                                  "is the --drcov output too"},
                      OverlapCase{"LcovInTheHtmlFolder", {"--html", "<dir>/html", "--lcov", "<dir>/html/all.info"},
                                  "lies in the --html folder, which is replaced whole"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(CoverageCommand, RefusesToRunWithNothingToWrite) {
  EXPECT_TRUE(IsOneLineRefusal(RunTool({"coverage", "--preset", "2"}), "nothing to write"));
}

// --- blocks collected across the test suite --------------------------------------------

// Two runs in parallel, each appending to one file, read back by coverage.
TEST(SuiteCoverage, ParallelRunsAppendWholeLinesThatCoverageReads) {
  const ScratchDir Dir("suite-parallel");
  const std::string Blocks = Dir / "blocks.txt", Info = Dir / "suite.info";
  const std::string Run = "PEI_EMU_COVERAGE='" + Blocks + "' '" + std::string(PEI_EMU) + "' run >/dev/null";
  ASSERT_EQ(std::system((Run + " & " + Run + " --preset 2; wait").c_str()), 0);
  size_t EntryRuns = 0;
  for (const std::string& L : Lines(ReadText(Blocks))) {
    ASSERT_TRUE(L.starts_with("0x") && L.ends_with(" ErrorLevelPei")) << L;
    if (L.starts_with("0x00000220 ")) EntryRuns += std::stoul(L.substr(L.find(' ', 11) + 1));
  }
  EXPECT_EQ(EntryRuns, 2u);
  const ToolRun R = RunTool({"coverage", "--from", Blocks, "--lcov", Info});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(LineCount(ReadText(Info), "ErrorLevelPei/ErrorLevelPei.cpp", LineOf("ErrorLevelPei/ErrorLevelPei.cpp",
                                                                                "return (*PeiServices)->NotifyPpi")),
            2);
  // Blocks alone tell no way a jump went: no branch records, and the summary says so.
  EXPECT_EQ(ReadText(Info).find("BRDA:"), std::string::npos);
  EXPECT_NE(R.Out.find(" functions ran (no branch figures without a run)\n"), std::string::npos) << R.Out;
}

// The pid of a process waiting for a lock on the file with inode Inode, as
// /proc/locks lists it ("1: -> FLOCK  ADVISORY  WRITE <pid> <dev>:<inode> ..."); 0: none.
pid_t LockWaiterOf(ino_t Inode) {
  std::istringstream Locks(ReadText("/proc/locks"));
  for (std::string Line; std::getline(Locks, Line);) {
    std::istringstream Fields(Line);
    std::string Number, Arrow, Kind, Mode, Access, Pid, Device;
    Fields >> Number >> Arrow >> Kind >> Mode >> Access >> Pid >> Device;
    if (Arrow == "->" && Kind == "FLOCK" && Device.ends_with(":" + std::to_string(Inode)))
      return static_cast<pid_t>(std::stol(Pid));
  }
  return 0;
}

// Waits up to Limit for Child to exit: its pid, or 0 when it had not (it is
// killed then, so that no test leaves a process behind).
pid_t WaitForExit(pid_t Child, int& Status, std::chrono::seconds Limit) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  for (;;) {
    const pid_t Ended = ::waitpid(Child, &Status, WNOHANG);
    if (Ended != 0) return Ended;
    if (std::chrono::steady_clock::now() >= Deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(Child, SIGKILL);
  ::waitpid(Child, &Status, 0);
  return 0;
}

// Another process holds the file's lock (as a parallel run does while it
// appends): a run waits for it, among the lock's waiters, with nothing of its
// own in the file yet, and appends its lines once the lock is released. Each
// wait is bounded and ended by what it waits for, not by a sleep.
TEST(SuiteCoverage, ARunAppendsOnlyOnceTheLockAnotherAppendHoldsIsReleased) {
  const ScratchDir Dir("suite-lock");
  const std::string Blocks = Dir / "locked-blocks.txt";
  std::ofstream(Blocks).close();
  const int Held = ::open(Blocks.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(Held, 0);
  ASSERT_EQ(::flock(Held, LOCK_EX), 0);
  struct stat File {};
  ASSERT_EQ(::fstat(Held, &File), 0);
  const pid_t Run = ::fork();
  if (Run == 0) {
    ::setenv("PEI_EMU_COVERAGE", Blocks.c_str(), 1);
    ::freopen("/dev/null", "w", stdout);
    ::execl(PEI_EMU, PEI_EMU, "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(Run, 0);
  int Status = 0;
  pid_t Ended = 0;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LockWaiterOf(File.st_ino) != Run && Ended == 0 && std::chrono::steady_clock::now() < Deadline) {
    Ended = ::waitpid(Run, &Status, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool Waited = Ended == 0 && LockWaiterOf(File.st_ino) == Run;
  const auto SizeWhileHeld = std::filesystem::file_size(Blocks);
  ::flock(Held, LOCK_UN);
  ::close(Held);
  if (Ended == 0) Ended = WaitForExit(Run, Status, std::chrono::seconds(10));
  EXPECT_TRUE(Waited) << "waited up to 10 s for the run among the waiters for the lock of " << Blocks
                      << (Ended == Run ? "; it exited without waiting" : "");
  EXPECT_EQ(SizeWhileHeld, 0u) << "the run appended while another held the lock";
  ASSERT_EQ(Ended, Run) << "waited up to 10 s for the run's exit once the lock was released";
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
  EXPECT_TRUE(ReadText(Blocks).starts_with("0x")) << ReadText(Blocks);
}

// A PEIM named by its user-interface section may hold any bytes; the file
// keeps them as %XX.
TEST(SuiteCoverage, NamesWithSpacesAndControlsComeBackWhole) {
  const ScratchDir Dir("suite-named");
  const std::string Blocks = Dir / "named-blocks.txt", Drcov = Dir / "named.drcov";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the tool reads it. The second line belongs to another PEIM, which --peim must
  // leave out.
  std::ofstream(Blocks) << "0x00000220 12 1 Odd%20Peim%1B\n0x00000230 4 2 ErrorLevelPei\n";
  const ToolRun R = RunTool({"coverage", "--from", Blocks, "--peim", "Odd Peim\x1b", "--drcov", Drcov});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  DrcovFile D;
  ASSERT_TRUE(ReadDrcov(ReadText(Drcov), D));
  ASSERT_EQ(D.Modules.size(), 1u);
  // The option takes the raw control byte, while the module path shows it as the four characters
  // \x1b.
  EXPECT_TRUE(D.Modules[0].Path.ends_with("/Odd Peim\\x1b.efi")) << D.Modules[0].Path;
}

// Coverage must not change how a test ends, not even one run under a file
// size limit.
TEST(SuiteCoverage, AFileSizeLimitDoesNotChangeTheExitStatus) {
  const ScratchDir Dir("suite-limited");
  const std::string Blocks = Dir / "limited-blocks.txt";
  // A soft limit of 0 makes a write to a regular file raise SIGXFSZ, which ends a process by
  // default. The limit is set in the shell that system() starts, so the test process keeps its
  // own.
  const int Status = std::system(("ulimit -S -f 0; PEI_EMU_COVERAGE='" + Blocks + "' '" + std::string(PEI_EMU) +
                                  "' run >/dev/null 2>&1")
                                     .c_str());
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
}

// Two PEIMs' blocks (names without an image file): each block record names
// its own module, and a block too large for drcov's 16-bit size is left out
// of the table and of its count alike.
TEST(SuiteCoverage, DrcovBlocksNameTheirModuleAndATooLargeOneIsLeftOut) {
  const ScratchDir Dir("suite-modules");
  const std::string Blocks = Dir / "two-blocks.txt", Drcov = Dir / "two.drcov";
  std::ofstream(Blocks) << "0x00000220 12 1 Alpha\n0x00000300 70000 1 Alpha\n0x00000240 8 3 Beta\n";
  const ToolRun R = RunTool({"coverage", "--from", Blocks, "--drcov", Drcov});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  DrcovFile D;
  ASSERT_TRUE(ReadDrcov(ReadText(Drcov), D));
  ASSERT_EQ(D.Modules.size(), 2u);
  EXPECT_TRUE(D.Modules[0].Path.ends_with("/Alpha.efi")) << D.Modules[0].Path;
  EXPECT_TRUE(D.Modules[1].Path.ends_with("/Beta.efi")) << D.Modules[1].Path;
  ASSERT_EQ(D.Blocks.size(), 2u);
  EXPECT_EQ(D.Blocks[0].Start, 0x220u);
  EXPECT_EQ(D.Blocks[0].Size, 12u);
  EXPECT_EQ(D.Blocks[0].Module, 0u);
  EXPECT_EQ(D.Blocks[1].Start, 0x240u);
  EXPECT_EQ(D.Blocks[1].Size, 8u);
  EXPECT_EQ(D.Blocks[1].Module, 1u);
}

// "../build/ErrorLevelPei" names the module's own image by a way round; a
// name with a '/' is no file name, so no file is looked up for it.
TEST(SuiteCoverage, ANameWithAPathNamesNoFile) {
  const ScratchDir Dir("suite-path");
  const std::string Blocks = Dir / "path-blocks.txt", Drcov = Dir / "path.drcov";
  // With a build folder named "build" the line's name is "..%2Fbuild%2FErrorLevelPei", a path that
  // would lead back to the real image if it were followed.
  std::ofstream(Blocks) << "0x00000220 12 1 ..%2F" << std::filesystem::path(kBuild).filename().string()
                        << "%2FErrorLevelPei\n";
  const ToolRun R = RunTool({"coverage", "--from", Blocks, "--drcov", Drcov});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  DrcovFile D;
  ASSERT_TRUE(ReadDrcov(ReadText(Drcov), D));
  ASSERT_EQ(D.Modules.size(), 1u);
  // The module is still listed, but without an extent, since its size could only have come from an
  // image.
  EXPECT_EQ(D.Modules[0].End, D.Modules[0].Base) << "an image was read for " << D.Modules[0].Path;
}

// An append cut short (a full disk, a process killed) leaves a last line
// without its newline: it is skipped and said so, the rest is read.
TEST(SuiteCoverage, ATornLastLineIsSkippedAndCounted) {
  const ScratchDir Dir("suite-torn");
  const std::string Blocks = Dir / "torn-blocks.txt", Drcov = Dir / "torn.drcov";
  std::ofstream(Blocks) << "0x00000220 12 1 ErrorLevelPei\n0x00000230 4 2 ErrorLevelPei\n0x00000240 8 1 ErrorLev";
  const ToolRun R = RunTool({"coverage", "--from", Blocks, "--drcov", Drcov});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Err, "pei-emu: warning: " + Blocks + ": its last line has no newline (an append cut short): skipped\n");
  DrcovFile D;
  ASSERT_TRUE(ReadDrcov(ReadText(Drcov), D));
  ASSERT_EQ(D.Blocks.size(), 2u);
  EXPECT_EQ(D.Blocks[1].Start, 0x230u);
}

TEST(SuiteCoverage, AMalformedBlockLineIsRefusedWithItsOffset) {
  const ScratchDir Dir("suite-bad");
  const std::string Blocks = Dir / "bad-blocks.txt";
  // The first line is valid and takes 29 characters and a newline, so the bad one starts at offset
  // 30, the 0x1E expected below.
  std::ofstream(Blocks) << "0x00000220 12 1 ErrorLevelPei\nnot a block\n";
  EXPECT_TRUE(IsOneLineRefusal(RunTool({"coverage", "--from", Blocks, "--drcov", Dir / "x.drcov"}),
                               "offset 0x1E: not a collected block line"));
}

}  // namespace
}  // namespace pei::testing
