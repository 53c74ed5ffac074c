// PPI installation, location and notification semantics.
#include "ProbeSupport.h"

namespace pei::test {
namespace {

// Drives the probe's install, notify and locate calls against a platform that is loaded but not
// dispatched, so the tests themselves decide when dispatch notifications run. Descriptor lists are
// built in guest memory and passed to the services. The results are read back from three places:
// the status codes the probe's notification function reports, the platform's notification log, and
// the output words in guest memory. The remaining cases pass malformed or null lists and expect a
// refusal.
class Ppis : public PlatformFixture {
 protected:
  void SetUp() override { Load(ProbeImage()); }
};

struct NotifyCase {
  const char* Name;
  friend void PrintTo(const NotifyCase& C, std::ostream* Os) { *Os << C.Name; }
  uint32_t Kind;         // flag::Callback or flag::Dispatch
  bool RegisterFirst;    // notification registered before the PPI is installed
};

class NotifyOrder : public Ppis, public ::testing::WithParamInterface<NotifyCase> {};

// A callback runs inside the service call that makes it due; a dispatch
// notification waits for the dispatcher, either way round.
TEST_P(NotifyOrder, RunsOnceAtTheRightPoint) {
  // Only the address matters: the notification reports it as its Instance, which shows that it was
  // handed the right PPI.
  const uint32_t Ppi = Emu->Alloc(4);
  const uint32_t Notification = NotifyList(*Emu, GetParam().Kind, kTestPpiA);
  const uint32_t Installation = PpiList(*Emu, kTestPpiA, Ppi);
  if (GetParam().RegisterFirst) {
    ExpectStatus(Notify(*Emu, Notification), status::Success);
    ExpectStatus(Install(*Emu, Installation), status::Success);
  } else {
    ExpectStatus(Install(*Emu, Installation), status::Success);
    ExpectStatus(Notify(*Emu, Notification), status::Success);
  }
  const bool Callback = GetParam().Kind == flag::Callback;
  // Before the dispatcher has had a turn, a callback must have reported once and a dispatch
  // notification not at all.
  EXPECT_EQ(NotifyReports(*Emu, GetParam().Kind).size(), Callback ? 1u : 0u);
  // Returns the notifications it ran. For a callback the result must be empty, since it has
  // already run and must not run again.
  const auto Ran = Emu->RunDispatchNotifications();
  EXPECT_EQ(Ran.size(), Callback ? 0u : 1u);
  // From here both kinds look alike: exactly one report, carrying the PPI's address.
  EXPECT_EQ(NotifyReports(*Emu, GetParam().Kind), std::vector<uint32_t>{Ppi});
  ASSERT_EQ(Emu->NotificationLog().size(), 1u);
  EXPECT_EQ(Emu->NotificationLog()[0].Callback, Callback);
  EXPECT_EQ(Emu->NotificationLog()[0].Descriptor, Notification);
  // The first round used up the pending notification, so a second round finds nothing to do.
  EXPECT_TRUE(Emu->RunDispatchNotifications().empty());
}

INSTANTIATE_TEST_SUITE_P(Platform, NotifyOrder,
                         ::testing::Values(NotifyCase{"CallbackRegisteredFirst", flag::Callback, true},
                                           NotifyCase{"CallbackRegisteredLater", flag::Callback, false},
                                           NotifyCase{"DispatchRegisteredFirst", flag::Dispatch, true},
                                           NotifyCase{"DispatchRegisteredLater", flag::Dispatch, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(Ppis, CallbackMayInstallAPpiWhoseCallbackNests) {
  const uint32_t InnerPpi = Emu->Alloc(4);
  // Registered before anything is installed, so that it is already waiting when the callback for
  // PPI A installs PPI B.
  ExpectStatus(Notify(*Emu, NotifyList(*Emu, flag::Callback, kTestPpiB)), status::Success);
  ExpectStatus(Notify(*Emu, NotifyList(*Emu, flag::Callback, kTestPpiA, "ProbeNotifyInstall")), status::Success);
  // PPI A's "interface" is the descriptor list that installs PPI B.
  ExpectStatus(Install(*Emu, PpiList(*Emu, kTestPpiA, PpiList(*Emu, kTestPpiB, InnerPpi))), status::Success);
  // One report only: the notification for PPI A runs ProbeNotifyInstall, so the report comes from
  // the one for PPI B.
  EXPECT_EQ(NotifyReports(*Emu, flag::Callback), std::vector<uint32_t>{InnerPpi});
  EXPECT_TRUE(Emu->PpiInstalled(kTestPpiB));
  ASSERT_EQ(Emu->NotificationLog().size(), 2u);
  // The inner callback finishes first and is expected as entry 0. The outer one, entry 1, must
  // have the higher count because the nested install ran inside it.
  EXPECT_GT(Emu->NotificationLog()[1].Figures.Instructions, Emu->NotificationLog()[0].Figures.Instructions);
}

TEST_F(Ppis, LocateFindsEachInstanceAndItsDescriptor) {
  // Two descriptors under one GUID, with different interface values to tell the instances apart.
  const uint32_t First = PpiList(*Emu, kTestPpiA, 0x1111), Second = PpiList(*Emu, kTestPpiA, 0x2222);
  Install(*Emu, First);
  Install(*Emu, Second);
  const uint32_t Guid = Emu->AllocGuid(kTestPpiA), DescriptorOut = Emu->Alloc(4), PpiOut = Emu->Alloc(4);
  // Instances count from 0 in the order of installation, so Instance 1 is the second list.
  auto Locate = [&](uint32_t Instance) {
    return Emu->Call("ProbeLocate", {Emu->PeiServices(), Guid, Instance, DescriptorOut, PpiOut}).Eax;
  };
  ExpectStatus(Locate(1), status::Success);
  EXPECT_EQ(Emu->Read32(PpiOut), 0x2222u);
  EXPECT_EQ(Emu->Read32(DescriptorOut), Second);
  // Asked for after instance 1, so the output word has to change back from 0x2222 and a stale
  // value would show.
  ExpectStatus(Locate(0), status::Success);
  EXPECT_EQ(Emu->Read32(PpiOut), 0x1111u);
  // Two are installed, so index 2 is the first one past the end.
  ExpectStatus(Locate(2), status::NotFound);
}

TEST_F(Ppis, LocateWithoutDescriptorOutOnlySetsThePpi) {
  Install(*Emu, PpiList(*Emu, kTestPpiA, 0x1111));
  const uint32_t PpiOut = Emu->Alloc(4);
  // The zero before PpiOut is the descriptor output, which the caller may leave out.
  ExpectStatus(Emu->Call("ProbeLocate", {Emu->PeiServices(), Emu->AllocGuid(kTestPpiA), 0, 0, PpiOut}),
               status::Success);
  EXPECT_EQ(Emu->Read32(PpiOut), 0x1111u);
}

struct BadListCase {
  const char* Name;
  friend void PrintTo(const BadListCase& C, std::ostream* Os) { *Os << C.Name; }
  bool Notification;
  uint32_t Flags;  // without TERMINATE
};

class BadList : public Ppis, public ::testing::WithParamInterface<BadListCase> {};

TEST_P(BadList, IsAnInvalidParameterAndChangesNothing) {
  // The GUID and the third field are valid; only the flags are wrong for the service called.
  const uint32_t List = DescriptorList(*Emu, GetParam().Flags, kTestPpiA, Emu->SymbolAddress("ProbeNotifyReport"));
  ExpectStatus(GetParam().Notification ? Notify(*Emu, List) : Install(*Emu, List), status::InvalidParameter);
  // A null list must get the same answer as a list with wrong flags.
  ExpectStatus(GetParam().Notification ? Notify(*Emu, 0) : Install(*Emu, 0), status::InvalidParameter);
  EXPECT_FALSE(Emu->PpiInstalled(kTestPpiA));
}

// Each service is given a flag that belongs to the other one.
INSTANTIATE_TEST_SUITE_P(Platform, BadList,
                         ::testing::Values(BadListCase{"InstallWithoutPpiFlag", false, flag::Callback},
                                           BadListCase{"NotifyWithoutNotifyFlag", true, flag::Ppi}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace pei::test
