// The bounds of a whole run, driven by the hostile PEIMs of Tests/Peims: each
// runaway ends with the guard that names its bound, the guest address and
// the instruction, in bounded memory (the platform's own accounting, and the
// peak resident size of this test's process).
#include <sys/resource.h>

#include "ProbeSupport.h"

namespace pei::test {
namespace {

std::string HostileImage(std::string_view Name) { return BuildPath("Tests/Peims/" + std::string(Name) + ".efi"); }

// Peak resident size of this process so far, in bytes.
uint64_t PeakResidentBytes() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return uint64_t(Usage.ru_maxrss) * 1024;
}

constexpr uint64_t kPeakResidentLimit = uint64_t(400) << 20;

struct RunawayCase {
  const char* Name;
  friend void PrintTo(const RunawayCase& C, std::ostream* Os) { *Os << C.Name; }
  const char* Image;
  std::vector<std::string> Fragments;  // each must appear in the guard's message
};

class Runaway : public PlatformFixture, public ::testing::WithParamInterface<RunawayCase> {};

TEST_P(Runaway, EndsWithItsGuardInBoundedMemory) {
  const Scenario Defaults;
  try {
    Boot(HostileImage(GetParam().Image));
    FAIL() << "the run completed";
  } catch (const GuestFault& E) {
    for (const auto& F : GetParam().Fragments) EXPECT_NE(std::string(E.what()).find(F), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find(" at 0xFFF00"), std::string::npos) << "no guest address: " << E.what();
  }
  EXPECT_LE(Emu->HostMemoryTaken(), Defaults.MaxHostMemory);
  EXPECT_LE(Emu->StatusCodes().size(), Defaults.MaxStatusCodes);
  EXPECT_LE(Emu->ServiceCalls().size(), Defaults.MaxLoggedServiceCalls);
  EXPECT_LT(PeakResidentBytes(), kPeakResidentLimit);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, Runaway,
    ::testing::Values(
        RunawayCase{"NotificationRequeuesItself", "RequeueNotifyPei",
                    {"notification bound of 10000 reached", "jmp dword ptr", "in dispatch notification"}},
        RunawayCase{"NotificationFlood", "NotificationFloodPei",
                    {"notification bound of 10000 reached: 10001 notifications registered", "call dword ptr",
                     "in entry point of NotificationFloodPei"}},
        RunawayCase{"CallbackRecursion", "CallbackRecursionPei",
                    {"call nesting bound of 64 reached", "in callback notification"}},
        RunawayCase{"SmallReportFlood", "SmallReportFloodPei", {"instruction budget of 20000000 exhausted"}},
        RunawayCase{"LargeReportFlood", "LargeReportFloodPei",
                    {"memory bound of 134217728 bytes for the run reached (status codes)", "call dword ptr"}},
        RunawayCase{"LongTextFlood", "LongTextFloodPei", {"instruction budget of 20000000 exhausted"}},
        RunawayCase{"LongNameLookups", "LongNameLookupPei", {"instruction budget of 20000000 exhausted"}},
        RunawayCase{"LookupsPastTheLastPpi", "LocateFloodPei", {"instruction budget of 20000000 exhausted"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The defaults are far from anything the module's own run needs.
TEST(Bounds, TheModulesRunStaysFarBelowEveryDefault) {
  const Scenario Defaults;
  Platform P(ModuleImage());
  P.Dispatch();
  constexpr uint64_t kMargin = 1000;
  EXPECT_LT(P.HostMemoryTaken() * kMargin, Defaults.MaxHostMemory);
  EXPECT_LT(P.StatusCodes().size() * kMargin, Defaults.MaxStatusCodes);
  EXPECT_LT(P.NotificationLog().size() * kMargin, Defaults.MaxNotifications);
  EXPECT_LT(P.ServiceCalls().size() * kMargin, Defaults.MaxLoggedServiceCalls);
  EXPECT_EQ(P.DroppedStatusCodes().Count, 0u);
}

// The small-report flood, run until a budget of 100,000 instructions ends it.
std::unique_ptr<Platform> FloodedWithSmallReports(Scenario S) {
  S.InstructionBudget = 100'000;
  auto P = std::make_unique<Platform>(HostileImage("SmallReportFloodPei"), S);
  EXPECT_THROW(P->Dispatch(), GuestFault);
  return P;
}

// Past the status-code bound reports are counted, not kept, and the first of
// them is named by its call.
TEST(StatusCodeBound, KeepsTheFirstInFullAndCountsTheRest) {
  Scenario S;
  S.MaxStatusCodes = 100;
  const auto P = FloodedWithSmallReports(S);
  ASSERT_EQ(P->StatusCodes().size(), 100u);
  EXPECT_EQ(P->StatusCodes().back().Instance, 99u) << "the first ones are kept, in order";
  EXPECT_GT(P->DroppedStatusCodes().Count, 100u);
  EXPECT_NE(P->DroppedStatusCodes().FirstCallSite.find(": call dword ptr"), std::string::npos)
      << P->DroppedStatusCodes().FirstCallSite;
}

// The call log keeps the first calls; later ones are counted.
TEST(ServiceCallLogBound, KeepsTheFirstCallsAndCountsTheRest) {
  Scenario S;
  S.MaxLoggedServiceCalls = 50;
  const auto P = FloodedWithSmallReports(S);
  EXPECT_EQ(P->ServiceCalls().size(), 50u);
  EXPECT_EQ(P->ServiceCallsNotLogged() + 50, P->DroppedStatusCodes().Count + P->StatusCodes().size());
}

// With the bound raised, the 100,000 notifications of the flood are queued
// and run to the end (the queue costs the same for each).
TEST(NotificationBound, RaisedBoundLetsTheWholeFloodRun) {
  Scenario S;
  S.MaxNotifications = 200'000;
  S.MaxLoggedServiceCalls = 1;
  Platform P(HostileImage("NotificationFloodPei"), S);
  const DispatchResult Result = P.Dispatch();
  ExpectStatus(Result.EntryStatus, status::Success);
  EXPECT_EQ(Result.Notifications.size(), 100'000u);
}

// Runs count apart from registrations: one dispatch notification queued once
// for each install of its PPI.
TEST(NotificationBound, CountsEachRunQueued) {
  Scenario S;
  S.MaxNotifications = 3;
  Platform P(ProbeImage(), S);
  Notify(P, NotifyList(P, flag::Dispatch, kTestPpiA));
  for (int I = 0; I < 3; ++I) ExpectStatus(Install(P, PpiList(P, kTestPpiA, 0)), status::Success);
  try {
    Install(P, PpiList(P, kTestPpiA, 0));
    FAIL() << "a fourth run was queued";
  } catch (const GuestFault& E) {
    EXPECT_NE(std::string(E.what()).find("notification bound of 3 reached: notification runs"), std::string::npos)
        << E.what();
  }
  EXPECT_EQ(P.RunDispatchNotifications().size(), 3u);
}

// A bound below what the guest needs stops it where it reaches the bound.
TEST(MemoryBound, StopsTheRunWhereTheGuestReachesIt) {
  Scenario S;
  S.MaxHostMemory = 1 << 20;
  Platform P(HostileImage("LargeReportFloodPei"), S);
  try {
    P.Dispatch();
    FAIL() << "the run completed";
  } catch (const GuestFault& E) {
    EXPECT_NE(std::string(E.what()).find("memory bound of 1048576 bytes"), std::string::npos) << E.what();
  }
  // Records of 64 KiB were kept until the next one would not fit.
  constexpr uint64_t kRecordBytes = 0xFFFF;
  EXPECT_GE(P.StatusCodes().size(), 8u);
  EXPECT_LE(P.HostMemoryTaken(), S.MaxHostMemory);
  EXPECT_GT(P.HostMemoryTaken() + kRecordBytes, S.MaxHostMemory);
}

TEST(CallDepthBound, NestedCallsUpToTheBoundRun) {
  Scenario S;
  S.MaxCallDepth = 2;
  Platform P(ProbeImage(), S);
  const uint32_t InnerPpi = P.Alloc(4);
  Notify(P, NotifyList(P, flag::Callback, kTestPpiB));
  Notify(P, NotifyList(P, flag::Callback, kTestPpiA, "ProbeNotifyInstall"));
  // Install (1) runs A's callback (2), which installs B, whose callback would be a third.
  try {
    Install(P, PpiList(P, kTestPpiA, PpiList(P, kTestPpiB, InnerPpi)));
    FAIL() << "the third nested call ran";
  } catch (const GuestFault& E) {
    EXPECT_NE(std::string(E.what()).find("call nesting bound of 2 reached"), std::string::npos) << E.what();
  }
}

// The host's own stack limits the nesting a scenario may allow.
TEST(CallDepthBound, AboveTheHostsLimitIsAnInputError) {
  Scenario S;
  S.MaxCallDepth = kMaxCallDepthLimit + 1;
  EXPECT_THROW(Platform(ProbeImage(), S), InputError);
  S.MaxCallDepth = kMaxCallDepthLimit;
  EXPECT_NO_THROW(Platform(ProbeImage(), S));
}

}  // namespace
}  // namespace pei::test
