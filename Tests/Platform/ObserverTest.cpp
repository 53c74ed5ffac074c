// Observers of a run: the blocks and instructions the module executes, the
// service calls it makes with their answers, and symbol names of addresses.
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <set>

#include "MemoryMap.h"
#include "PlatformFixture.h"

namespace pei::test {
namespace {

// Attaches observers to runs of the module and compares what they saw with the platform's own
// figures. Recorder keeps what it is told: block starts, instruction addresses, and each service
// call twice, once when made and once when answered. BlockCounter is checked against it, chiefly
// for a run cut short by the instruction budget. An observer is attached after Load and before the
// code of interest runs, because Boot would dispatch at once.
struct ServiceEvent {
  std::string Service;
  std::optional<uint32_t> Status;  // nullopt: the call as it was made
  bool operator==(const ServiceEvent&) const = default;
  friend void PrintTo(const ServiceEvent& E, std::ostream* Os) {
    *Os << E.Service << (E.Status ? " -> " + StatusName(*E.Status) : std::string(" called"));
  }
};

class Recorder : public RunObserver {
 public:
  explicit Recorder(bool Instructions = false) : Instructions(Instructions) {}
  // The size is part of the key, so blocks that start at the same address but differ in length are
  // counted apart.
  void OnBlock(uint32_t Address, uint32_t Size) override { ++Blocks[{Address, Size}]; }
  // Without this the observer gets no single instructions, so tests that read Executed must
  // construct the Recorder with true.
  bool WantsInstructions() const override { return Instructions; }
  void OnInstruction(uint32_t Address, uint32_t) override { Executed.push_back(Address); }
  void OnServiceCall(const ServiceCallRecord& C) override { Services.push_back({C.Service, {}}); }
  void OnServiceReturn(const ServiceCallRecord& C) override { Services.push_back({C.Service, C.Status}); }
  const bool Instructions;
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> Blocks;
  std::vector<uint32_t> Executed;
  std::vector<ServiceEvent> Services;
};

class Observers : public PlatformFixture {
 protected:
  // Entry point plus notifications, since their figures are kept separately. Dispatched has to be
  // assigned first; Load alone does not fill it.
  uint64_t CountedInstructions() const {
    uint64_t Sum = Dispatched.Entry.Instructions;
    for (const NotificationRun& N : Dispatched.Notifications) Sum += N.Figures.Instructions;
    return Sum;
  }
};

TEST_F(Observers, SeeEveryCountedInstructionInsideTheBlocksThatStarted) {
  Recorder R(true);
  Load(ModuleImage()).AddObserver(R);
  Dispatched = Emu->Dispatch();
  ASSERT_EQ(R.Executed.size(), CountedInstructions());
  const LoadedImageInfo Image = Emu->LoadedImages().at(0);
  EXPECT_EQ(R.Executed.front(), Emu->SymbolAddress("ErrorLevelPeiEntry"));
  for (uint32_t At : R.Executed) {
    const bool InBlock = std::any_of(R.Blocks.begin(), R.Blocks.end(), [&](const auto& B) {
      // The end is exclusive: a block at 0x1000 of size 0x10 covers 0x1000 to 0x100F.
      return At >= B.first.first && At < B.first.first + B.first.second;
    });
    ASSERT_TRUE(InBlock) << Hex32(At) << " ran outside every block reported";
  }
  const std::set<uint32_t> Ran(R.Executed.begin(), R.Executed.end());
  for (const auto& [Block, Count] : R.Blocks) {
    // The reverse check: each block reported as started must have had its first instruction
    // executed.
    EXPECT_TRUE(Ran.count(Block.first)) << "block " << Hex32(Block.first) << " reported but never ran";
    EXPECT_GE(Block.first, Image.Base);
    // A block may end exactly where the image ends, hence not strictly less.
    EXPECT_LE(Block.first + Block.second, Image.Base + Image.Size);
  }
}

TEST_F(Observers, SeeNoInstructionThatTheBudgetStopped) {
  Recorder R(true);
  Scenario S;
  S.InstructionBudget = 5;
  Load(ModuleImage(), S).AddObserver(R);
  EXPECT_THROW(Emu->Dispatch(), GuestFault);
  // The instruction that would have been the sixth must not be reported, as it never ran.
  EXPECT_EQ(R.Executed.size(), 5u);
}

// Instructions of the counted blocks, each as often as its block ran.
uint64_t InstructionsIn(const Platform& P, const BlockCounter& C) {
  uint64_t Sum = 0;
  // A block of 4 instructions that ran 3 times adds 12.
  for (const auto& [Block, Count] : C.Counts) Sum += Count * P.DisassembleBlock(Block.first, Block.second).size();
  return Sum;
}

TEST_F(Observers, CountBlocksThatRanToTheirEnd) {
  BlockCounter C;
  Load(ModuleImage()).AddObserver(C);
  Dispatched = Emu->Dispatch();
  // The sums agree only if no block was counted that stopped halfway, because a counted block
  // contributes all of its instructions.
  EXPECT_EQ(InstructionsIn(*Emu, C), CountedInstructions());
}

TEST_F(Observers, LeaveOutTheBlockAGuardStopped) {
  BlockCounter C;
  Recorder R(true);
  Scenario S;
  S.InstructionBudget = 5;
  Load(ModuleImage(), S).AddObserver(C);
  // Both observers watch the same run: R notes blocks as they start, C keeps those that reached
  // their end.
  Emu->AddObserver(R);
  EXPECT_THROW(Emu->Dispatch(), GuestFault);
  uint64_t Whole = 0;  // instructions of the blocks that ran to their end
  // Adds each finished block once, whatever its count, so the comparison below also expects that
  // none of them ran twice within these five instructions.
  for (const auto& [Block, Count] : R.Blocks)
    if (C.Counts.count(Block)) Whole += Emu->DisassembleBlock(Block.first, Block.second).size();
  EXPECT_EQ(InstructionsIn(*Emu, C), Whole);
  EXPECT_LT(Whole, 5u);
  // The two differ by exactly one block, the one the budget stopped.
  EXPECT_EQ(C.Counts.size() + 1, R.Blocks.size());
}

TEST_F(Observers, SeeEachServiceCallAndItsAnswerOverriddenOrNot) {
  Recorder R;
  Scenario S;
  S.Overrides["GetVariable"] = {status::DeviceError};
  Load(ModuleImage(), S).AddObserver(R);
  Dispatched = Emu->Dispatch();
  // An empty status is the call being made, the next entry its answer. The whole list is compared,
  // so no further service call may follow the failed GetVariable.
  const std::vector<ServiceEvent> Start = {{"NotifyPpi", {}}, {"NotifyPpi", status::Success},
                                           {"LocatePpi", {}}, {"LocatePpi", status::Success},
                                           {"GetVariable", {}}, {"GetVariable", status::DeviceError}};
  EXPECT_EQ(R.Services, Start);
}

TEST_F(Observers, AttachedAfterCodeRanStillSeeItRunAgain) {
  Load(ModuleImage());
  const uint32_t Text = Emu->AllocString("four");
  // Runs the code once with nobody watching, so the observer attached below meets code that is not
  // new to the platform.
  ASSERT_EQ(Emu->Call("AsciiLength", {Text}).Eax, 4u);
  Recorder R;
  Emu->AddObserver(R);
  ASSERT_EQ(Emu->Call("AsciiLength", {Text}).Eax, 4u);
  ASSERT_FALSE(R.Blocks.empty());
  // The map is sorted by address, so its first key is the lowest block seen, which must be the
  // start of the function.
  EXPECT_EQ(R.Blocks.begin()->first.first, Emu->SymbolAddress("AsciiLength"));
  Emu->RemoveObserver(R);
  // A copy taken after removal; another call must leave the recorder's own map equal to it.
  const auto Seen = R.Blocks;
  Emu->Call("AsciiLength", {Text});
  EXPECT_EQ(R.Blocks, Seen);
}

// Watches a few instructions only.
class Watcher : public RunObserver {
 public:
  explicit Watcher(std::vector<uint32_t> Addresses) : Addresses(std::move(Addresses)) {}
  std::span<const uint32_t> WatchedInstructions() const override { return Addresses; }
  void OnInstruction(uint32_t Address, uint32_t) override { Seen.push_back(Address); }
  std::vector<uint32_t> Addresses, Seen;
};

// Every third instruction the module runs, and each of their runs in order,
// as an observer of every instruction saw them.
std::pair<std::vector<uint32_t>, std::vector<uint32_t>> EveryThirdInstruction(const std::vector<uint32_t>& Executed) {
  const std::set<uint32_t> Distinct(Executed.begin(), Executed.end());
  std::vector<uint32_t> Picked, Runs;
  size_t I = 0;
  for (uint32_t At : Distinct)
    if (I++ % 3 == 0) Picked.push_back(At);
  for (uint32_t At : Executed)
    if (std::binary_search(Picked.begin(), Picked.end(), At)) Runs.push_back(At);
  return {Picked, Runs};
}

// Attached to a platform whose block engine ran armed without it,
// alone (one hook per watched instruction) or beside an observer of every
// instruction (the instruction engine).
class WatchedInstructions : public Observers, public ::testing::WithParamInterface<bool> {};

TEST_P(WatchedInstructions, SeeEachRunOfThoseAndNoOther) {
  Recorder All(true);
  Load(ModuleImage()).AddObserver(All);
  Emu->Dispatch();
  const auto [Picked, Runs] = EveryThirdInstruction(All.Executed);
  ASSERT_FALSE(Runs.empty());
  Emu->RemoveObserver(All);
  Emu->Reset();
  Emu->Dispatch();  // the block engine armed without a watcher
  Emu->Reset();
  Recorder Beside(true);
  if (GetParam()) Emu->AddObserver(Beside);
  Watcher W(Picked);
  Emu->AddObserver(W);
  Emu->Dispatch();
  EXPECT_EQ(W.Seen, Runs);
}

INSTANTIATE_TEST_SUITE_P(Engines, WatchedInstructions, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "BesideEveryInstruction" : "Alone"; });

// Peak resident size of this test's process so far, in bytes.
uint64_t PeakResidentBytes() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return uint64_t(Usage.ru_maxrss) * 1024;
}

