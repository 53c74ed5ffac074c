// A guard's line names the faulting instruction's function+offset and source
// line, and a line per caller follows, unwound with the debug companion's
// call-frame table; --json carries the same frames. Expected lines are read
// from the source: the faulting statement, then each caller's call.
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ToolRunner.h"

namespace pei::testing {
namespace {

// One frame that a backtrace must show. The line number is not stored: LineOf looks Statement up
// in File when the test runs, so code that moves within its file needs no change here, but
// Statement must stay unique in that file.
struct ExpectedFrame {
  const char* Function;  // before "+0x"
  const char* File;
  const char* Statement;  // text of its line in File
};

// Name also becomes the test's suffix, so it must be unique and hold only characters that gtest
// accepts there. PrintTo makes gtest print that name instead of the struct's raw bytes.
struct GuardCase {
  const char* Name;
  friend void PrintTo(const GuardCase& C, std::ostream* Os) { *Os << C.Name; }
  std::vector<std::string> Args;
  std::vector<ExpectedFrame> Frames;  // innermost first, up to the notification
};

// The line of File that holds Text, which must occur on one line only.
uint32_t LineOf(const std::string& File, const std::string& Text) {
  // A file that cannot be opened gives no lines, so Count stays 0 and the check below fails.
  std::ifstream In(std::string(PEI_SOURCE_DIR) + "/" + File);
  uint32_t Found = 0, Number = 0, Count = 0;
  for (std::string Line; std::getline(In, Line);) {
    ++Number;
    // The comma puts both assignments under the if.
    if (Line.find(Text) != std::string::npos) Found = Number, ++Count;
  }
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function returns one.
  EXPECT_EQ(Count, 1u) << "'" << Text << "' in " << File;
  return Found;
}

// Stops before the offset's digits, which change with the generated code. The "+0x" still closes
// the name, so FindHob would not match FindHobOfType.
std::string Location(const ExpectedFrame& F) { return std::string(F.Function) + "+0x"; }
std::string SourceOf(const ExpectedFrame& F) {
  return std::string(" at ") + F.File + ":" + std::to_string(LineOf(F.File, F.Statement));
}

class GuardBacktrace : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardBacktrace, NamesTheFaultingFunctionAndLineThenEachCaller) {
  const ToolRun R = PeiEmuRun(GetParam().Args);
  ASSERT_EQ(R.ExitCode, 3) << R.Err;
  std::vector<std::string> Lines;
  std::istringstream In(R.Err);
  for (std::string L; std::getline(In, L);) Lines.push_back(L);
  const auto& Frames = GetParam().Frames;
  // Must hold before Lines is indexed below. It also shows that stderr carries nothing besides the
  // frames: eight lines for WildHobListRead, four for HobInFlash.
  ASSERT_EQ(Lines.size(), Frames.size()) << R.Err;
  const ExpectedFrame& Fault = Frames.front();
  EXPECT_NE(Lines[0].find(") in " + Location(Fault)), std::string::npos) << Lines[0];
  EXPECT_TRUE(Lines[0].ends_with(SourceOf(Fault))) << Lines[0];
  for (size_t I = 1; I < Frames.size(); ++I) {
    EXPECT_TRUE(Lines[I].starts_with("  #" + std::to_string(I) + " 0xFFF00")) << Lines[I];
    EXPECT_NE(Lines[I].find(" " + Location(Frames[I])), std::string::npos) << Lines[I];
    EXPECT_TRUE(Lines[I].ends_with(SourceOf(Frames[I]))) << Lines[I];
  }
}

TEST_P(GuardBacktrace, JsonCarriesTheSameFrames) {
  std::vector<std::string> Args = GetParam().Args;
  Args.push_back("--json");
  const ToolRun R = PeiEmuRun(Args);
  ASSERT_EQ(R.ExitCode, 3) << R.Err;
  // With --json the frames are read from stdout, not from stderr as in the text test.
  const auto Doc = nlohmann::json::parse(R.Out);
  const auto& Frames = Doc["error"]["frames"];
  ASSERT_EQ(Frames.size(), GetParam().Frames.size()) << R.Out;
  for (size_t I = 0; I < Frames.size(); ++I) {
    const ExpectedFrame& F = GetParam().Frames[I];
    // No leading text to skip here: the function field begins with the name itself.
    EXPECT_TRUE(Frames[I]["function"].get<std::string>().starts_with(Location(F))) << Frames[I];
    EXPECT_EQ(Frames[I]["file"], F.File);
    EXPECT_EQ(Frames[I]["line"], LineOf(F.File, F.Statement));
    EXPECT_GE(Frames[I]["address"].get<uint64_t>(), 0xFFF00000u);
  }
}

// EmitDebugMessageWithGate stands twice in the first case, because the failed fetch inside the
// outer message's gate emits a message of its own. Only the Statement tells the two frames apart,
// so each must name its own call.
INSTANTIATE_TEST_SUITE_P(
    Guards, GuardBacktrace,
    ::testing::Values(
        // The report gate of a failing GetHobList reads the wild list it left.
        GuardCase{"WildHobListRead",
                  {"--fail", "GetHobList=EFI_DEVICE_ERROR@0xDEAD0000"},
                  {{"FindHobOfType", "Library/PeiHobLib/HobLib.cpp", "if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {"},
                   {"FindGuidHob", "Library/PeiHobLib/HobLib.cpp", "static_cast<const EFI_HOB_GUID_TYPE*>(FindHobOfType(HobStart));"},
                   {"(anonymous namespace)::EmitDebugMessageWithGate", "Library/PeiDxeDebugLibReportStatusCode/DebugLib.cpp",
                    "FindGuidHob(HobList)"},
                   {"EmitDebugMessageQuietGate", "Library/PeiDxeDebugLibReportStatusCode/DebugLib.cpp",
                    "EmitDebugMessageWithGate(GateRead::Quiet, ErrorLevel, Format, Arguments);"},
                   {"FetchHobList", "Library/PeiHobLib/HobLib.cpp", "ASSERT_EFI_ERROR_QUIET_GATE(Status);"},
                   {"(anonymous namespace)::EmitDebugMessageWithGate", "Library/PeiDxeDebugLibReportStatusCode/DebugLib.cpp",
                    "FetchHobList()"},
                   {"EmitDebugMessage", "Library/PeiDxeDebugLibReportStatusCode/DebugLib.cpp",
                    "EmitDebugMessageWithGate(GateRead::Reporting, ErrorLevel, Format, Arguments);"},
                   {"OnReadOnlyVariableReady", "ErrorLevelPei/ErrorLevelPei.cpp", "EmitDebugMessage(kHobErrorLevelMessageLevel,"}}},
        // CreateHob hands out flash: the GUID's copy writes there.
        GuardCase{"HobInFlash",
                  {"--fail", "CreateHob=EFI_SUCCESS@0xFFF00000"},
                  {{"WriteQwordUnaligned", "Library/BaseLib/Unaligned.cpp", "Halves[1] = static_cast<UINT32>(QwordValue >> 32);"},
                   {"CopyGuidValue", "Library/BaseMemoryLibRepStr/MemLibGuid.cpp", "WriteQwordUnaligned(To, ReadQwordUnaligned(From));"},
                   {"AddGuidDataHob", "Library/PeiHobLib/HobLib.cpp", "CopyGuidValue(&Hob->Name, &DEBUG_MESSAGE_CONFIG_GUID);"},
                   {"OnReadOnlyVariableReady", "ErrorLevelPei/ErrorLevelPei.cpp", "AddGuidDataHob(&Payload);"}}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace pei::testing
