// gdb's `monitor` (qRcmd) on the wire: the command hex-encoded, the answer as
// console output (O packets) then OK; and `monitor reset`, which starts the
// dispatch again from its first instruction with the breakpoints and
// watchpoints the server holds.
#include "ServedRun.h"

namespace pei::debug {
namespace {

// The run as the tool makes it: a reset ends the dispatch, the platform goes
// back to its start and the dispatch begins again.
class MonitoredRun : public ServedRun {
 protected:
  void SetUp() override {
    ServedRun::SetUp();
    Server->AddMonitorCommand("long", "an answer longer than one packet", [] { return std::string(20000, 'x') + "\n"; });
  }
  void Work() override {
    for (;;) {
      try {
        P.Dispatch();
        Results.push_back(P.Read32(kHobPayload));
        return;
      } catch (const GuestFault&) {
        if (!Server->ResetRequested()) throw;
      }
      ++Resets;
      P.Reset();
      Server->Restarted();
    }
  }
  // The answer to `monitor Command` as text, and the reply that ends it.
  std::string Monitor(const std::string& Command, std::string* Ending = nullptr) {
    Console.clear();
    const std::string Reply = Ask("qRcmd," + rsp::ToHex(Command));
    if (Ending) *Ending = Reply;
    const auto Text = rsp::FromHex(Console);
    return Text ? std::string(Text->begin(), Text->end()) : "(not hex: " + Console + ")";
  }
  int Resets = 0;
};

TEST_F(MonitoredRun, HelpListsTheCommandsAndAnUnknownOneIsOneLine) {
  std::string Ending;
  const std::string Help = Monitor("help", &Ending);
  EXPECT_EQ(Ending, "OK");
  for (const char* Line : {"\n  help ", "\n  reset ", "\n  long "}) EXPECT_NE(Help.find(Line), std::string::npos) << Help;
  EXPECT_EQ(Monitor("  frobnicate \n", &Ending),
            "monitor: unknown command \"frobnicate\"; `monitor help` lists the commands\n");
  EXPECT_EQ(Ending, "OK");
  ContinueToExit();
}

TEST_F(MonitoredRun, AnAnswerLongerThanAPacketArrivesWhole) {
  EXPECT_EQ(Monitor("long"), std::string(20000, 'x') + "\n");
  ContinueToExit();
}

TEST_F(MonitoredRun, ACommandThatIsNotHexIsRefused) {
  EXPECT_EQ(Ask("qRcmd,68656c70z"), "E01");
  EXPECT_EQ(Ask("qRcmd," + rsp::ToHex(std::string(300, 'a'))), "E01");
  ContinueToExit();
}

// The breakpoint the client set before the reset stops the new run without
// being set again, and the reset's reply comes with the guest at the entry
// point.
TEST_F(MonitoredRun, ResetStartsAgainWithTheBreakpointsKept) {
  const uint32_t Notify = Symbol("OnReadOnlyVariableReady");
  EXPECT_EQ(Ask("Z0," + Hex(Notify) + ",1"), "OK");
  EXPECT_EQ(Ask("c").substr(0, 3), "T05");
  std::string Ending;
  EXPECT_NE(Monitor("reset", &Ending).find("stopped at its first instruction, ErrorLevelPeiEntry"), std::string::npos);
  EXPECT_EQ(Ending, "OK");
  EXPECT_EQ(Register(8), Symbol("ErrorLevelPeiEntry"));
  const std::string Stop = Ask("c");
  EXPECT_NE(Stop.find("swbreak:"), std::string::npos) << Stop;
  EXPECT_EQ(Register(8), Notify);
  ContinueToExit();
  WaitForTheEnd();
  EXPECT_EQ(Resets, 1);
  EXPECT_EQ(Results, std::vector<uint32_t>{kModuleMask});
}

// A watchpoint too: the new run's CreateHob fills the payload afresh.
TEST_F(MonitoredRun, ResetKeepsTheWatchpoints) {
  const std::string Watch = "watch:" + Hex(kHobPayload) + ";";
  EXPECT_EQ(Ask("Z2," + Hex(kHobPayload) + ",4"), "OK");
  EXPECT_NE(Ask("c").find(Watch), std::string::npos);
  EXPECT_EQ(Ask("m" + Hex(kHobPayload) + ",4"), "a5a5a5a5");
  Monitor("reset");
  const std::string Filled = Ask("c");
  EXPECT_NE(Filled.find(Watch), std::string::npos) << Filled;
  EXPECT_EQ(Ask("m" + Hex(kHobPayload) + ",4"), "a5a5a5a5");
  EXPECT_EQ(Ask("z2," + Hex(kHobPayload) + ",4"), "OK");
  ContinueToExit();
}

}  // namespace
}  // namespace pei::debug
