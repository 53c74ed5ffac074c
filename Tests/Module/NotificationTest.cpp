// The module end to end: the entry point, the notification on the read-only
// variable PPI, the record's mapping to the mask and the error-level HOB.
#include "Emulator/MemoryMap.h"
#include "ModuleFixture.h"

namespace pei::test {
namespace {

// Builds a 23-byte variable record that is zero except for the listed (offset, value) pairs, so a
// test names just the bytes it is about. {{4, 1}, {9, 1}} turns on custom mode and the fifth
// switch. Offsets are not checked and must stay below 23; if one is listed twice, the later value
// wins.
std::vector<uint8_t> Record23(std::initializer_list<std::pair<size_t, uint8_t>> Bytes) {
  // The parentheses matter: braces would make a two-element vector holding 23 and 0.
  std::vector<uint8_t> R(23, 0);
  for (auto [At, Value] : Bytes) R[At] = Value;
  return R;
}

// A custom-mode record: byte 4 selects the mode and bytes 5 to 21 hold the 17 switches, all set to
// Value. Bytes 0 to 3 and 22 stay zero, so the resulting mask comes from the switches alone.
std::vector<uint8_t> AllSwitches(uint8_t Value) {
  std::vector<uint8_t> R(23, 0);
  R[4] = 1;
  for (size_t At = 5; At <= 21; At++) R[At] = Value;
  return R;
}

using Notification = ModuleTest;

TEST_F(Notification, DefaultVariablePublishesTheHobAndTheMessageByteForByte) {
  DispatchResult Result = Boot();
  EXPECT_EQ(Result.EntryStatus, 0u);
  ASSERT_EQ(Result.Notifications.size(), 1u);
  EXPECT_FALSE(Result.Notifications[0].Callback) << "a dispatch-level notification";
  EXPECT_EQ(Result.Notifications[0].Status, 0u);

  auto Hobs = ErrorLevelHobs(*Emu);
  ASSERT_EQ(Hobs.size(), 1u);
  // 0x20 is the 8-byte HOB header, the 16-byte GUID and the 8-byte payload. The payload is the
  // mask in little-endian order followed by four zero bytes.
  EXPECT_EQ(Hobs[0].Length, 0x20);
  EXPECT_EQ(std::vector<uint8_t>(Hobs[0].Payload().begin(), Hobs[0].Payload().end()),
            (std::vector<uint8_t>{0x4F, 0x00, 0x00, 0x88, 0x00, 0x00, 0x00, 0x00}));

  // A single status code also rules out assertion reports, because those arrive through the same
  // log.
  ASSERT_EQ(Emu->StatusCodes().size(), 1u);
  const StatusCodeRecord& R = Emu->StatusCodes()[0];
  EXPECT_EQ(R.Type, kDebugCodeType);
  EXPECT_EQ(R.Value, kDebugCodeValue);
  EXPECT_EQ(R.Instance, 0u);
  EXPECT_EQ(R.CallerId, ModuleFileGuid());
  // Header: HeaderSize 20, Size 126, the debug data type GUID; then the
  // record: level, the mask as the one argument, the format and its NUL, and
  // cleared bytes everywhere else.
  std::vector<uint8_t> Expected = {0x14, 0x00, 0x7E, 0x00};
  Expected.insert(Expected.end(), guids::StatusCodeDataTypeDebug.Bytes.begin(),
                  guids::StatusCodeDataTypeDebug.Bytes.end());
  // The level and the mask fill the first 8 bytes. Growing to 100 completes the 4-byte level and
  // the 96-byte argument area, leaving the unused arguments zero.
  auto Record = Bytes32({0x80000042, 0x8800004F});
  Record.resize(100, 0);
  std::string Format = "HobErrorLevel : 0x%X\n";
  Record.insert(Record.end(), Format.begin(), Format.end());
  // The format has 21 characters, so the record is 121 bytes long here. Growing to 126 adds the
  // NUL and four cleared bytes, which matches the size of 0x7E in the header.
  Record.resize(126, 0);
  Expected.insert(Expected.end(), Record.begin(), Record.end());
  EXPECT_EQ(R.Data, Expected);
}

// The services the module calls, in order, with every argument as passed.
TEST_F(Notification, CallsEachServiceWithTheArgumentsItsRulesGive) {
  Boot();
  const auto& Calls = Emu->ServiceCalls();
  std::vector<std::string> Order;
  for (const auto& C : Calls) Order.push_back(C.Service);
  // This has to be an ASSERT, since the checks below index Calls by position. GetHobList comes
  // after CreateHob because the HOB is published first, and the list is then searched for the
  // switch HOB before the message goes out.
  ASSERT_EQ(Order, (std::vector<std::string>{"NotifyPpi", "LocatePpi", "GetVariable", "CreateHob", "GetHobList",
                                             "ReportStatusCode"}));
  const uint32_t Services = Emu->PeiServices();
  ASSERT_FALSE(Emu->NotificationLog().empty());
  EXPECT_EQ(Calls[0].Arguments, (std::vector<uint32_t>{Services, Emu->NotificationLog()[0].Descriptor}));

  const auto& Locate = Calls[1].Arguments;
  ASSERT_EQ(Locate.size(), 5u);
  EXPECT_EQ(Locate[0], Services);
  // GUIDs and the variable name are passed by address, so the test reads guest memory behind the
  // pointer and compares the contents.
  EXPECT_EQ(Emu->Read(Locate[1], 16), std::vector<uint8_t>(guids::ReadOnlyVariable2Ppi.Bytes.begin(),
                                                           guids::ReadOnlyVariable2Ppi.Bytes.end()));
  EXPECT_EQ(Locate[2], 0u) << "instance 0";
  EXPECT_EQ(Locate[3], 0u) << "no descriptor wanted";

  const auto& Get = Calls[2].Arguments;
  ASSERT_EQ(Get.size(), 6u);
  EXPECT_EQ(Get[0], memmap::kVariablePpi) << "This";
  std::vector<uint8_t> Name;
  for (char C : std::string("DebugMessageConfig")) Name.insert(Name.end(), {uint8_t(C), 0});
  Name.insert(Name.end(), {0, 0});
  // 18 characters of two bytes each plus a two-byte NUL make 38 bytes.
  EXPECT_EQ(Emu->Read(Get[1], 38), Name) << "the UCS-2 name with its NUL";
  EXPECT_EQ(Emu->Read(Get[2], 16),
            std::vector<uint8_t>(guids::DebugMessageConfig.Bytes.begin(), guids::DebugMessageConfig.Bytes.end()));
  EXPECT_EQ(Get[3], 0u) << "no Attributes pointer";
  EXPECT_EQ(Calls[2].SizeIn, 23u) << "*DataSize as passed: the record's size";
  // The stack grows down from kStackTop, so its range is the StackSize bytes below that address.
  // The default Scenario supplies the size because Boot() above ran with the default one.
  EXPECT_GE(Get[5], memmap::kStackTop - Scenario{}.StackSize) << "the record lies on the module's stack";
  EXPECT_LT(Get[5], memmap::kStackTop);

  const auto& Create = Calls[3].Arguments;
  // The fourth argument is compared with itself: its address is left open, while the comparison
  // still demands exactly four arguments.
  EXPECT_EQ(Create, (std::vector<uint32_t>{Services, hobtype::GuidExtension, 0x20, Create.at(3)}));
  const auto& Report = Calls[5].Arguments;
  ASSERT_EQ(Report.size(), 6u);
  EXPECT_EQ(Report[1], kDebugCodeType);
  EXPECT_EQ(Report[2], kDebugCodeValue);
  EXPECT_EQ(Report[3], 0u) << "instance 0";
  // GetVariable is a member of the PPI and takes the PPI itself first; the other calls take the
  // services pointer.
  for (const auto& C : Calls) EXPECT_EQ(C.Arguments.at(0), C.Service == "GetVariable" ? memmap::kVariablePpi : Services);
}

// Record is stored as given and may be shorter than 23 bytes. Mask is the value expected both in
// the HOB and in the message.
struct MappingCase {
  const char* Name;
  std::vector<uint8_t> Record;
  uint32_t Mask;
};

class Mapping : public ModuleTest, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(Mapping, PublishesTheMaskInTheHobAndTheMessage) {
  Scenario S;
  S.Variables = VariableStore::WithDebugMessageConfig(GetParam().Record);
  DispatchResult Result = Boot(S);
  ASSERT_EQ(Result.Notifications.size(), 1u);
  EXPECT_EQ(Result.Notifications[0].Status, 0u);
  auto Hobs = ErrorLevelHobs(*Emu);
  ASSERT_EQ(Hobs.size(), 1u);
  EXPECT_EQ(PublishedMask(Hobs[0]), GetParam().Mask);
  auto Payload = Hobs[0].Payload();
  // The mask fills the first half of the payload; the second half must be zero whatever the record
  // says.
  EXPECT_EQ(std::vector<uint8_t>(Payload.begin() + 4, Payload.begin() + 8), std::vector<uint8_t>(4, 0));
  auto Sent = Messages(*Emu);
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Get32(Sent[0].Arguments, 0), GetParam().Mask);
}

// Byte 0 picks a preset unless byte 4 is nonzero; then bytes 5 to 21 alone decide, one mask bit
// per switch. The Nth switch lies at offset 4 + N: the fifth at 9 gives 0x40, the sixteenth at 20
// gives 0x00400000. All 17 together give 0x807B55CF, which has 17 bits set. Preset 4 combined with
// custom mode and no switches gives 0, so the preset is not mixed in.
INSTANTIATE_TEST_SUITE_P(
    Records, Mapping,
    ::testing::Values(
        MappingCase{"AllZeroIsPreset0", Record23({}), 0x8800004F},
        MappingCase{"Preset1", Record23({{0, 1}}), 0x00000040},
        MappingCase{"Preset2", Record23({{0, 2}}), 0x80000000},
        MappingCase{"Preset3", Record23({{0, 3}}), 0x00000002},
        MappingCase{"Preset4", Record23({{0, 4}}), 0xFFFFFFCF},
        MappingCase{"Preset5GivesZero", Record23({{0, 5}}), 0},
        MappingCase{"Preset255GivesZero", Record23({{0, 255}}), 0},
        MappingCase{"MaskZeroStillYieldsAHobAndAMessage", Record23({{0, 7}}), 0},
        MappingCase{"SwitchesIgnoredOutsideCustomMode", [] { auto R = AllSwitches(1); R[4] = 0; return R; }(),
                    0x8800004F},
        MappingCase{"CustomModeWithoutSwitchesIsZero", Record23({{0, 4}, {4, 1}}), 0},
        MappingCase{"CustomMode0xFFCountsLike1", Record23({{4, 0xFF}, {5, 1}}), 0x00000001},
        MappingCase{"AllSwitchesOn", AllSwitches(1), 0x807B55CF},
        MappingCase{"SwitchByte0x02CountsLike1", Record23({{4, 1}, {10, 0x02}}), 0x00000080},
        MappingCase{"SwitchByte0xFFCountsLike1", Record23({{4, 1}, {21, 0xFF}}), 0x80000000},
        MappingCase{"FirstSwitchIsInit", Record23({{4, 1}, {5, 1}}), 0x00000001},
        MappingCase{"FifthSwitchIsInfo", Record23({{4, 1}, {9, 1}}), 0x00000040},
        MappingCase{"SixteenthSwitchIsVerbose", Record23({{4, 1}, {20, 1}}), 0x00400000},
        MappingCase{"UninterpretedBytesNeverCount", Record23({{1, 0xFF}, {2, 0xFF}, {3, 0xFF}, {22, 0xFF}}),
                    0x8800004F},
        MappingCase{"UninterpretedBytesInCustomMode", Record23({{1, 9}, {4, 1}, {6, 1}, {22, 9}}), 0x00000002},
        // A shorter stored record reads as zeros beyond its end.
        MappingCase{"ShortRecordPreset1", {1}, 0x00000040},
        MappingCase{"ShortRecordCustomFirstSwitch", {0, 0, 0, 0, 1, 1}, 0x00000001},
        MappingCase{"EmptyRecordIsPreset0", {}, 0x8800004F}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Setup alters the scenario before the boot. Status is what the notification returns, not the
// entry point.
struct EarlyExitCase {
  const char* Name;
  std::function<void(Scenario&)> Setup;
  uint32_t Status;
};

class EarlyExit : public ModuleTest, public ::testing::WithParamInterface<EarlyExitCase> {};

TEST_P(EarlyExit, ReturnsTheStatusWithNoHobAndNoReport) {
  Scenario S;
  GetParam().Setup(S);
  DispatchResult Result = Boot(S);
  ASSERT_EQ(Result.Notifications.size(), 1u);
  EXPECT_EQ(Result.Notifications[0].Status, GetParam().Status);
  EXPECT_TRUE(ErrorLevelHobs(*Emu).empty());
  // An empty log means neither a message nor an assertion was sent: these exits are silent.
  EXPECT_TRUE(Emu->StatusCodes().empty());
}

// A 24-byte record is one byte more than the module's buffer takes, hence EFI_BUFFER_TOO_SMALL.
// The two LocatePpi cases expect the same status for different reasons: the failing call's
// EFI_NOT_FOUND is passed on, while for a success with a null PPI the module supplies that status
// itself.
INSTANTIATE_TEST_SUITE_P(
    Failures, EarlyExit,
    ::testing::Values(
        EarlyExitCase{"VariableAbsent", [](Scenario& S) { S.Variables = VariableStore{}; }, 0x8000000E},
        EarlyExitCase{"RecordLongerThan23Bytes",
                      [](Scenario& S) { S.Variables = VariableStore::WithDebugMessageConfig(std::vector<uint8_t>(24, 0)); }, 0x80000005},
        EarlyExitCase{"LocatePpiFails", [](Scenario& S) { S.Overrides["LocatePpi"] = {0x8000000E}; }, 0x8000000E},
        EarlyExitCase{"GetVariableDeviceError", [](Scenario& S) { S.Overrides["GetVariable"] = {0x80000007}; },
                      0x80000007},
        // Mended: success without a PPI has nothing to call through.
        EarlyExitCase{"LocatePpiSucceedsWithNullPpi",
                      [](Scenario& S) { S.Overrides["LocatePpi"] = {0, 0u}; }, 0x8000000E}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(Notification, EntryRefusesAMissingServicesTable) {
  Make();
  const uint32_t NullTable = Emu->Alloc(4);  // a pointer to a null table pointer
  EXPECT_EQ(Call("ErrorLevelPeiEntry", {0, NullTable}), 0x80000002u) << "EFI_INVALID_PARAMETER";
  EXPECT_EQ(Call("ErrorLevelPeiEntry", {0, 0}), 0x80000002u);
  // The module is loaded but not dispatched, so an empty call log shows that both calls returned
  // before reaching any service.
  EXPECT_TRUE(Emu->ServiceCalls().empty());
}

TEST_F(Notification, FailingNotifyPpiIsTheEntryResultAndNothingRuns) {
  Scenario S;
  S.Overrides["NotifyPpi"] = {0x80000009};
  DispatchResult Result = Boot(S);
  EXPECT_EQ(Result.EntryStatus, 0x80000009u);
  EXPECT_TRUE(Result.Notifications.empty());
  EXPECT_TRUE(ErrorLevelHobs(*Emu).empty());
}

TEST_F(Notification, RegisteredAfterThePpiIsInstalledStillFiresOnce) {
  Scenario S;
  S.VariablePpi = VariablePpiTiming::After;
  DispatchResult Result = Boot(S);
  // Exactly one run rules out both a missed and a repeated notification.
  ASSERT_EQ(Result.Notifications.size(), 1u);
  EXPECT_EQ(ErrorLevelHobs(*Emu).size(), 1u);
}

TEST_F(Notification, WarningFromGetVariableGoesOnAndIsReturned) {
  Scenario S;
  // Bit 31 marks an error and is clear in 4, so the run continues to the HOB and the message, yet
  // the warning is still the final status.
  S.Overrides["GetVariable"] = {0x00000004};
  DispatchResult Result = Boot(S);
  ASSERT_EQ(Result.Notifications.size(), 1u);
  EXPECT_EQ(Result.Notifications[0].Status, 4u);
  EXPECT_EQ(ErrorLevelHobs(*Emu).size(), 1u);
  EXPECT_EQ(Messages(*Emu).size(), 1u);
}

TEST_F(Notification, HobCreationFailureStillSendsTheMessage) {
  // CreateHob fails once with a status alone and once with a non-null pointer as well. The second
  // case shows that the status decides: the pointer must not be used as a HOB.
  for (ServiceOverride Failure : {ServiceOverride{0x80000009}, ServiceOverride{0x80000009, 0x00123450u}}) {
    Scenario S;
    S.Overrides["CreateHob"] = Failure;
    DispatchResult Result = Boot(S);
    ASSERT_EQ(Result.Notifications.size(), 1u);
    // The failed creation shows up as an assertion, not in the notification's status.
    EXPECT_EQ(Result.Notifications[0].Status, 0u);
    EXPECT_TRUE(ErrorLevelHobs(*Emu).empty());
    EXPECT_TRUE(ReportedAssertion(*Emu, "Library/PeiHobLib/HobLib.cpp", "Hob != ((void *) 0)"));
    auto Sent = Messages(*Emu);
    ASSERT_EQ(Sent.size(), 1u);
    EXPECT_EQ(Get32(Sent[0].Arguments, 0), 0x8800004Fu);
  }
}

// The boot contributes the first HOB and message, and the two direct calls add one each, making
// three. The meaningless arguments show that the result does not depend on them, and that earlier
// HOBs are neither reused nor replaced.
TEST_F(Notification, EachRunAddsOneMoreHobWhateverItsArguments) {
  Boot();
  EXPECT_EQ(Call("OnReadOnlyVariableReady", {0xDEADBEEF, 0x00000001, 0xFFFFFFFF}), 0u);
  EXPECT_EQ(Call("OnReadOnlyVariableReady", {0, 0, 0}), 0u);
  auto Hobs = ErrorLevelHobs(*Emu);
  ASSERT_EQ(Hobs.size(), 3u);
  for (const Hob& H : Hobs) EXPECT_EQ(PublishedMask(H), 0x8800004Fu);
  EXPECT_EQ(Messages(*Emu).size(), 3u);
}

TEST_F(Notification, DebugSwitchHobSilencesTheMessageButNotTheHob) {
  Scenario S;
  // The payload byte is 0 and the message is still silenced, so the presence of this HOB is what
  // counts, not a value in it.
  S.ExtraHobs = {MakeGuidHob(guids::DebugSwitchHob, std::vector<uint8_t>{0})};
  Boot(S);
  EXPECT_EQ(ErrorLevelHobs(*Emu).size(), 1u);
  EXPECT_TRUE(Emu->StatusCodes().empty());
}

TEST_F(Notification, DescriptorHandedToNotifyPpiLiesInTheImage) {
  Boot();
  // The descriptor handed to NotifyPpi is a constant of the image: flash.
  ASSERT_FALSE(Emu->NotificationLog().empty());
  EXPECT_GE(Emu->NotificationLog()[0].Descriptor, 0xFF000000u);
  // The first field holds the descriptor's flags: 0x40 for a dispatch-level notification and
  // 0x80000000 for the end of the descriptor list. Without the end flag the PEI core would read on
  // past this descriptor.
  EXPECT_EQ(Emu->Read32(Emu->NotificationLog()[0].Descriptor), 0x80000040u);
}

}  // namespace
}  // namespace pei::test
