// The server in a run of the real module, answering a scripted client over
// a loopback socket: what gdb asks for, a malformed packet of every kind
// (each answered, the run going on), stops at a breakpoint, a step and a
// watchpoint, the exit reply and a kill.
#include <chrono>
#include <random>

#include "MemoryMap.h"
#include "ServedRun.h"

namespace pei::debug {
namespace {

constexpr uint32_t kUnmapped = 0x00000000;

TEST_F(ServedRun, DescribesAnI386TargetAndStopsAtTheFirstInstruction) {
  EXPECT_NE(Ask("qSupported:swbreak+;xmlRegisters=i386").find("qXfer:features:read+"), std::string::npos);
  const std::string Xml = Ask("qXfer:features:read:target.xml:0,3fff");
  EXPECT_EQ(Xml[0], 'l');
  EXPECT_NE(Xml.find("<architecture>i386</architecture>"), std::string::npos);
  EXPECT_NE(Xml.find("org.gnu.gdb.i386.core"), std::string::npos);
  const std::string Entry = rsp::RegisterHex(P.SymbolAddress("ErrorLevelPeiEntry"));
  EXPECT_EQ(Ask("?").substr(0, 3), "T05");
  EXPECT_EQ(Ask("p8"), Entry);
  const std::string Registers = Ask("g");
  EXPECT_EQ(Registers.size(), 2u * (16 * 4 + 8 * 10 + 8 * 4));
  EXPECT_EQ(Registers.substr(8 * 8, 8), Entry);
  EXPECT_EQ(Ask("vCont?"), "vCont;c;C;s;S");
  ContinueToExit();
}

struct MalformedCase {
  const char* Name;
  std::string Packet;
  std::string Reply;
};

class MalformedPackets : public ServedRun, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedPackets, AreAnsweredAndTheRunGoesOn) {
  EXPECT_EQ(Ask(GetParam().Packet), GetParam().Reply);
  EXPECT_EQ(Ask("?").substr(0, 3), "T05");
  ContinueToExit("vCont;c");
}

INSTANTIATE_TEST_SUITE_P(
    Packets, MalformedPackets,
    ::testing::Values(MalformedCase{"Empty", "", ""}, MalformedCase{"Unknown", "qNoSuchThing", ""},
                      MalformedCase{"ReadNotHex", "mzz,4", "E01"}, MalformedCase{"ReadNoLength", "mfff00000", "E01"},
                      MalformedCase{"ReadUnmapped", "m" + std::to_string(kUnmapped) + ",4", "E14"},
                      MalformedCase{"ReadAddressTooWide", "m1ffffffff,4", "E01"},
                      MalformedCase{"WriteOddHex", "M100000,2:010", "E01"},
                      MalformedCase{"WriteLengthDiffers", "M100000,3:0102", "E01"},
                      MalformedCase{"WriteUnmapped", "M0,1:00", "E14"},
                      MalformedCase{"BinaryEscapeAtEnd", "X100000,1:}", "E01"},
                      MalformedCase{"RegisterOutOfRange", "p99", "E01"},
                      MalformedCase{"RegisterValueShort", "P0=1234", "E01"},
                      MalformedCase{"AllRegistersShort", "G0011", "E01"},
                      MalformedCase{"BreakpointTypeUnknown", "Z9,0,1", ""},
                      MalformedCase{"BreakpointNoAddress", "Z0,", "E01"},
                      MalformedCase{"WatchpointEmpty", "Z2,100000,0", "E22"},
                      MalformedCase{"FeatureAnnexUnknown", "qXfer:features:read:other.xml:0,10", "E00"},
                      MalformedCase{"FeatureOffsetPastTheEnd", "qXfer:features:read:target.xml:ffff,10", "l"},
                      MalformedCase{"VContUnknownAction", "vCont;x", "E01"},
                      MalformedCase{"ContinueAddressNotHex", "cxyz", "E01"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Random packets of every command that does not resume the guest, with
// random arguments (memory and register writes included): each is answered,
// and the run still ends with an exit or a signal the client hears.
TEST_F(ServedRun, AnswersRandomPacketsAndStillEnds) {
  std::mt19937 Random(12);
  const std::string Commands = "?gGpPmMXZzHTqx";
  const std::string Alphabet = "0123456789abcdefABCDEF,:;=}#$*-+xyz";
  for (int I = 0; I < 2000; ++I) {
    std::string Packet(1, Commands[Random() % Commands.size()]);
    const size_t Length = Random() % 24;
    for (size_t J = 0; J < Length; ++J) Packet += Alphabet[Random() % Alphabet.size()];
    // '#' and '$' travel escaped; a random '}' may still end the data.
    std::string Escaped;
    for (char C : Packet) Escaped += (C == '#' || C == '$') ? std::string("}") + char(C ^ 0x20) : std::string(1, C);
    Ask(Escaped);
  }
  std::string End = Ask("c");
  for (int Stops = 0; End[0] == 'T' && Stops < 100; ++Stops) End = Ask("c");
  EXPECT_TRUE(End[0] == 'W' || End[0] == 'X') << End;
}

TEST_F(ServedRun, RefusesADamagedPacketAndTakesItsResend) {
  SendBytes("$g#00");
  EXPECT_EQ(Receive().What, rsp::Event::Nack);
  EXPECT_EQ(Ask("p8").size(), 8u);
  ContinueToExit();
}

TEST_F(ServedRun, WritesGuestMemoryInHexAndEscapedBinary) {
  EXPECT_EQ(Ask("M100000,2:a5b6"), "OK");
  EXPECT_EQ(Ask("X100002,2:}]}\x03"), "OK");  // 0x7D and '#'
  EXPECT_EQ(Ask("m100000,4"), "a5b67d23");
  ContinueToExit();
}

TEST_F(ServedRun, StopsAtABreakpointAndStepsOneInstruction) {
  const uint32_t Notify = P.SymbolAddress("OnReadOnlyVariableReady");
  EXPECT_EQ(Ask("Z0," + Hex(Notify) + ",1"), "OK");
  const std::string Stop = Ask("c");
  EXPECT_EQ(Stop.substr(0, 3), "T05");
  EXPECT_NE(Stop.find("swbreak:"), std::string::npos) << Stop;
  EXPECT_EQ(Ask("p8"), rsp::RegisterHex(Notify));
  EXPECT_EQ(Ask("z0," + Hex(Notify) + ",1"), "OK");
  EXPECT_EQ(Ask("vCont;s:1").substr(0, 3), "T05");
  EXPECT_EQ(Ask("p8"), rsp::RegisterHex(Notify + 1));  // past `push ebp`
  ContinueToExit();
}

// The payload is written twice: by CreateHob, code of the PEI Foundation
// that fills the new HOB (seen when the service returns), then by the
// module's copy of the mask.
TEST_F(ServedRun, StopsAfterEachWriteOfAWatchedRange) {
  const std::string Watch = "watch:" + Hex(kHobPayload) + ";";
  EXPECT_EQ(Ask("Z2," + Hex(kHobPayload) + ",4"), "OK");
  const std::string Filled = Ask("c");
  EXPECT_NE(Filled.find(Watch), std::string::npos) << Filled;
  EXPECT_EQ(Ask("m" + Hex(kHobPayload) + ",4"), "a5a5a5a5");
  const std::string Copied = Ask("c");
  EXPECT_EQ(Copied.substr(0, 3), "T05");
  EXPECT_NE(Copied.find(Watch), std::string::npos) << Copied;
  EXPECT_EQ(Ask("m" + Hex(kHobPayload) + ",4"), "4f000088");
  EXPECT_EQ(Ask("z2," + Hex(kHobPayload) + ",4"), "OK");
  ContinueToExit();
}

// The module reads the services pointer below the IDT: a read and an access
// watchpoint stop there with their own reasons.
struct ReadWatchCase {
  const char* Name;
  char Type;
  const char* Reason;
};

class ReadWatchpoints : public ServedRun, public ::testing::WithParamInterface<ReadWatchCase> {};

TEST_P(ReadWatchpoints, StopAtTheReadWithTheirReason) {
  const std::string Point = std::string(1, GetParam().Type) + "," + Hex(memmap::kServicesPointerWord) + ",4";
  EXPECT_EQ(Ask("Z" + Point), "OK");
  const std::string Stop = Ask("c");
  EXPECT_NE(Stop.find(std::string(GetParam().Reason) + ":" + Hex(memmap::kServicesPointerWord) + ";"),
            std::string::npos)
      << Stop;
  EXPECT_EQ(Ask("z" + Point), "OK");
  ContinueToExit();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadWatchpoints,
                         ::testing::Values(ReadWatchCase{"Read", '3', "rwatch"}, ReadWatchCase{"Access", '4', "awatch"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(ServedRun, DetachLetsTheRunFinish) {
  EXPECT_EQ(Ask("Z0," + Hex(P.SymbolAddress("OnReadOnlyVariableReady")) + ",1"), "OK");
  EXPECT_EQ(Ask("D"), "OK");
  WaitForTheEnd();
  EXPECT_EQ(Fault, "");
  EXPECT_FALSE(P.CreatedHobs().empty()) << "the notification ran to its end";
}

TEST_F(ServedRun, KillEndsTheRun) {
  EXPECT_EQ(Ask("?").substr(0, 3), "T05");
  SendBytes(rsp::Frame("k"));
  WaitForTheEnd();
  EXPECT_NE(Fault.find("the debugger killed the run"), std::string::npos) << Fault;
}

// A guest that never ends: the client's interrupt byte stops it. The byte
// goes once the guest is in its loop (a breakpoint there, reached and
// removed), and the budget is raised far past what the test takes, so only
// the interrupt can end the continue (the budget still ends the run in
// seconds should the client not be there to kill it).
constexpr uint64_t kInterruptBudget = 200'000'000;

Scenario RaisedBudget() {
  Scenario S;
  S.InstructionBudget = kInterruptBudget;
  return S;
}

class HangingRun : public ServedRun {
 protected:
  HangingRun() : ServedRun(kProbeImage, RaisedBudget()) { Calls = {{"ProbeHang", {}}}; }
};

// ProbeHang: +8 cmp dword [esp], 0; +0xC jne +8; +0xE pop eax (the loop is +8..+0xD).
constexpr uint32_t kHangLoop = 0x8, kHangLoopEnd = 0xE;

TEST_F(HangingRun, InterruptStopsTheGuestWithSigint) {
  const uint32_t Loop = P.SymbolAddress("ProbeHang") + kHangLoop;
  EXPECT_EQ(Ask("Z0," + Hex(Loop) + ",1"), "OK");
  EXPECT_EQ(Ask("c").substr(0, 3), "T05");
  EXPECT_EQ(Ask("p8"), rsp::RegisterHex(Loop));
  EXPECT_EQ(Ask("z0," + Hex(Loop) + ",1"), "OK");
  ASSERT_TRUE(Resume("c"));
  SendBytes(std::string(1, rsp::kInterrupt));
  EXPECT_EQ(Reply("the stop after the interrupt").substr(0, 3), "T02");
  const uint32_t Pc = rsp::ParseRegisterHex(Ask("p8")).value_or(0);
  EXPECT_GE(Pc, Loop);
  EXPECT_LT(Pc, P.SymbolAddress("ProbeHang") + kHangLoopEnd);
  SendBytes(rsp::Frame("k"));
  WaitForTheEnd();
  EXPECT_NE(Fault.find("the debugger killed the run"), std::string::npos) << Fault;
}

// A loop stopped in, stepped through with a register written at each stop,
// counts each instruction once, as the same call without a debugger does.
class SteppedLoop : public ServedRun {
 protected:
  SteppedLoop() : ServedRun(kProbeImage) { Calls = {{"ProbeLoop", {20}}}; }
};

TEST_F(SteppedLoop, CountsEachInstructionOnceThroughRegisterWrites) {
  constexpr int kEdx = 2;  // ProbeLoop does not use it
  for (uint32_t Step = 0; Step < 10; ++Step) {
    EXPECT_EQ(Ask("P" + Hex(kEdx) + "=" + rsp::RegisterHex(Step)), "OK");
    EXPECT_EQ(Ask("s").substr(0, 3), "T05");
  }
  ContinueToExit();
  WaitForTheEnd();
  Platform Alone(kProbeImage);
  const CallResult Undebugged = Alone.Call("ProbeLoop", {20});
  EXPECT_EQ(Results, std::vector<uint32_t>{Undebugged.Eax});
  EXPECT_EQ(Counts, std::vector<uint64_t>{Undebugged.Figures.Instructions});
}

TEST(GdbServerPort, TakenIsOneClearError) {
  const UniqueFd Taken = ListenOnLoopback(0);
  const uint16_t Port = LocalPort(Taken);
  Platform P(kModuleImage);
  try {
    GdbServer Server(P, Port);
    FAIL() << "listened on a port in use";
  } catch (const InputError& E) {
    EXPECT_NE(std::string(E.what()).find("cannot listen on 127.0.0.1:" + std::to_string(Port)), std::string::npos)
        << E.what();
  }
}

}  // namespace
}  // namespace pei::debug
