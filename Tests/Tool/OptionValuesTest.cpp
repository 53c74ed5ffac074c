// Option values the tool must not take in part, saturate or round: counts
// past 2^64, numbers that are not finite, an out-pointer for a service that
// has none.
#include <string>
#include <vector>

#include "ToolRunner.h"

namespace pei::testing {
namespace {

// Runs the tool with option values just outside what it accepts and checks that the refusal is one
// line naming the problem. Table rows pair a command line with a piece of the expected text. The
// plain tests at the end cover the accepted side: the largest budget, a hexadecimal one, and the
// wording of a --fail setting in the output.
struct RefusedValue {
  const char* Name;
  std::vector<std::string> Args;
  const char* Problem;
};

class RefusedOptionValues : public ::testing::TestWithParam<RefusedValue> {};

TEST_P(RefusedOptionValues, AreOneLine) { EXPECT_TRUE(IsOneLineRefusal(RunTool(GetParam().Args), GetParam().Problem)); }

// The largest budget is 2^64 - 1, so the first row is one past it, and 0x1 followed by sixteen
// zeros is the same 2^64 in hex. 1e400 is past the range of a double. Offsets count from 0 within
// the option's value: in GetVariable=EFI_SUCCESS@0x100 the '@' is character 23, hence 0x17.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOptionValues,
    ::testing::Values(
        RefusedValue{"BudgetOnePast2To64", {"run", "--budget", "18446744073709551616"}, "--budget: '18446744073709551616' is beyond 2^64 - 1"},
        RefusedValue{"BudgetHexPast2To64", {"run", "--budget", "0x10000000000000000"}, "is beyond 2^64 - 1"},
        RefusedValue{"BudgetZero", {"run", "--budget", "0"}, "--budget: '0' is outside 1 to 18446744073709551615"},
        RefusedValue{"BudgetNegative", {"run", "--budget", "-1"}, "'-1' is not a whole number"},
        RefusedValue{"BudgetExponent", {"run", "--budget", "1e3"}, "'1e3' is not a whole number"},
        RefusedValue{"BudgetTrailingText", {"run", "--budget", "100k"}, "'100k' is not a whole number"},
        RefusedValue{"SpeedNan", {"measure", "--speed-seconds", "nan"}, "--speed-seconds: 'nan' is not a finite number"},
        RefusedValue{"SpeedInf", {"measure", "--speed-seconds", "inf"}, "'inf' is not a finite number"},
        RefusedValue{"SpeedOverflow", {"measure", "--speed-seconds", "1e400"}, "'1e400' is not a finite number"},
        RefusedValue{"SpeedNegative", {"measure", "--speed-seconds", "-1"}, "'-1' is outside 0.01 to 60"},
        RefusedValue{"OutPointerOfGetVariable", {"run", "--fail", "GetVariable=EFI_SUCCESS@0x100"},
                     "offset 0x17: GetVariable has no out-pointer for '@' to set"},
        RefusedValue{"OutPointerOfReportStatusCode", {"run", "--fail", "ReportStatusCode=0@0x0#1"},
                     "ReportStatusCode has no out-pointer"},
        RefusedValue{"OutPointerOfNotifyPpi", {"run", "--fail", "NotifyPpi=0@4"}, "NotifyPpi has no out-pointer"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(TakenOptionValues, TheLargestBudgetAndHexAreTaken) {
  EXPECT_EQ(RunTool({"run", "--budget", "18446744073709551615"}).ExitCode, 0);
  const ToolRun Hex = RunTool({"run", "--budget", "0x10"});
  // 0x10 is 16 and the message gives the budget in decimal, so a value read as 0 or as 10 would
  // show here.
  EXPECT_EQ(Hex.ExitCode, 3);
  EXPECT_NE(Hex.Err.find("instruction budget of 16 exhausted"), std::string::npos) << Hex.Err;
}

TEST(TakenOptionValues, TheScenarioLineNamesAnOutPointerOnlyWhereOneIsSet) {
  // @0x0 sets the out-pointer to zero, which must still be reported: what counts is that one was
  // given, not that it is nonzero.
  const ToolRun Set = RunTool({"run", "--fail", "LocatePpi=EFI_NOT_FOUND@0x0#1"});
  EXPECT_NE(Set.Out.find("LocatePpi answers EFI_NOT_FOUND (out-pointer set to 0x00000000) on call 1"), std::string::npos)
      << Set.Out;
  const ToolRun None = RunTool({"run", "--fail", "GetVariable=EFI_DEVICE_ERROR"});
  // An out-pointer note would stand between the status and "on every call" and break this match.
  EXPECT_NE(None.Out.find("GetVariable answers EFI_DEVICE_ERROR on every call\n"), std::string::npos) << None.Out;
}

}  // namespace
}  // namespace pei::testing
