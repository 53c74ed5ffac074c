// The guards: each misbehaviour stops the call with a GuestFault naming the
// guest address and the instruction.
#include "EngineOutcome.h"
#include "MemoryMap.h"
#include "ProbeSupport.h"

namespace pei::test {
namespace {

struct GuardCase {
  const char* Name;
  friend void PrintTo(const GuardCase& C, std::ostream* Os) { *Os << C.Name; }
  const char* Function;
  std::vector<uint32_t> Args;
  std::vector<std::string> Fragments;  // each must appear in the message
};

class Guard : public PlatformFixture, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(Guard, FaultNamesTheProblemAndTheInstruction) {
  Scenario S;
  S.InstructionBudget = 100'000;
  Load(ProbeImage(), S);
  try {
    Emu->Call(GetParam().Function, GetParam().Args);
    FAIL() << "no guest fault";
  } catch (const GuestFault& E) {
    for (const auto& F : GetParam().Fragments) EXPECT_NE(std::string(E.what()).find(F), std::string::npos) << E.what();
  }
  // The platform stays usable after a fault, given budget left (a hang spends the run's).
  Emu->Current().InstructionBudget += 1000;
  EXPECT_EQ(Emu->Call("ProbeAdd", {1, 1}).Eax, 2u);
}

// The block engine stops where the instruction engine stops, with the same
// message, also on a platform reset after a run that faulted elsewhere.
TEST_P(Guard, BlockEngineStopsLikeTheInstructionEngine) {
  Scenario S;
  S.InstructionBudget = 100'000;
  S.RecordWrites = true;
  Scenario Exact = S;
  Exact.EveryInstructionHooked = true;
  Platform Reference(ProbeImage(), Exact);
  Platform Reused(ProbeImage(), S);
  DescribeCall(Reused, "ProbeRecurse", {1000});
  Reused.Reset();
  EXPECT_EQ(DescribeCall(Reused, GetParam().Function, GetParam().Args),
            DescribeCall(Reference, GetParam().Function, GetParam().Args));
}

constexpr uint32_t kUnmapped = 0x00000010;
constexpr uint32_t kScratch = memmap::kScratchBase;

INSTANTIATE_TEST_SUITE_P(
    Platform, Guard,
    ::testing::Values(
        GuardCase{"WriteToFlash", "ProbeWriteOwnConstant", {}, {"write to flash at 0xFFF00", "mov dword ptr"}},
        GuardCase{"WriteToUnmapped", "ProbeWrite32", {kUnmapped, 1}, {"write to unmapped memory at 0x00000010", "mov"}},
        GuardCase{"ReadOfUnmapped", "ProbeRead32", {0, 0}, {"read of unmapped memory at 0x00000000", "mov"}},
        GuardCase{"JumpOutsideTheImage", "ProbeJump", {kScratch}, {"execution outside the images at 0x00100000", "reached from 0xFFF00"}},
        GuardCase{"JumpToZero", "ProbeJump", {0}, {"execution outside the images at 0x00000000", "reached from 0xFFF00", ": jmp"}},
        GuardCase{"Halt", "ProbeHalt", {}, {"the processor halted", ": hlt (in ProbeHalt)"}},
        GuardCase{"Hang", "ProbeHang", {}, {"instruction budget of 100000 exhausted", "0xFFF00"}},
        GuardCase{"StackOverflow", "ProbeRecurse", {1000}, {"stack overflow", "guard page"}},
        GuardCase{"ClobberedEbx", "ProbeClobberEbx", {}, {"EBX changed", "to 0x12345678", "ret"}},
        GuardCase{"ClobberedEsi", "ProbeClobberEsi", {}, {"ESI changed"}},
        GuardCase{"ClobberedEdi", "ProbeClobberEdi", {}, {"EDI changed"}},
        GuardCase{"ClobberedEbp", "ProbeClobberEbp", {}, {"EBP changed"}},
        GuardCase{"DirectionFlagSet", "ProbeSetDirectionFlag", {}, {"direction flag set", "ret"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// One budget for the whole run: calls that each fit it stop once together
// they have spent it.
TEST(WholeRunBudget, CallsTogetherSpendOneBudget) {
  Scenario S;
  S.InstructionBudget = 100'000;
  Platform P(ProbeImage(), S);
  const uint64_t One = P.Call("ProbeLoop", {1000}).Figures.Instructions;
  ASSERT_LT(One, S.InstructionBudget / 4);
  for (uint64_t Spent = One; Spent + One <= S.InstructionBudget; Spent += One) P.Call("ProbeLoop", {1000});
  try {
    P.Call("ProbeLoop", {1000});
    FAIL() << "the calls together ran past the budget";
  } catch (const GuestFault& E) {
    EXPECT_NE(std::string(E.what()).find("instruction budget of 100000 exhausted"), std::string::npos) << E.what();
  }
}

TEST(GuardInNotification, FaultInsideANestedCallReachesTheTopLevelCaller) {
  Platform P(ProbeImage());
  Notify(P, NotifyList(P, flag::Callback, kTestPpiA, "ProbeClobberEbx"));
  try {
    Install(P, PpiList(P, kTestPpiA, 0));
    FAIL() << "no guest fault";
  } catch (const GuestFault& E) {
    EXPECT_NE(std::string(E.what()).find("callback notification"), std::string::npos) << E.what();
  }
}

}  // namespace
}  // namespace pei::test
