// The engine's C callbacks under observers that come, go and fail. No
// exception crosses them: an observer (a debugger, a trace) that throws
// inside one stops the run as a guard does, naming the failure, and the
// platform runs normally after a reset. An observer of every instruction
// attached after code was translated without its hooks sees all of the next
// run, and none once removed. Code the host writes over translated code
// runs as written, and a reset brings the old code back.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Emulator/Platform.h"

namespace pei {
namespace {

constexpr char kProbeImage[] = PEI_BUILD_DIR "/Tests/Peims/PlatformProbePei.efi";
constexpr char kObserverFailed[] = "host failure inside the emulator (the observer failed) at 0x";

enum class Where { Block, Instruction, MemoryAccess, Thunk };
enum class What { RuntimeError, GuestFaultItself, NotAnException };

struct FailureCase {
  const char* Name;
  Where At;
  What Throws;
  const char* Message;  // part of the guard's message
  friend void PrintTo(const FailureCase& C, std::ostream* Os) { *Os << C.Name; }
};

class Thrower : public RunObserver {
 public:
  explicit Thrower(const FailureCase& C) : C(C) {}
  void OnBlock(uint32_t, uint32_t) override { Maybe(Where::Block); }
  bool WantsInstructions() const override { return C.At == Where::Instruction; }
  void OnInstruction(uint32_t, uint32_t) override { Maybe(Where::Instruction); }
  bool WantsMemoryAccesses() const override { return C.At == Where::MemoryAccess; }
  void OnMemoryAccess(uint32_t, uint32_t, bool) override { Maybe(Where::MemoryAccess); }
  void OnThunk(uint32_t, bool) override { Maybe(Where::Thunk); }

 private:
  void Maybe(Where Here) {
    if (Here != C.At) return;
    switch (C.Throws) {
      case What::RuntimeError: throw std::runtime_error("the observer failed");
      case What::GuestFaultItself: throw GuestFault("the observer's own guard");
      case What::NotAnException: throw 42;
    }
  }
  const FailureCase& C;
};

class CallbackFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CallbackFailures, StopTheRunAsAGuard) {
  Platform P(kProbeImage);
  Thrower T(GetParam());
  P.AddObserver(T);
  try {
    P.Call("ProbeAdd", {2, 3});
    FAIL() << "the run went on";
  } catch (const GuestFault& F) {
    EXPECT_NE(std::string(F.what()).find(GetParam().Message), std::string::npos) << F.what();
  }
  P.RemoveObserver(T);
  P.Reset();
  EXPECT_EQ(P.Call("ProbeAdd", {2, 3}).Eax, 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, CallbackFailures,
    ::testing::Values(FailureCase{"Block", Where::Block, What::RuntimeError, kObserverFailed},
                      FailureCase{"Instruction", Where::Instruction, What::RuntimeError, kObserverFailed},
                      FailureCase{"MemoryAccess", Where::MemoryAccess, What::RuntimeError, kObserverFailed},
                      FailureCase{"Thunk", Where::Thunk, What::RuntimeError, kObserverFailed},
                      FailureCase{"GuardKeepsItsMessage", Where::Instruction, What::GuestFaultItself,
                                  "the observer's own guard (in "},
                      FailureCase{"NotAnException", Where::Block, What::NotAnException,
                                  "host failure inside the emulator (an unknown exception) at 0x"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

class Counter : public RunObserver {
 public:
  bool WantsInstructions() const override { return true; }
  void OnInstruction(uint32_t, uint32_t) override { ++Instructions; }
  uint64_t Instructions = 0;
};

TEST(EngineObservers, AttachedAfterARunSeeEveryInstructionOfTheNextAndNoneOnceRemoved) {
  Platform P(kProbeImage);
  const uint64_t Executed = P.Call("ProbeLoop", {50}).Figures.Instructions;
  Counter C;
  P.AddObserver(C);
  EXPECT_EQ(P.Call("ProbeLoop", {50}).Figures.Instructions, Executed);
  EXPECT_EQ(C.Instructions, Executed);
  P.RemoveObserver(C);
  EXPECT_EQ(P.Call("ProbeLoop", {50}).Figures.Instructions, Executed);
  EXPECT_EQ(C.Instructions, Executed);
}

// ProbeAdd (mov eax, [esp+8]; add eax, [esp+4]; ret) becomes eight nops and
// its ret: a block of the same bytes and size, other instructions.
TEST(EngineCode, WrittenByTheHostRunsAsWrittenAndAResetRestoresIt) {
  Platform P(kProbeImage);
  const uint32_t Add = P.SymbolAddress("ProbeAdd");
  ASSERT_EQ(P.Read(Add, 9), (std::vector<uint8_t>{0x8B, 0x44, 0x24, 0x08, 0x03, 0x44, 0x24, 0x04, 0xC3}));
  const CallResult Before = P.Call("ProbeAdd", {2, 3});
  EXPECT_EQ(Before.Eax, 5u);
  P.Write(Add, std::vector<uint8_t>(8, 0x90));
  EXPECT_EQ(P.Call("ProbeAdd", {2, 3}).Figures.Instructions, 9u);
  P.Reset();
  const CallResult Again = P.Call("ProbeAdd", {2, 3});
  EXPECT_EQ(Again.Eax, 5u);
  EXPECT_EQ(Again.Figures.Instructions, Before.Figures.Instructions);
}

}  // namespace
}  // namespace pei
