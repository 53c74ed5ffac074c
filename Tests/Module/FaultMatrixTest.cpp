// Whatever the platform answers, the module returns within the instruction
// budget with the status its rules give, writes only where it may, keeps to
// its stack budget and makes a bounded number of reports.
#include "WriteOracle.h"

namespace pei::test {
namespace {

constexpr uint32_t kStackBudget = 2048;
constexpr size_t kReportBound = 8;

enum class Pointer { None, Null, Valid };

struct Answer {
  const char* Name;
  uint32_t Status;
  Pointer Out;
};

const Answer kAnswers[] = {
    {"Success", 0x00000000, Pointer::None},          {"SuccessWithNull", 0x00000000, Pointer::Null},
    {"Warning", 0x00000004, Pointer::None},          {"NotFound", 0x8000000E, Pointer::None},
    {"BufferTooSmall", 0x80000005, Pointer::None},   {"OutOfResources", 0x80000009, Pointer::None},
    {"DeviceError", 0x80000007, Pointer::None},      {"ErrorWithPointer", 0x80000007, Pointer::Valid},
    {"NotAvailableYet", 0xA0000002, Pointer::None},
};

const char* const kServices[] = {"NotifyPpi", "LocatePpi", "GetVariable", "GetHobList", "CreateHob",
                                 "ReportStatusCode"};

enum class HobList { Intact, ZeroLength, NoEndMarker };

struct Cell {
  std::string Service;
  Answer Reply;
  bool ZeroWord;
  HobList List;
};

std::string CellName(const Cell& C) {
  const char* Lists[] = {"", "_ZeroLengthHob", "_NoEndMarker"};
  return C.Service + "_" + C.Reply.Name + (C.ZeroWord ? "_ZeroWord" : "") + Lists[static_cast<int>(C.List)];
}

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
  Scenario S;
  S.ZeroServicesPointer = C.ZeroWord;
  if (C.List == HobList::ZeroLength)
    S.ExtraHobs = {MakeRawHob(0x0003, 0, std::vector<uint8_t>(8, 0))};
  Make(S);
  if (C.List == HobList::NoEndMarker)
    Emu->ReplaceHobs(std::vector<std::vector<uint8_t>>{MakeHob(0x0003, std::vector<uint8_t>(24, 0x5A))}, false);
  ServiceOverride Override{C.Reply.Status};
  if (C.Reply.Out == Pointer::Null) Override.OutPointer = 0u;
  if (C.Reply.Out == Pointer::Valid)
    Override.OutPointer = C.Service == "LocatePpi" ? memmap::kVariablePpi : Emu->HobListAddress();
  Emu->Current().Overrides[C.Service] = Override;
  Emu->ClearGuestWrites();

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

std::vector<Cell> AllCells() {
  std::vector<Cell> Cells;
  for (const char* Service : kServices)
    for (const Answer& Reply : kAnswers)
      for (bool ZeroWord : {false, true})
        for (HobList List : {HobList::Intact, HobList::ZeroLength, HobList::NoEndMarker}) {
          // The pointer answers concern the services that hand one back.
          bool GivesPointer = std::string(Service) == "LocatePpi" || std::string(Service) == "GetHobList" ||
                              std::string(Service) == "CreateHob";
          if (Reply.Out != Pointer::None && !GivesPointer) continue;
          Cells.push_back({Service, Reply, ZeroWord, List});
        }
  return Cells;
}

INSTANTIATE_TEST_SUITE_P(Services, FaultMatrix, ::testing::ValuesIn(AllCells()),
                         [](const auto& Info) { return CellName(Info.param); });

// The deepest nesting of reports: a failing GetHobList inside the gate of a
// message, whose report carries an assertion, in turn reported.
TEST_F(ModuleTest, DeepestReportNestingStaysWithinTheStackBudget) {
  Scenario S;
  S.Overrides["GetHobList"] = {0x80000007};
  DispatchResult Result = Boot(S);
  ASSERT_EQ(Result.Notifications.size(), 1u);
  EXPECT_LE(Result.Notifications[0].Figures.StackBytes, kStackBudget);
  auto Violations = WriteViolations(*Emu, S.StackSize);
  EXPECT_TRUE(Violations.empty()) << Violations.front();
}

}  // namespace
}  // namespace pei::test
