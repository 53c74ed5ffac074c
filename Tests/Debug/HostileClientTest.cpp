// A careless or hostile client against the server: writes to registers the
// flat model keeps read-only (segments, EFLAGS' system flags, x87), a `G` of
// what `g` gave and of something else, code patched at EIP, at the next
// instruction and elsewhere, EIP and flags moved, floods of bytes, packets
// and resend requests while the guest runs or waits, and clients that go
// away. For each: the replies, then the run's end (its results, or the
// guard it ends with) and what the server says on stderr.
#include <functional>
#include <optional>
#include <ostream>

#include "MemoryMap.h"
#include "ServedRun.h"

namespace pei::debug {
namespace {

// gdb's i386 register numbers.
constexpr int kEax = 0, kEcx = 1, kEsp = 4, kEip = 8, kEflags = 9, kCs = 10, kGs = 15;
constexpr int kSt0 = 16, kFctrl = 24;
constexpr int kFirstUndescribed = 32;  // past the x87 registers: a control register on some targets
constexpr uint32_t kZeroFlag = 0x40, kDirectionFlag = 0x400;
constexpr size_t kIntegerHex = 8 * 16;  // the 16 integer registers in a `g` reply
constexpr uint64_t kHangBudget = 5'000'000;  // a patch that does not take ends in this guard

// ProbeHang:  +0 push eax; +1 mov dword [esp], 1; +8 cmp dword [esp], 0;
//             +0xC jne +8; +0xE pop eax; +0xF ret
constexpr uint32_t kHangBranch = 0xC, kHangPop = 0xE, kHangRet = 0xF;
constexpr char kHangCode[] = "50c7042401000000833c240075fa58c3";
constexpr uint32_t kHangResult = 1;  // EAX: the loop's variable, popped
// ProbeAdd:   +0 mov eax, [esp+8]; +4 add eax, [esp+4]; +8 ret
constexpr uint32_t kAddAdd = 0x4, kAddRet = 0x8;
constexpr char kAddCode[] = "8b44240803442404c3";
constexpr char kAddToSub[] = "2b";  // the opcode of `sub eax, [esp+4]`

enum class Guest { Module, Hang, Add, AddTwice, AddLoopAdd };

class HostileClient;
using Script = std::function<void(HostileClient&)>;

struct HostileCase {
  const char* Name;
  Guest Runs;
  Script Client;
  std::vector<uint32_t> Results;  // each call's EAX, or the module's HOB payload; none after a guard
  const char* Fault = "";         // part of the guard's message; "" for none
  const char* ServerSays = "";    // part of the server's lines on stderr; "" for nothing asked
  friend void PrintTo(const HostileCase& C, std::ostream* Os) { *Os << C.Name; }
};

Scenario ScenarioFor(Guest G) {
  Scenario S;
  if (G == Guest::Hang) S.InstructionBudget = kHangBudget;
  return S;
}

std::vector<ProbeCall> CallsFor(Guest G) {
  const ProbeCall Add{"ProbeAdd", {2, 3}};
  switch (G) {
    case Guest::Module: return {};
    case Guest::Hang: return {{"ProbeHang", {}}};
    case Guest::Add: return {Add};
    case Guest::AddTwice: return {Add, Add};
    case Guest::AddLoopAdd: return {Add, {"ProbeLoop", {4}}, Add};
  }
  return {};
}

class HostileClient : public ServedRun, public ::testing::WithParamInterface<HostileCase> {
 public:
  HostileClient()
      : ServedRun(GetParam().Runs == Guest::Module ? kModuleImage : kProbeImage, ScenarioFor(GetParam().Runs)) {
    Calls = CallsFor(GetParam().Runs);
  }
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    ServedRun::SetUp();
  }
  void TearDown() override {
    ServedRun::TearDown();
    ServerLines();  // the capture ends with every test, whatever failed
  }
  // What the server said on stderr, once the run has ended.
  const std::string& ServerLines() {
    if (!Said) Said = ::testing::internal::GetCapturedStderr();
    return *Said;
  }

