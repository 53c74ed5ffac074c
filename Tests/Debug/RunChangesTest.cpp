// Requests of gdb's that stop or change the run, on the probe PEIM's ProbeAdd
// (whose code each test checks first): a hardware breakpoint (Z1) stopping
// before its instruction at every call until removed; `s` stepping one
// instruction at a time through the function and out of it; a `G` and a `P`
// whose values the guest goes on with; and a breakpoint (Z0) that leaves
// every byte of the code as it was, read by the client and in guest memory.
#include "ServedRun.h"

namespace pei::debug {
namespace {

constexpr int kEax = 0, kEcx = 1, kEip = 8;
// ProbeAdd:   +0 mov eax, [esp+8]; +4 add eax, [esp+4]; +8 ret
constexpr uint32_t kAddAdd = 0x4, kAddRet = 0x8;
constexpr char kAddCode[] = "8b44240803442404c3";
constexpr uint32_t kAddLength = 9;
constexpr uint32_t kSum = 5;  // ProbeAdd(2, 3)

class AddCalls : public ServedRun {
 protected:
  AddCalls() : ServedRun(kProbeImage) { Calls = {{"ProbeAdd", {2, 3}}, {"ProbeAdd", {2, 3}}, {"ProbeAdd", {2, 3}}}; }
  // The address of Offset in ProbeAdd, its code checked first.
  uint32_t AddAt(uint32_t Offset) {
    const uint32_t Base = Symbol("ProbeAdd");
    EXPECT_EQ(Ask("m" + Hex(Base) + "," + Hex(kAddLength)), kAddCode) << "ProbeAdd is not the code this test knows";
    return Base + Offset;
  }
  uint32_t Eip() { return Register(kEip); }
  // The code as the guest sees it, read from guest memory (whole words).
  std::vector<uint32_t> GuestCode() const {
    const uint32_t Base = Symbol("ProbeAdd");
    return {P.Read32(Base), P.Read32(Base + 4), P.Read32(Base + 8)};
  }
  // Replaces register Number's 8 hex digits in a `g` reply.
  static std::string WithRegister(std::string All, int Number, uint32_t Value) {
    return All.replace(8 * Number, 8, rsp::RegisterHex(Value));
  }
};

TEST_F(AddCalls, AHardwareBreakpointStopsBeforeItsInstructionAtEveryCallUntilRemoved) {
  const uint32_t Add = AddAt(kAddAdd);
  EXPECT_EQ(Ask("Z1," + Hex(Add) + ",1"), "OK");
  for (int Call = 0; Call < 2; ++Call) {
    EXPECT_EQ(Ask("c").substr(0, 3), "T05") << Call;
    EXPECT_EQ(Eip(), Add) << Call;
    EXPECT_EQ(Register(kEax), 3u) << "the instruction before ran, the one at the breakpoint not yet";
  }
  EXPECT_EQ(Ask("z1," + Hex(Add) + ",1"), "OK");
  ContinueToExit();
  WaitForTheEnd();
  EXPECT_EQ(Results, (std::vector<uint32_t>{kSum, kSum, kSum}));
}

// One instruction per `s`, the last one the return out of the function; the
// call ends as it does without a debugger.
TEST_F(AddCalls, StepRunsOneInstructionAtATimeAndOutOfTheFunction) {
  const uint32_t Start = AddAt(0);
  ASSERT_EQ(Eip(), Start);
  EXPECT_EQ(Ask("s").substr(0, 3), "T05");
  EXPECT_EQ(Eip(), Start + kAddAdd);
  EXPECT_EQ(Register(kEax), 3u);
  EXPECT_EQ(Ask("s").substr(0, 3), "T05");
  EXPECT_EQ(Eip(), Start + kAddRet);
  EXPECT_EQ(Register(kEax), kSum);
  EXPECT_EQ(Ask("s").substr(0, 3), "T05");
  const uint32_t Returned = Eip();
  EXPECT_TRUE(Returned < Start || Returned >= Start + kAddLength) << std::hex << Returned;
  ContinueToExit();
  WaitForTheEnd();
  EXPECT_EQ(Results, (std::vector<uint32_t>{kSum, kSum, kSum}));
}

// A `G` that changes EAX and ECX at the return: both read back, and the call
// returns the new EAX; the other calls are as they were.
TEST_F(AddCalls, AGOfNewValuesTakesEffect) {
  const uint32_t Ret = AddAt(kAddRet);
  EXPECT_EQ(Ask("Z0," + Hex(Ret) + ",1"), "OK");
  EXPECT_EQ(Ask("c").substr(0, 3), "T05");
  EXPECT_EQ(Ask("z0," + Hex(Ret) + ",1"), "OK");
  const std::string All = Ask("g");
  EXPECT_EQ(Ask("G" + WithRegister(WithRegister(All, kEax, 0x1234), kEcx, 0xC0FFEE)), "OK");
  EXPECT_EQ(Register(kEax), 0x1234u);
  EXPECT_EQ(Register(kEcx), 0xC0FFEEu);
  EXPECT_EQ(Ask("g"), WithRegister(WithRegister(All, kEax, 0x1234), kEcx, 0xC0FFEE));
  ContinueToExit();
  WaitForTheEnd();
  EXPECT_EQ(Results, (std::vector<uint32_t>{0x1234, kSum, kSum}));
}

// A `P` of EAX before the add: the add goes on from the new value.
TEST_F(AddCalls, APOfANewValueIsWhatTheNextInstructionUses) {
  const uint32_t Add = AddAt(kAddAdd);
  EXPECT_EQ(Ask("Z0," + Hex(Add) + ",1"), "OK");
  EXPECT_EQ(Ask("c").substr(0, 3), "T05");
  EXPECT_EQ(Ask("z0," + Hex(Add) + ",1"), "OK");
  EXPECT_EQ(Ask("P" + Hex(kEax) + "=" + rsp::RegisterHex(10)), "OK");
  EXPECT_EQ(Register(kEax), 10u);
  ContinueToExit();
  WaitForTheEnd();
  EXPECT_EQ(Results, (std::vector<uint32_t>{12, kSum, kSum}));
}

// No byte of the code changes for a breakpoint: not while it is set, not
// when the guest stops at it, not after; the client reads the same bytes.
TEST_F(AddCalls, ABreakpointChangesNoByteOfTheCode) {
  const uint32_t Add = AddAt(kAddAdd);
  const std::vector<uint32_t> Before = GuestCode();
  EXPECT_EQ(Ask("Z0," + Hex(Add) + ",1"), "OK");
  EXPECT_EQ(GuestCode(), Before) << "set";
  EXPECT_EQ(Ask("c").substr(0, 3), "T05");
  EXPECT_EQ(Eip(), Add);
  EXPECT_EQ(GuestCode(), Before) << "stopped at it";
  EXPECT_EQ(Ask("m" + Hex(Symbol("ProbeAdd")) + "," + Hex(kAddLength)), kAddCode);
  EXPECT_EQ(Ask("z0," + Hex(Add) + ",1"), "OK");
  ContinueToExit();
  WaitForTheEnd();
  EXPECT_EQ(GuestCode(), Before) << "after the run";
  EXPECT_EQ(Results, (std::vector<uint32_t>{kSum, kSum, kSum}));
}

}  // namespace
}  // namespace pei::debug
