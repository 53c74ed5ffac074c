// The block engine on one platform reset between runs gives exactly what the
// instruction engine (every instruction hooked) gives on a fresh platform:
// statuses, instruction counts, stack figures, status codes, the HOB list,
// the guest writes and guard stops, over every measured scenario and every
// cell of the fault matrix.
#include "EngineOutcome.h"
#include "FaultCells.h"
#include "MeasureScenarios.h"
#include "ModuleFixture.h"

namespace pei::test {
namespace {

struct Case {
  std::string Name;
  Scenario S;
  std::function<void(Platform&)> Prepare = [](Platform&) {};
};

// A run that dirties more than any other (deepest stack, most reports),
// made on the reused platform before the case itself.
Scenario Previous() {
  Scenario S;
  S.Overrides["GetHobList"] = {status::DeviceError};
  S.ExtraHobs = {MakeHob(0x0003, std::vector<uint8_t>(40, 0x77))};
  return S;
}

std::string Reference(const Case& C, bool RecordWrites) {
  Scenario S = C.S;
  S.EveryInstructionHooked = true;
  S.RecordWrites = RecordWrites;
  Platform P(ModuleImage(), S);
  C.Prepare(P);
  return DescribeDispatch(P);
}

std::string Reused(const Case& C, bool RecordWrites) {
  Platform P(ModuleImage(), Previous());
  P.Dispatch();
  Scenario S = C.S;
  S.RecordWrites = RecordWrites;
  P.Reset(S);
  C.Prepare(P);
  return DescribeDispatch(P);
}

class EngineEquivalence : public ::testing::TestWithParam<Case> {};

TEST_P(EngineEquivalence, BlockEngineOnAResetPlatformMatchesTheInstructionEngine) {
  EXPECT_EQ(Reused(GetParam(), false), Reference(GetParam(), false));
  EXPECT_EQ(Reused(GetParam(), true), Reference(GetParam(), true));
}

std::vector<Case> AllCases() {
  std::vector<Case> Cases;
  for (const tool::NamedScenario& Named : tool::MeasureScenarios()) {
    Case C{std::string("Measured_") + Named.Name, {}};
    Named.Setup(C.S);
    Cases.push_back(C);
  }
  for (const Cell& Cell : AllCells())
    Cases.push_back({"Fault_" + CellName(Cell), CellScenario(Cell), [Cell](Platform& P) { PrepareCell(P, Cell); }});
  return Cases;
}

std::string TestName(const std::string& Name) {
  std::string Out;
  for (char Ch : Name) Out += std::isalnum(static_cast<unsigned char>(Ch)) ? Ch : '_';
  return Out;
}

INSTANTIATE_TEST_SUITE_P(Runs, EngineEquivalence, ::testing::ValuesIn(AllCases()),
                         [](const auto& Info) { return TestName(Info.param.Name); });

}  // namespace
}  // namespace pei::test