  // The address of Offset in a probe function whose code is checked first.
  uint32_t In(const char* Function, const char* Code, uint32_t Offset) {
    const uint32_t Base = Symbol(Function);
    EXPECT_EQ(Ask("m" + Hex(Base) + "," + Hex(static_cast<uint32_t>(std::string(Code).size() / 2))), Code)
        << Function << " is not the code this test knows";
    return Base + Offset;
  }
  uint32_t Hang(uint32_t Offset) { return In("ProbeHang", kHangCode, Offset); }
  uint32_t AddAt(uint32_t Offset) { return In("ProbeAdd", kAddCode, Offset); }
  // A breakpoint at Address, continued to, and removed again.
  void RunTo(uint32_t Address) {
    EXPECT_EQ(Ask("Z0," + Hex(Address) + ",1"), "OK");
    const std::string Stop = Ask("c");
    EXPECT_NE(Stop.find("swbreak:"), std::string::npos) << Stop;
    EXPECT_EQ(Register(kEip), Address);
    EXPECT_EQ(Ask("z0," + Hex(Address) + ",1"), "OK");
  }
  std::string SetRegister(int Number, uint32_t Value) {
    return Ask("P" + Hex(Number) + "=" + rsp::RegisterHex(Value));
  }
  // The guard stops the guest (SIGSEGV), then the run ends with it.
  void ContinueIntoTheGuard() {
    EXPECT_EQ(Ask("c").substr(0, 3), "T0b");
    EXPECT_EQ(Ask("c").substr(0, 3), "X0b");
  }
  void Kill() { SendBytes(rsp::Frame("k")); }