// Each change of the observers' needs re-arms the engine, dropping only the
// code translated from the executable regions: a flush of Unicorn 2.0.1's
// whole code buffer would touch all of its 1 GiB.
TEST_F(Observers, ComingAndGoingReArmTheEngineWithoutTouchingItsWholeCodeBuffer) {
  Load(ModuleImage()).Dispatch();
  const uint64_t Before = PeakResidentBytes();
  for (int Round = 0; Round < 3; ++Round) {
    Recorder Every(true);
    Emu->Reset();
    Emu->AddObserver(Every);
    Emu->Dispatch();
    Emu->RemoveObserver(Every);
    Emu->Reset();
    Emu->Dispatch();
  }
  EXPECT_LT(PeakResidentBytes() - Before, uint64_t(128) << 20) << "resident size grew by "
                                                                << ((PeakResidentBytes() - Before) >> 20) << " MiB";
}

TEST_F(Observers, NameAddressesBySymbolAndOffset) {
  Load(ModuleImage());
  const uint32_t Entry = Emu->SymbolAddress("ErrorLevelPeiEntry");
  EXPECT_EQ(Emu->SymbolAt(Entry), "ErrorLevelPeiEntry");
  EXPECT_EQ(Emu->SymbolAt(Entry + 3), "ErrorLevelPeiEntry+0x3");
  const uint32_t Next = Emu->SymbolAddress("OnReadOnlyVariableReady");
  // The last byte before the next symbol still belongs to the entry point, however long that
  // function is.
  EXPECT_EQ(Emu->SymbolAt(Next - 1), "ErrorLevelPeiEntry+" + Hex(Next - 1 - Entry));
  EXPECT_EQ(Emu->SymbolAt(0x00200000), "0x00200000");
  EXPECT_EQ(Emu->SymbolAt(memmap::kThunkPage), "[return point]");
  // The table's header takes 24 bytes and each slot 4, so 0x20 is the third slot. The word stored
  // there is the address the guest calls.
  EXPECT_EQ(Emu->SymbolAt(Emu->Read32(memmap::kServicesTable + 0x20)), "[LocatePpi]");
  // Only the exact address has a name; one byte further on the plain number comes back.
  EXPECT_EQ(Emu->SymbolAt(memmap::kThunkPage + 1), Hex32(memmap::kThunkPage + 1));
}

}  // namespace
}  // namespace pei::test
