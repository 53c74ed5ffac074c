// Whatever the platform answers, the module returns within the instruction
// budget with the status its rules give, writes only where it may, keeps to
// its stack budget and makes a bounded number of reports.
#include "FaultCells.h"
#include "ModuleFixture.h"
#include "WriteOracle.h"

namespace pei::test {
namespace {

constexpr uint32_t kStackBudget = 2048;
constexpr size_t kReportBound = 8;

// The notification's status by the module's rules, or nullopt when it never
// runs.
std::optional<uint32_t> ExpectedNotification(const Cell& C) {
  const uint32_t NotReady = 0x80000006, NotFound = 0x8000000E;
  if (C.Service == "NotifyPpi") return std::nullopt;  // the registration was not made
  if (C.ZeroWord) return NotReady;
  bool Error = (C.Reply.Status & 0x80000000u) != 0;
  if (C.Service == "LocatePpi") {
    if (Error) return C.Reply.Status;
    return C.Reply.Out == Pointer::Valid ? 0u : NotFound;  // success without a PPI
  }
  if (C.Service == "GetVariable") return C.Reply.Status;
  return 0u;
}

class FaultMatrix : public ModuleTest, public ::testing::WithParamInterface<Cell> {};

TEST_P(FaultMatrix, EndsWithTheRuleStatusWithinBudgetsAndWritesOnlyItsOwn) {
  const Cell& C = GetParam();
  Scenario S = CellScenario(C);
  S.RecordWrites = true;
  Make(S);
  PrepareCell(*Emu, C);

  DispatchResult Result = Emu->Dispatch();  // a guard firing (budget, fault) throws

  EXPECT_EQ(Result.EntryStatus, C.Service == "NotifyPpi" ? C.Reply.Status : 0u);
  auto Expected = ExpectedNotification(C);
  ASSERT_EQ(Result.Notifications.size(), Expected ? 1u : 0u);
  if (Expected) EXPECT_EQ(Result.Notifications[0].Status, *Expected);
  EXPECT_LE(Result.Entry.StackBytes, kStackBudget);
  for (const auto& Run : Result.Notifications) EXPECT_LE(Run.Figures.StackBytes, kStackBudget);
  EXPECT_LE(Emu->StatusCodes().size(), kReportBound);
  EXPECT_LE(ErrorLevelHobs(*Emu).size(), 1u);
  auto Violations = WriteViolations(*Emu, S.StackSize);
  EXPECT_TRUE(Violations.empty()) << Violations.front();
}

INSTANTIATE_TEST_SUITE_P(Services, FaultMatrix, ::testing::ValuesIn(AllCells()),
                         [](const auto& Info) { return CellName(Info.param); });

// The deepest nesting of reports: a failing GetHobList inside the gate of a
// message, whose report carries an assertion, in turn reported.
TEST_F(ModuleTest, DeepestReportNestingStaysWithinTheStackBudget) {
  Scenario S;
  S.RecordWrites = true;
  S.Overrides["GetHobList"] = {0x80000007};
  DispatchResult Result = Boot(S);
  ASSERT_EQ(Result.Notifications.size(), 1u);
  EXPECT_LE(Result.Notifications[0].Figures.StackBytes, kStackBudget);
  auto Violations = WriteViolations(*Emu, S.StackSize);
  EXPECT_TRUE(Violations.empty()) << Violations.front();
}

}  // namespace
}  // namespace pei::test