 private:
  std::optional<std::string> Said;
};

TEST_P(HostileClient, IsAnsweredAndTheRunEndsRight) {
  GetParam().Client(*this);
  Socket.Reset();
  WaitForTheEnd();
  const std::string& Said = ServerLines();
  if (*GetParam().Fault == '\0') {
    EXPECT_EQ(Fault, "");
    EXPECT_EQ(Results, GetParam().Results);
  } else {
    EXPECT_NE(Fault.find(GetParam().Fault), std::string::npos) << Fault;
  }
  EXPECT_NE(Said.find(GetParam().ServerSays), std::string::npos) << Said;
}

// --- Registers the model keeps --------------------------------------------------------

HostileCase SegmentChanged(const char* Name, int Number, uint32_t Selector) {
  return {Name, Guest::Module, [=](HostileClient& C) {
            const uint32_t Before = C.Register(Number);
            EXPECT_EQ(C.SetRegister(Number, Selector), "E13");
            EXPECT_EQ(C.Register(Number), Before);
            C.ContinueToExit();
          },
          {kModuleMask}};
}

HostileCase SystemFlagChanged(const char* Name, uint32_t Bit) {
  return {Name, Guest::Module, [=](HostileClient& C) {
            const uint32_t Before = C.Register(kEflags);
            EXPECT_EQ(C.SetRegister(kEflags, Before ^ Bit), "E13");
            EXPECT_EQ(C.Register(kEflags), Before);
            C.ContinueToExit();
          },
          {kModuleMask}};
}

// g with the hex of one register replaced.
std::string WithRegister(std::string All, size_t HexOffset, const std::string& Hex) {
  return All.replace(HexOffset, Hex.size(), Hex);
}

const HostileCase kRegisterCases[] = {
    SegmentChanged("CsTo8", kCs, 0x08),
    SegmentChanged("SsTo10", 11, 0x10),
    SegmentChanged("DsTo10", 12, 0x10),
    SegmentChanged("EsTo10", 13, 0x10),
    SegmentChanged("FsTo10", 14, 0x10),
    SegmentChanged("GsTo10", kGs, 0x10),
    // The selector a segment already holds: taken, and nothing is reloaded
    // (a reload of selector 0 made the stack 16-bit).
    {"SegmentsSetToWhatTheyHold", Guest::Module, [](HostileClient& C) {
       for (int R = kCs; R <= kGs; ++R) EXPECT_EQ(C.SetRegister(R, C.Register(R)), "OK") << R;
       C.ContinueToExit();
     },
     {kModuleMask}},
    SystemFlagChanged("EflagsTrap", 0x100),
    SystemFlagChanged("EflagsInterrupt", 0x200),
    SystemFlagChanged("EflagsIopl", 0x3000),
    SystemFlagChanged("EflagsVirtual8086", 0x20000),
    SystemFlagChanged("EflagsAlignmentCheck", 0x40000),
    SystemFlagChanged("EflagsReservedBit1", 0x2),
    // DF is the module's to change: set, it reaches the platform's guard.
    {"EflagsDirectionTakesEffect", Guest::Module, [](HostileClient& C) {
       EXPECT_EQ(C.SetRegister(kEflags, C.Register(kEflags) | kDirectionFlag), "OK");
       EXPECT_EQ(C.Register(kEflags) & kDirectionFlag, kDirectionFlag);
       C.ContinueIntoTheGuard();
     },
     {}, "direction flag set"},
    {"GOfWhatGGave", Guest::Module, [](HostileClient& C) {
       const std::string All = C.Ask("g");
       EXPECT_EQ(C.Ask("G" + All), "OK");
       EXPECT_EQ(C.Ask("g"), All);
       C.ContinueToExit();
     },
     {kModuleMask}},
    {"GOfTheIntegerRegistersOnly", Guest::Module, [](HostileClient& C) {
       const std::string All = C.Ask("g");
       EXPECT_EQ(C.Ask("G" + All.substr(0, kIntegerHex)), "OK");
       C.ContinueToExit();
     },
     {kModuleMask}},
    // EAX and CS changed in one G: refused whole, EAX included.
    {"GWithASegmentChangeTakesNothing", Guest::Module, [](HostileClient& C) {
       const std::string All = C.Ask("g");
       const std::string Changed = WithRegister(WithRegister(All, 8 * kEax, "11111111"), 8 * kCs, "08000000");
       EXPECT_EQ(C.Ask("G" + Changed), "E13");
       EXPECT_EQ(C.Ask("g"), All);
       C.ContinueToExit();
     },
     {kModuleMask}},
    {"GWithAnX87ChangeTakesNothing", Guest::Module, [](HostileClient& C) {
       const std::string All = C.Ask("g");
       EXPECT_EQ(C.Ask("G" + WithRegister(WithRegister(All, 8 * kEax, "11111111"), kIntegerHex, "01")), "E13");
       EXPECT_EQ(C.Ask("g"), All);
       C.ContinueToExit();
     },
     {kModuleMask}},
    {"GOfAnotherLength", Guest::Module, [](HostileClient& C) {
       const std::string All = C.Ask("g");
       EXPECT_EQ(C.Ask("G" + All + "00"), "E01");
       EXPECT_EQ(C.Ask("G" + All.substr(0, kIntegerHex + 8)), "E01");
       C.ContinueToExit();
     },
     {kModuleMask}},
    {"X87ControlWordChanged", Guest::Module, [](HostileClient& C) {
       const std::string Before = C.Ask("p" + Hex(kFctrl));
       EXPECT_EQ(C.Ask("P" + Hex(kFctrl) + "=7f020000"), "E13");
       EXPECT_EQ(C.Ask("P" + Hex(kFctrl) + "=" + Before), "OK");
       EXPECT_EQ(C.Ask("p" + Hex(kFctrl)), Before);
       C.ContinueToExit();
     },
     {kModuleMask}},
    {"X87StackRegisterChanged", Guest::Module, [](HostileClient& C) {
       EXPECT_EQ(C.Ask("P" + Hex(kSt0) + "=" + std::string(18, '0') + "01"), "E13");
       EXPECT_EQ(C.Ask("P" + Hex(kSt0) + "=" + std::string(20, '0')), "OK");
       EXPECT_EQ(C.Ask("P" + Hex(kSt0) + "=00"), "E01");
       C.ContinueToExit();
     },
     {kModuleMask}},
    {"ControlRegisterPastTheDescription", Guest::Module, [](HostileClient& C) {
       EXPECT_EQ(C.Ask("p" + Hex(kFirstUndescribed)), "E01");
       EXPECT_EQ(C.Ask("P" + Hex(kFirstUndescribed) + "=00000000"), "E01");
       EXPECT_EQ(C.Ask("Pffffffff=00000000"), "E01");
       C.ContinueToExit();
     },
     {kModuleMask}},
};

INSTANTIATE_TEST_SUITE_P(Registers, HostileClient, ::testing::ValuesIn(kRegisterCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// --- Changes that take effect -----------------------------------------------------------

const HostileCase kChangeCases[] = {
    {"EipMovedPastTheLoop", Guest::Hang, [](HostileClient& C) {
       C.RunTo(C.Hang(kHangBranch));
       EXPECT_EQ(C.SetRegister(kEip, C.Hang(kHangPop)), "OK");
       C.ContinueToExit();
     },
     {kHangResult}},
    // A step from a new EIP runs the instruction there.
    {"EipMovedThenStepped", Guest::Hang, [](HostileClient& C) {
       C.RunTo(C.Hang(kHangBranch));
       EXPECT_EQ(C.SetRegister(kEip, C.Hang(kHangPop)), "OK");
       EXPECT_EQ(C.Ask("s").substr(0, 3), "T05");
       EXPECT_EQ(C.Register(kEip), C.Hang(kHangRet));
       C.ContinueToExit();
     },
     {kHangResult}},
    // A continue onto a breakpoint at the new EIP stops there at once, as a
    // jump onto one does.
    {"EipMovedOntoABreakpoint", Guest::Hang, [](HostileClient& C) {
       C.RunTo(C.Hang(kHangBranch));
       EXPECT_EQ(C.Ask("Z0," + Hex(C.Hang(kHangPop)) + ",1"), "OK");
       EXPECT_EQ(C.Ask("c" + Hex(C.Hang(kHangPop))).substr(0, 3), "T05");
       EXPECT_EQ(C.Register(kEip), C.Hang(kHangPop));
       EXPECT_EQ(C.Ask("z0," + Hex(C.Hang(kHangPop)) + ",1"), "OK");
       C.ContinueToExit();
     },
     {kHangResult}},
    {"ZeroFlagSetAtTheBranch", Guest::Hang, [](HostileClient& C) {
       C.RunTo(C.Hang(kHangBranch));
       EXPECT_EQ(C.SetRegister(kEflags, C.Register(kEflags) | kZeroFlag), "OK");
       C.ContinueToExit();
     },
     {kHangResult}},
    // A register written at a stop, then a step: one instruction runs, the
    // one stopped at (not counted twice, not skipped).
    {"RegisterWrittenThenStepped", Guest::Add, [](HostileClient& C) {
       EXPECT_EQ(C.Register(kEip), C.AddAt(0));
       EXPECT_EQ(C.SetRegister(kEcx, 5), "OK");
       EXPECT_EQ(C.Ask("s").substr(0, 3), "T05");
       EXPECT_EQ(C.Register(kEip), C.AddAt(kAddAdd));
       EXPECT_EQ(C.Register(kEcx), 5u);
       C.ContinueToExit();
     },
     {5}},
    {"EaxAtTheLastInstruction", Guest::Add, [](HostileClient& C) {
       C.RunTo(C.AddAt(kAddRet));
       EXPECT_EQ(C.SetRegister(kEax, 0x1234), "OK");
       C.ContinueToExit();
     },
     {0x1234}},
    // At the return point of the host's call: the call returns what was written.
    {"EaxAtTheReturnPoint", Guest::Add, [](HostileClient& C) {
       C.RunTo(C.AddAt(kAddRet));
       EXPECT_EQ(C.Ask("s").substr(0, 3), "T05");
       EXPECT_NE(C.Register(kEip), C.AddAt(kAddRet));
       EXPECT_EQ(C.SetRegister(kEax, 0x4321), "OK");
       C.ContinueToExit();
     },
     {0x4321}},
    {"EspOutsideTheStack", Guest::Module, [](HostileClient& C) {
       EXPECT_EQ(C.SetRegister(kEsp, 0x1000), "OK");
       C.ContinueIntoTheGuard();
     },
     {}, "stack overflow"},
    {"EipOutsideTheImages", Guest::Module, [](HostileClient& C) {
       EXPECT_EQ(C.SetRegister(kEip, memmap::kScratchBase), "OK");
       C.ContinueIntoTheGuard();
     },
     {}, "execution outside the images"},
    // Code patched where the guest stands, in the block running now: the
    // patched instruction, run once, runs as patched.
    {"PatchAtEip", Guest::Add, [](HostileClient& C) {
       const uint32_t Add = C.AddAt(kAddAdd);
       C.RunTo(Add);
       EXPECT_EQ(C.Ask("M" + Hex(Add) + ",1:" + kAddToSub), "OK");
       EXPECT_EQ(C.Ask("m" + Hex(Add) + ",1"), kAddToSub);
       C.ContinueToExit();
     },
     {1}},
    {"PatchAtTheNextInstruction", Guest::Add, [](HostileClient& C) {
       EXPECT_EQ(C.Register(kEip), C.AddAt(0));
       EXPECT_EQ(C.Ask("X" + Hex(C.AddAt(kAddAdd)) + ",1:\x2b"), "OK");
       C.ContinueToExit();
     },
     {1}},
    // A loop's branch patched away while the loop runs.
    {"PatchOfTheLoopBranch", Guest::Hang, [](HostileClient& C) {
       const uint32_t Branch = C.Hang(kHangBranch);
       C.RunTo(Branch);
       EXPECT_EQ(C.Ask("M" + Hex(Branch) + ",2:9090"), "OK");
       C.ContinueToExit();
     },
     {kHangResult}},
    // Behind EIP in the block that runs now: the next call of it runs the patch.
    {"PatchBehindEip", Guest::AddTwice, [](HostileClient& C) {
       const uint32_t Add = C.AddAt(kAddAdd);
       C.RunTo(C.AddAt(kAddRet));
       EXPECT_EQ(C.Ask("M" + Hex(Add) + ",1:" + kAddToSub), "OK");
       C.ContinueToExit();
     },
     {5, 1}},
    // In code translated by an earlier call, while another function runs.
    {"PatchOfCodeTranslatedBefore", Guest::AddLoopAdd, [](HostileClient& C) {
       const uint32_t Add = C.AddAt(kAddAdd);
       C.RunTo(C.Symbol("ProbeLoop"));
       EXPECT_EQ(C.Ask("M" + Hex(Add) + ",1:" + kAddToSub), "OK");
       C.ContinueToExit();
     },
     {5, 6, 1}},
    // All of it mapped or none of it written.
    {"WriteAcrossTheStackTopTakesNothing", Guest::Module, [](HostileClient& C) {
       const std::string Below = Hex(memmap::kStackTop - 2);
       const std::string Before = C.Ask("m" + Below + ",2");
       EXPECT_EQ(C.Ask("M" + Below + ",4:01020304"), "E14");
       EXPECT_EQ(C.Ask("m" + Below + ",2"), Before);
       C.ContinueToExit();
     },
     {kModuleMask}},
};

INSTANTIATE_TEST_SUITE_P(Changes, HostileClient, ::testing::ValuesIn(kChangeCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// --- Floods and clients that go away ----------------------------------------------------

constexpr size_t kFloodBytes = 1 << 20;

// Packets in a stream of Bytes bytes.
std::string PacketFlood(size_t Bytes) {
  std::string Out;
  while (Out.size() < Bytes) Out += rsp::Frame("p8");
  return Out;
}

const HostileCase kWireCases[] = {
    // Noise and acknowledgements while the guest runs are dropped: the
    // interrupt behind them still stops it.
    {"NoiseDuringContinue", Guest::Hang, [](HostileClient& C) {
       C.Resume("c");
       C.SendBytes(std::string(kFloodBytes, 'x') + std::string(kFloodBytes / 8, '+') +
                   std::string(kFloodBytes / 8, '-') + rsp::kInterrupt);
       EXPECT_EQ(C.Reply("interrupt").substr(0, 3), "T02");
       EXPECT_GE(C.Register(kEip), C.Hang(0));
       C.Kill();
     },
     {}, "the debugger killed the run"},
    // A few packets sent while the guest runs are answered at the next stop.
    {"PacketsDuringContinueAnsweredAtTheStop", Guest::Hang, [](HostileClient& C) {
       C.Resume("c");
       C.SendBytes(rsp::Frame("p" + Hex(kEip)) + rsp::kInterrupt);
       EXPECT_EQ(C.Reply("interrupt").substr(0, 3), "T02");
       EXPECT_EQ(C.Receive().What, rsp::Event::Ack);
       const uint32_t Eip = rsp::ParseRegisterHex(C.Reply("p8")).value_or(0);
       EXPECT_GE(Eip, C.Hang(0));
       EXPECT_LE(Eip, C.Hang(kHangRet));
       C.Kill();
     },
     {}, "the debugger killed the run"},
    // More than the server holds: it closes the connection, the run goes on
    // (to the budget's guard, the guest hangs).
    {"PacketFloodDuringContinue", Guest::Hang, [](HostileClient& C) {
       C.Resume("c");
       C.SendWhatGoes(PacketFlood(kFloodBytes));
       EXPECT_TRUE(C.ClosedByServer());
     },
     {}, "instruction budget", "KiB of packets while the guest ran; connection closed, the run goes on"},
    {"ClosedDuringContinue", Guest::Hang, [](HostileClient& C) {
       C.Resume("c");
       C.Socket.Reset();
     },
     {}, "instruction budget", "the debugger went away; the run goes on"},
    {"ResendsWithinTheBound", Guest::Module, [](HostileClient& C) {
       const std::string First = C.Ask("g");
       for (int I = 0; I < 8; ++I) {
         C.SendBytes("-");
         const rsp::Event Again = C.Receive();
         EXPECT_EQ(Again.What, rsp::Event::Packet);
         EXPECT_EQ(Again.Data, First);
       }
       C.ContinueToExit();
     },
     {kModuleMask}},
    {"ResendFlood", Guest::Module, [](HostileClient& C) {
       EXPECT_EQ(C.Ask("p8").size(), 8u);
       C.SendWhatGoes(std::string(10000, '-'));
       EXPECT_TRUE(C.ClosedByServer());
     },
     {kModuleMask}, "", "asked for one reply more than 8 times; connection closed, the run goes on"},
    // Damaged packets are each refused; stderr names only the first few.
    {"DamagedPacketFlood", Guest::Module, [](HostileClient& C) {
       std::string Flood;
       for (int I = 0; I < 1000; ++I) Flood += "$g#00";
       C.SendBytes(Flood);
       for (int I = 0; I < 1000; ++I) ASSERT_EQ(C.Receive().What, rsp::Event::Nack) << I;
       EXPECT_EQ(C.Ask("p8").size(), 8u);
       C.ContinueToExit();
     },
     {kModuleMask}, "", "gdb: more packets refused; not named\n"},
    {"ClosedAtTheFirstStop", Guest::Module, [](HostileClient& C) { C.Socket.Reset(); },
     {kModuleMask}, "", "the debugger went away; the run goes on"},
    {"ClosedInsideAPacket", Guest::Module, [](HostileClient& C) {
       C.SendBytes("$m0,4");
       C.Socket.Reset();
     },
     {kModuleMask}, "", "the debugger went away; the run goes on"},
};

INSTANTIATE_TEST_SUITE_P(Wire, HostileClient, ::testing::ValuesIn(kWireCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace pei::debug
