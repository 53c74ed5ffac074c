// `pei-emu coverage --drcov` and `--lcov` from the command line, checked
// against the run's own trace of the same run, the sources, an independent
// drcov reader and lcov's own tools (lcov, genhtml).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CoverageTestSupport.h"

namespace pei::testing {
namespace {

// --- coverage: drcov ----------------------------------------------------------------

struct CoverageOutput {
  ToolRun Run;
  std::string Drcov, Lcov;
};

CoverageOutput Coverage(std::vector<std::string> Args) {
  const std::string Drcov = TempPath("cov.drcov"), Lcov = TempPath("cov.info");
  Args.insert(Args.begin(), {"coverage", "--drcov", Drcov, "--lcov", Lcov});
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
  const auto Entry = std::find_if(D.Blocks.begin(), D.Blocks.end(), [](auto& B) { return B.Start == 0x220; });
  EXPECT_NE(Entry, D.Blocks.end()) << "no block at the entry point's RVA";
}

// --- coverage: lcov and HTML ---------------------------------------------------------

TEST(CoverageLcov, CountsTheLinesARunReachedAndListsTheOthersWithZero) {
  // "Hob = NULL;" under the failed CreateHob call.
  constexpr const char* kFile = "Library/PeiHobLib/HobLib.cpp";
  const unsigned Failed = LineOf(kFile, "->CreateHob(") + 2;
  ASSERT_EQ(SourceLine(kFile, Failed), "      Hob = NULL;");
  const CoverageOutput Plain = Coverage({"--preset", "2"});
  ASSERT_EQ(Plain.Run.ExitCode, 0) << Plain.Run.Err;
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
    if (L.find(".cpp:", Space) == std::string::npos && L.find(".h:", Space) == std::string::npos) continue;
    ++PerAddress[L.substr(Space + 1)][L.substr(0, 10)];
  }
  std::map<std::string, long> FromTrace;
  for (const auto& [Line, Addresses] : PerAddress)
    for (const auto& [Address, Times] : Addresses) FromTrace[Line] = std::max(FromTrace[Line], Times);
  const CoverageOutput C = Coverage(Run);
  ASSERT_EQ(C.Run.ExitCode, 0) << C.Run.Err;
  std::map<std::string, long> FromLcov;
  std::string File;
  for (const std::string& L : Lines(C.Lcov)) {
    if (L.starts_with("SF:")) File = std::filesystem::path(L.substr(3)).lexically_relative(kSource).string();
    const size_t Comma = L.find(',');
    if (L.starts_with("DA:") && L.substr(Comma + 1) != "0")
      FromLcov[File + ":" + L.substr(3, Comma - 3)] = std::stol(L.substr(Comma + 1));
  }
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

}  // namespace
}  // namespace pei::testing
