// The PEI Foundation's services, the variable PPI, status codes, HOBs, fault
// injection and host calls, seen through the probe PEIM.
#include "MemoryMap.h"
#include "ProbeSupport.h"

namespace pei::test {
namespace {

// Calls platform services through the probe PEIM and checks the answers, the guest memory they
// leave behind and the records the platform keeps. Tests that need the probe's own notification
// use Boot, which dispatches; those that call single functions use Load, so that only their own
// calls show up in the logs. Each behaviour that departs from the default is set up in a Scenario
// before the platform is built. Output words are often filled with a pattern first, so that an
// unwanted write can be seen.
class Services : public PlatformFixture {};

std::vector<uint8_t> ProbeHobPayload(uint32_t VariableSize, std::vector<uint8_t> FirstBytes) {
  // The size as a little-endian u32 with the upper two bytes fixed at zero, so sizes up to 0xFFFF
  // can be expressed: 23 becomes 17 00 00 00.
  std::vector<uint8_t> P = {uint8_t(VariableSize), uint8_t(VariableSize >> 8), 0, 0};
  P.insert(P.end(), FirstBytes.begin(), FirstBytes.end());
  return P;
}

// --- Dispatch and the variable PPI ------------------------------------------------------

struct TimingCase {
  const char* Name;
  friend void PrintTo(const TimingCase& C, std::ostream* Os) { *Os << C.Name; }
  VariablePpiTiming Timing;
  // Also the number of probe HOBs expected, as each run creates one.
  size_t NotificationRuns;
};

class VariableTiming : public Services, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(VariableTiming, DispatchNotificationRunsOnceWhenThePpiArrives) {
  Scenario S;
  S.VariablePpi = GetParam().Timing;
  Boot(ProbeImage(), S);
  ExpectStatus(Dispatched.EntryStatus, status::Success);
  ASSERT_EQ(Dispatched.Notifications.size(), GetParam().NotificationRuns);
  for (const auto& N : Dispatched.Notifications) {
    // The probe registers for dispatch, not callback, even where the PPI is installed before it
    // runs.
    EXPECT_FALSE(N.Callback);
    ExpectStatus(N.Status, status::Success);
  }
  EXPECT_EQ(GuidHobs(*Emu, kProbeHobGuid).size(), GetParam().NotificationRuns);
}

INSTANTIATE_TEST_SUITE_P(Platform, VariableTiming,
                         ::testing::Values(TimingCase{"Before", VariablePpiTiming::Before, 1},
                                           TimingCase{"After", VariablePpiTiming::After, 1},
                                           TimingCase{"Never", VariablePpiTiming::Never, 0}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(Services, DefaultStoreServesTwentyThreeZeroBytes) {
  Boot(ProbeImage());
  // The HOB reports the full size of 23 but holds only the first 20 bytes, 24 bytes of payload in
  // all.
  ExpectHob(*Emu, kProbeHobGuid, ProbeHobPayload(23, std::vector<uint8_t>(20, 0)));
}

struct GetVariableCase {
  const char* Name;
  friend void PrintTo(const GetVariableCase& C, std::ostream* Os) { *Os << C.Name; }
  std::optional<std::vector<uint8_t>> Data;  // nullopt: empty store
  uint32_t Status;
};

class GetVariableStatus : public Services, public ::testing::WithParamInterface<GetVariableCase> {};

TEST_P(GetVariableStatus, ReachesTheModule) {
  Scenario S;
  // Replaces the default store with an empty one; otherwise the "Missing" case would still find
  // the default variable.
  S.Variables = VariableStore{};
  if (GetParam().Data)
    S.Variables->Set({guids::DebugMessageConfig, DebugMessageConfigName, attr::NonVolatile, *GetParam().Data});
  Boot(ProbeImage(), S);
  ASSERT_EQ(Dispatched.Notifications.size(), 1u);
  // The notification returns the status of GetVariable as its own, and reports it once more as the
  // Instance of its status code.
  ExpectStatus(Dispatched.Notifications[0].Status, GetParam().Status);
  ExpectStatusCode(*Emu, kProgressCode, kVariableRead);
  ASSERT_FALSE(Emu->StatusCodes().empty());
  EXPECT_EQ(Emu->StatusCodes()[0].Instance, GetParam().Status);
}

// The probe offers a 24-byte buffer, so 24 and 25 bytes lie on either side of the limit. A
// variable that exists with no data is still a success, unlike one that is missing.
INSTANTIATE_TEST_SUITE_P(
    Platform, GetVariableStatus,
    ::testing::Values(GetVariableCase{"Found", std::vector<uint8_t>(24, 7), status::Success},
                      GetVariableCase{"Empty", std::vector<uint8_t>{}, status::Success},
                      GetVariableCase{"LargerThanTheBuffer", std::vector<uint8_t>(25, 7), status::BufferTooSmall},
                      GetVariableCase{"Missing", std::nullopt, status::NotFound}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// GetVariable called directly through the PPI the platform installed.
class VariablePpi : public Services {
 protected:
  // Load does not dispatch, so the PPI is installed by hand and then located from guest code, as a
  // module would do it.
  void SetUp() override {
    Load(ProbeImage());
    Emu->InstallVariablePpi();
    const uint32_t PpiOut = Emu->Alloc(4);
    ExpectStatus(Emu->Call("ProbeLocate", {Emu->PeiServices(), Emu->AllocGuid(guids::ReadOnlyVariable2Ppi), 0, 0,
                                           PpiOut}),
                 status::Success);
    // The located value is the address of the interface itself, a table of function pointers.
    Ppi = Emu->Read32(PpiOut);
    Name = Emu->AllocString16(DebugMessageConfigName);
    Vendor = Emu->AllocGuid(guids::DebugMessageConfig);
    Size = Emu->Alloc(4);
    // More than the 23 bytes of the default variable, so a test chooses success or failure through
    // the size word alone.
    Buffer = Emu->Alloc(64);
  }
  // Attributes come last here so that they can default to null, while the guest function takes
  // them between the GUID and the size.
  CallResult GetVariable(uint32_t NameArg, uint32_t GuidArg, uint32_t SizeArg, uint32_t DataArg, uint32_t Attr = 0) {
    // The first word of the interface is the address of GetVariable, which also expects the
    // interface as its first argument.
    return Emu->CallAddress(Emu->Read32(Ppi), {Ppi, NameArg, GuidArg, Attr, SizeArg, DataArg});
  }
  uint32_t Ppi = 0, Name = 0, Vendor = 0, Size = 0, Buffer = 0;
};

TEST_F(VariablePpi, TooSmallReportsTheSizeAndWritesNoData) {
  Emu->Write32(Size, 4);
  // A pattern the variable does not contain, so even a partial write before the failure would be
  // seen.
  Emu->Write32(Buffer, 0xA5A5A5A5);
  ExpectStatus(GetVariable(Name, Vendor, Size, Buffer), status::BufferTooSmall);
  // The size word is updated on failure too, telling the caller how large a buffer to bring.
  EXPECT_EQ(Emu->Read32(Size), 23u);
  EXPECT_EQ(Emu->Read32(Buffer), 0xA5A5A5A5u);
}

TEST_F(VariablePpi, SuccessWritesDataSizeAndAttributes) {
  const uint32_t Attr = Emu->Alloc(4);
  Emu->Write32(Size, 64);
  Emu->Write32(Buffer, 0xA5A5A5A5);
  ExpectStatus(GetVariable(Name, Vendor, Size, Buffer, Attr), status::Success);
  EXPECT_EQ(Emu->Read32(Size), 23u);
  // The default variable is all zeros, so the pattern must be gone.
  EXPECT_EQ(Emu->Read32(Buffer), 0u);
  EXPECT_EQ(Emu->Read32(Attr), attr::NonVolatile | attr::BootserviceAccess | attr::RuntimeAccess);
}

TEST_F(VariablePpi, NullArgumentsAreInvalid) {
  Emu->Write32(Size, 64);
  ExpectStatus(GetVariable(0, Vendor, Size, Buffer), status::InvalidParameter);
  ExpectStatus(GetVariable(Name, 0, Size, Buffer), status::InvalidParameter);
  ExpectStatus(GetVariable(Name, Vendor, 0, Buffer), status::InvalidParameter);
  ExpectStatus(GetVariable(Name, Vendor, Size, 0), status::InvalidParameter);
  // With a size of zero, a null buffer is no longer an error but a way to ask for the size, and
  // the answer is the same as for a buffer that is too small.
  Emu->Write32(Size, 0);
  ExpectStatus(GetVariable(Name, Vendor, Size, 0), status::BufferTooSmall);
}

TEST_F(VariablePpi, NextVariableNameWalksTheStore) {
  const uint32_t NameBuffer = Emu->Alloc(64), GuidBuffer = Emu->Alloc(16);
  // The second function pointer of the interface, one word after GetVariable.
  const uint32_t Next = Emu->Read32(Ppi + 4);
  Emu->Write32(Size, 64);  // an empty name starts the walk
  ExpectStatus(Emu->CallAddress(Next, {Ppi, Size, NameBuffer, GuidBuffer}), status::Success);
  // Compares 38 bytes, which is 19 UTF-16 units.
  EXPECT_EQ(Emu->Read(NameBuffer, 38), Emu->Read(Name, 38));
  EXPECT_EQ(Emu->Read(GuidBuffer, 16), Emu->Read(Vendor, 16));
  // The size is both input and output, so the capacity of the buffer is stated again before the
  // next step.
  Emu->Write32(Size, 64);
  // The name and GUID just returned are the position to continue from. The default store holds one
  // variable, so the walk ends here.
  ExpectStatus(Emu->CallAddress(Next, {Ppi, Size, NameBuffer, GuidBuffer}), status::NotFound);
}

// --- HOBs ---------------------------------------------------------------------------------

class HobServices : public Services {
 protected:
  // Out is the guest address of the word that receives the new HOB's address; the return value
  // carries the status.
  CallResult CreateHob(uint16_t Type, uint32_t Length, uint32_t Out) {
    return Emu->Call("ProbeCreateHob", {Emu->PeiServices(), Type, Length, Out});
  }
  // These fields are 64 bits wide even for 32-bit code, so two words are read, the low one first.
  uint64_t PhitField(uint32_t Offset) {
    return Emu->Read32(Emu->HobListAddress() + Offset) |
           uint64_t(Emu->Read32(Emu->HobListAddress() + Offset + 4)) << 32;
  }
};

TEST_F(HobServices, GetHobListGivesThePhitFollowedByExtraHobs) {
  const uint8_t Switch[] = {0};
  Scenario S;
  // 8 bytes of header, 16 of GUID and 1 of data make 25, which rounds up to the length 0x20
  // checked below.
  S.ExtraHobs.push_back(MakeGuidHob(guids::DebugSwitchHob, Switch));
  Load(ProbeImage(), S);
  const uint32_t Out = Emu->Alloc(4);
  ExpectStatus(Emu->Call("ProbeGetHobList", {Emu->PeiServices(), Out}), status::Success);
  EXPECT_EQ(Emu->Read32(Out), Emu->HobListAddress());
  const auto Hobs = Emu->Hobs();
  // The handoff table, the extra HOB and the end marker, which Hobs() counts as an entry.
  ASSERT_EQ(Hobs.size(), 3u);
  EXPECT_EQ(Hobs[0].Type, hobtype::Handoff);
  EXPECT_EQ(Hobs[1].Name(), guids::DebugSwitchHob);
  EXPECT_EQ(Hobs[1].Length, 0x20);
  EXPECT_EQ(Hobs[2].Type, hobtype::EndOfHobList);
}

// Pairs of the length asked for and the length expected in the HOB.
class CreateHobRounding : public HobServices, public ::testing::WithParamInterface<std::pair<uint16_t, uint16_t>> {};

TEST_P(CreateHobRounding, LengthRoundsUpToEightAndTheEndMoves) {
  Scenario S;
  S.HobRegionSize = 0x20000;  // room for the longest HOB
  Load(ProbeImage(), S);
  const uint32_t Out = Emu->Alloc(4);
  ExpectStatus(CreateHob(hobtype::GuidExtension, GetParam().first, Out), status::Success);
  const auto Hobs = Emu->Hobs();
  ASSERT_EQ(Hobs.size(), 3u);
  EXPECT_EQ(Hobs[1].Address, Emu->Read32(Out));
  EXPECT_EQ(Hobs[1].Length, GetParam().second);
  // The new HOB takes the place of the old end marker, and a new marker follows it.
  EXPECT_EQ(PhitField(0x30), Hobs[2].Address);      // EfiEndOfHobList
  // The end marker is a bare 8-byte header, and free memory starts right behind it.
  EXPECT_EQ(PhitField(0x28), Hobs[2].Address + 8);  // EfiFreeMemoryBottom
}

// 13 rounds up to 16, while 8 and 32 are already multiples. 0xFFF1 becomes 0xFFF8, the largest
// multiple of 8 a 16-bit length can hold.
INSTANTIATE_TEST_SUITE_P(Platform, CreateHobRounding,
                         ::testing::Values(std::pair<uint16_t, uint16_t>{8, 8}, std::pair<uint16_t, uint16_t>{13, 16},
                                           std::pair<uint16_t, uint16_t>{32, 32},
                                           std::pair<uint16_t, uint16_t>{0xFFF1, 0xFFF8}),
                         [](const auto& Info) { return "Length" + std::to_string(Info.param.first); });

TEST_F(HobServices, FullRegionGivesOutOfResourcesAndLeavesTheListAlone) {
  Scenario S;
  // 0x38 + 0x40 + 8 is exactly 0x80, so the first HOB fits with nothing to spare.
  S.HobRegionSize = 0x80;  // PHIT 0x38 + one 0x40 HOB + end marker
  Load(ProbeImage(), S);
  const uint32_t Out = Emu->Alloc(4);
  ExpectStatus(CreateHob(hobtype::GuidExtension, 0x40, Out), status::Success);
  const auto Before = Emu->Hobs();
  // Overwrites the address from the first call, so the check below shows that the failed call
  // leaves the output word alone.
  Emu->Write32(Out, 0x1234);
  // Even the smallest possible HOB, a bare header, no longer fits.
  ExpectStatus(CreateHob(hobtype::GuidExtension, 8, Out), status::OutOfResources);
  EXPECT_EQ(Emu->Read32(Out), 0x1234u);
  EXPECT_EQ(Emu->Hobs().size(), Before.size());
}

TEST_F(HobServices, LengthBelowTheHeaderIsInvalid) {
  Load(ProbeImage());
  // A HOB header takes 8 bytes, so 7 is the largest length that cannot hold one.
  ExpectStatus(CreateHob(hobtype::GuidExtension, 7, Emu->Alloc(4)), status::InvalidParameter);
}

TEST_F(HobServices, BrokenListDecodesUpToTheBadHob) {
  Load(ProbeImage());
  // A length of 4 is shorter than the header, so the walk cannot step over this HOB in a
  // meaningful way.
  const std::vector<std::vector<uint8_t>> Broken = {MakeRawHob(hobtype::GuidExtension, 4, {})};
  Emu->ReplaceHobs(Broken, false);
  const auto Hobs = Emu->Hobs();
  // The handoff table and the bad HOB, which is kept as the last entry with its stated length but
  // no bytes.
  ASSERT_EQ(Hobs.size(), 2u);
  EXPECT_EQ(Hobs[1].Length, 4);
  EXPECT_TRUE(Hobs[1].Bytes.empty());
}

TEST_F(HobServices, CreatedHobsAreFoundBehindAMalformedHob) {
  Scenario S;
  // A length of zero would keep a walk on the same spot for ever, so this HOB hides whatever comes
  // after it.
  S.ExtraHobs = {MakeRawHob(0x0003, 0, std::vector<uint8_t>(8, 0))};
  Load(ProbeImage(), S);
  const uint32_t Out = Emu->Alloc(4);
  ExpectStatus(CreateHob(hobtype::GuidExtension, 32, Out), status::Success);
  EXPECT_EQ(Emu->Hobs().size(), 2u);  // the walk stops at the zero length
  // The new HOB is out of reach for Hobs(), yet CreatedHobs() must still list it.
  const auto Created = Emu->CreatedHobs();
  ASSERT_EQ(Created.size(), 1u);
  EXPECT_EQ(Created[0].Address, Emu->Read32(Out));
  EXPECT_EQ(Created[0].Length, 32);
}

// --- Fresh memory is not zeroed ----------------------------------------------------------

class FreshMemory : public HobServices, public ::testing::WithParamInterface<uint8_t> {
 protected:
  // Each test of this class runs once per fill value, on a platform whose memory was filled with
  // it.
  void SetUp() override {
    Scenario S;
    S.MemoryFill = GetParam();
    Load(ProbeImage(), S);
  }
};

TEST_P(FreshMemory, NewHobBodyHoldsTheFillBehindAClearedHeader) {
  const uint32_t Out = Emu->Alloc(4);
  // 29 rounds up to 32, so the three padding bytes are part of the body checked below.
  ExpectStatus(CreateHob(hobtype::GuidExtension, 29, Out), status::Success);
  const auto Created = Emu->CreatedHobs();
  ASSERT_EQ(Created.size(), 1u);
  const auto& Bytes = Created[0].Bytes;
  ASSERT_EQ(Bytes.size(), 32u);
  // Bytes 4 to 7 belong to the header and are cleared whatever the fill is.
  EXPECT_EQ(Get32(Bytes, 4), 0u) << "the reserved word";
  // The 24 bytes after the header are left as they were, so a module that forgets to fill them in
  // reads the fill.
  EXPECT_EQ(std::vector<uint8_t>(Bytes.begin() + 8, Bytes.end()), std::vector<uint8_t>(24, GetParam()));
}

TEST_P(FreshMemory, EveryTopLevelCallFindsTheWholeStackFilled) {
  // The stack grows down from kStackTop, so its lowest byte lies StackSize below that.
  const uint32_t Bottom = memmap::kStackTop - Emu->Current().StackSize;
  EXPECT_EQ(Emu->Read(Bottom, Emu->Current().StackSize), std::vector<uint8_t>(Emu->Current().StackSize, GetParam()));
  // 4 KiB below the top, which the small probe functions do not reach with their own frames.
  const uint32_t Deep = memmap::kStackTop - 0x1000;
  Emu->Call("ProbeWrite32", {Deep, 0x12345678});  // what an earlier call left there
  EXPECT_EQ(Emu->Read32(Deep), 0x12345678u);
  // The multiplication repeats the fill in all four bytes: 0x5C gives 0x5C5C5C5C. The value
  // written above is gone because the stack is filled anew when a top-level call starts.
  EXPECT_EQ(Emu->Call("ProbeRead32", {Deep}).Eax, GetParam() * 0x01010101u);
}

// The fill is part of the test name and GoogleTest refuses duplicate names, so the default must
// differ from the other two values.
INSTANTIATE_TEST_SUITE_P(Platform, FreshMemory, ::testing::Values(kDefaultMemoryFill, uint8_t{0}, uint8_t{0x5C}),
                         [](const auto& Info) { return "Fill" + Hex(Info.param); });

// With zero as the default, code that relies on memory it never initialised would look correct.
TEST(FreshMemoryDefault, IsNotZero) { EXPECT_NE(Scenario{}.MemoryFill, 0); }

// --- The call log ---------------------------------------------------------------------------

TEST_F(Services, EveryCallIsLoggedWithItsArgumentsAndAnswer) {
  Scenario S;
  // Status, pointer, calls to skip and calls to override: from the first LocatePpi on, for one
  // call.
  S.Overrides["LocatePpi"] = {status::NotFound, std::nullopt, 0, 1};
  Load(ProbeImage(), S);
  const uint32_t Out = Emu->Alloc(4), GuidAt = Emu->AllocGuid(kTestPpiA);
  Emu->Call("ProbeCreateHob", {Emu->PeiServices(), hobtype::GuidExtension, 24, Out});
  Emu->Call("ProbeLocate", {Emu->PeiServices(), GuidAt, 3, 0, Out});
  // The header takes 24 bytes and each slot 4, so slot 4 lies at offset 40, or 0x28.
  Emu->Call("ProbeCallSlot", {Emu->PeiServices(), 24 + 4 * 4});  // GetBootMode
  const auto& Log = Emu->ServiceCalls();
  ASSERT_EQ(Log.size(), 3u);
  EXPECT_EQ(Log[0].Service, "CreateHob");
  // The arguments are logged as raw words, pointers included, in the order the guest passed them.
  EXPECT_EQ(Log[0].Arguments, (std::vector<uint32_t>{Emu->PeiServices(), hobtype::GuidExtension, 24, Out}));
  ExpectStatus(Log[0].Status, status::Success);
  EXPECT_FALSE(Log[0].Overridden);
  EXPECT_EQ(Log[1].Service, "LocatePpi");
  EXPECT_EQ(Log[1].Arguments, (std::vector<uint32_t>{Emu->PeiServices(), GuidAt, 3, 0, Out}));
  ExpectStatus(Log[1].Status, status::NotFound);
  // An overridden call is logged like a real one, and this flag is the only sign that the answer
  // was injected.
  EXPECT_TRUE(Log[1].Overridden);
  EXPECT_EQ(Log[2].Service, "GetBootMode");
  EXPECT_EQ(Log[2].Arguments, std::vector<uint32_t>{Emu->PeiServices()});
  // None of these three calls carries an input size; GetVariable, in the next test, does.
  for (const auto& Call : Log) EXPECT_FALSE(Call.SizeIn);
  Emu->ClearServiceCalls();
  EXPECT_TRUE(Emu->ServiceCalls().empty());
}

TEST_F(Services, GetVariableIsLoggedWithTheSizePassedIn) {
  Boot(ProbeImage());
  const auto Calls = Emu->ServiceCalls("GetVariable");
  ASSERT_EQ(Calls.size(), 1u);
  ASSERT_EQ(Calls[0].Arguments.size(), 6u);
  EXPECT_EQ(Calls[0].Arguments[0], memmap::kVariablePpi) << "This";
  EXPECT_EQ(Calls[0].Arguments[3], 0u) << "no Attributes pointer";
  // Taken when the call was made. It has to be stored in the record, because the word in guest
  // memory is overwritten with the variable's size, as the next line shows.
  EXPECT_EQ(Calls[0].SizeIn, 24u) << "the probe's buffer size";
  EXPECT_EQ(Emu->Read32(Calls[0].Arguments[4]), 23u) << "*DataSize afterwards";
  ASSERT_FALSE(Emu->ServiceCalls().empty());
  EXPECT_EQ(Emu->ServiceCalls()[0].Service, "NotifyPpi") << "the entry point's call comes first";
}

// --- Status codes -------------------------------------------------------------------------

TEST_F(Services, StatusCodeIsRecordedWhole) {
  Load(ProbeImage());
  // The first two little-endian words are the header size, 20, and the data size, 3, so the record
  // spans 23 bytes: the header with 16 bytes of GUID, then AA BB CC.
  const std::vector<uint8_t> Data = {20, 0, 3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xAA, 0xBB, 0xCC};
  const uint32_t DataAt = Emu->AllocBytes(Data);
  ExpectStatus(Emu->Call("ProbeReport", {Emu->PeiServices(), 3, 0x03050000, 7, Emu->AllocGuid(kTestPpiA), DataAt}),
               status::Success);
  ASSERT_EQ(Emu->StatusCodes().size(), 1u);
  const StatusCodeRecord& R = Emu->StatusCodes()[0];
  EXPECT_EQ(R.Type, 3u);
  EXPECT_EQ(R.Value, 0x03050000u);
  EXPECT_EQ(R.Instance, 7u);
  EXPECT_EQ(R.CallerId, kTestPpiA);
  EXPECT_EQ(R.DataAddress, DataAt);
  // The header is kept together with the data, so all 23 bytes must come back.
  EXPECT_EQ(R.Data, Data);
}

TEST_F(Services, ListenersSeeGuestMemoryDuringTheReport) {
  Load(ProbeImage());
  const uint32_t Text = Emu->AllocString("during");
  std::string Seen;
  // The Instance field carries the address of the text, and the listener follows it while the
  // guest is still inside the report call.
  Emu->AddStatusCodeListener([&](const StatusCodeRecord& R, const GuestMemoryReader& Read) {
    // One byte more than is read, so the text stays zero-terminated.
    char Buffer[7] = {};
    if (Read(R.Instance, Buffer, 6)) Seen = Buffer;
  });
  Emu->Call("ProbeReport", {Emu->PeiServices(), 1, 2, Text, 0, 0});
  EXPECT_EQ(Seen, "during");
  ASSERT_EQ(Emu->StatusCodes().size(), 1u);
  // The caller id was passed as null, which is recorded as no value and not as an all-zero GUID.
  EXPECT_FALSE(Emu->StatusCodes()[0].CallerId.has_value());
}

TEST_F(Services, WithoutListenerReportsAreNotAvailableYet) {
  Scenario S;
  S.Listener = false;
  Load(ProbeImage(), S);
  // With nobody listening the report gets its own status and leaves no record.
  ExpectStatus(Emu->Call("ProbeReport", {Emu->PeiServices(), 1, 2, 0, 0, 0}), status::NotAvailableYet);
  EXPECT_TRUE(Emu->StatusCodes().empty());
}

TEST_F(Services, DataRunningOffGuestMemoryIsAFault) {
  Load(ProbeImage());
  // The header claims 20 + 0xFFFF bytes, but only these four lie inside scratch memory. The length
  // can be read and the rest cannot.
  const uint8_t Header[] = {20, 0, 0xFF, 0xFF};
  const uint32_t End = memmap::kScratchBase + memmap::kScratchSize;
  Emu->Write(End - 4, Header);
  // A record that cannot be read whole stops the call with a fault instead of being cut short.
  EXPECT_THROW(Emu->Call("ProbeReport", {Emu->PeiServices(), 1, 2, 0, 0, End - 4}), GuestFault);
}

// --- Fault injection and the rest of the table -------------------------------------------

TEST_F(Services, OverrideAnswersWithItsStatusAndPointer) {
  Scenario S;
  // The PPI is never installed, so this pointer can only come from the override.
  S.Overrides["LocatePpi"] = {status::Success, 0xDEADBEEF};
  Load(ProbeImage(), S);
  const uint32_t Out = Emu->Alloc(4);
  ExpectStatus(Emu->Call("ProbeLocate", {Emu->PeiServices(), Emu->AllocGuid(kTestPpiA), 0, 0, Out}), status::Success);
  EXPECT_EQ(Emu->Read32(Out), 0xDEADBEEFu);
}

TEST_F(Services, OverrideWindowSkipsThenLimitsTheCalls) {
  Scenario S;
  // Lets one call through, overrides one, then lets the rest through again, which gives the three
  // statuses expected below.
  S.Overrides["CreateHob"] = {status::OutOfResources, std::nullopt, 1, 1};
  Load(ProbeImage(), S);
  std::vector<uint32_t> Statuses;
  for (int I = 0; I < 3; ++I)
    Statuses.push_back(Emu->Call("ProbeCreateHob", {Emu->PeiServices(), hobtype::GuidExtension, 24, Emu->Alloc(4)}).Eax);
  EXPECT_EQ(Statuses, (std::vector<uint32_t>{status::Success, status::OutOfResources, status::Success}));
}

TEST_F(Services, OverrideOfGetVariableReachesTheNotification) {
  Scenario S;
  S.Overrides["GetVariable"] = {status::DeviceError};
  Boot(ProbeImage(), S);
  ASSERT_EQ(Dispatched.Notifications.size(), 1u);
  ExpectStatus(Dispatched.Notifications[0].Status, status::DeviceError);
  // The notification creates its HOB only after a successful read.
  EXPECT_TRUE(GuidHobs(*Emu, kProbeHobGuid).empty());
}

TEST_F(Services, UnknownOverrideIsAnInputError) {
  Scenario S;
  // GetBootMode is a slot of the table, but not a service that can be overridden. That is found
  // out while the platform is built, before guest code runs.
  S.Overrides["GetBootMode"] = {};
  EXPECT_THROW(Load(ProbeImage(), S), InputError);
}

TEST_F(Services, OtherSlotsAnswerUnsupportedAndAreLogged) {
  Load(ProbeImage());
  // Byte offsets into the services table: 0x28 is 24 + 4 * 4 and 0x80 is 24 + 4 * 26.
  constexpr uint32_t kGetBootMode = 0x28, kResetSystem2 = 0x80;
  ExpectStatus(Emu->Call("ProbeCallSlot", {Emu->PeiServices(), kGetBootMode}), status::Unsupported);
  ExpectStatus(Emu->Call("ProbeCallSlot", {Emu->PeiServices(), kResetSystem2}), status::Unsupported);
  // The log names the services by slot, in the order of the calls.
  EXPECT_EQ(Emu->UnsupportedServiceLog(), (std::vector<std::string>{"GetBootMode", "ResetSystem2"}));
}

TEST_F(Services, WordBelowTheIdtHoldsPeiServicesUnlessZeroed) {
  Load(ProbeImage());
  EXPECT_EQ(Emu->Call("ProbeServicesFromIdt", {}).Eax, Emu->PeiServices());
  // The word can be cleared on a running platform, or from the start through the Scenario, as
  // below.
  Emu->SetServicesPointerWord(0);
  EXPECT_EQ(Emu->Call("ProbeServicesFromIdt", {}).Eax, 0u);
  Scenario S;
  S.ZeroServicesPointer = true;
  Load(ProbeImage(), S);
  EXPECT_EQ(Emu->Call("ProbeServicesFromIdt", {}).Eax, 0u);
}

// --- Calls by name, figures, write recording ---------------------------------------------

TEST_F(Services, PlainNameFindsTheOneDecoratedSymbol) {
  Load(ProbeImage());
  EXPECT_EQ(Emu->Call("ProbeAdd", {2, 3}).Eax, 5u);
  // A plain name matches the C++ decoration here and the leading underscore of a C function in the
  // next check.
  EXPECT_EQ(Emu->SymbolAddress("ProbeAdd"), Emu->SymbolAddress("?ProbeAdd@@YAIII@Z"));
  EXPECT_EQ(Emu->SymbolAddress("ProbeLoop"), Emu->SymbolAddress("_ProbeLoop"));
  // The fully decorated name picks this function and yields 2 * (1 + 2). The plain name is
  // refused, and so is a name that no symbol matches.
  EXPECT_EQ(Emu->Call("?ProbeTwice@@YAIII@Z", {1, 2}).Eax, 6u);
  EXPECT_THROW(Emu->SymbolAddress("ProbeTwice"), InputError);
  EXPECT_THROW(Emu->SymbolAddress("NoSuchFunction"), InputError);
}

TEST_F(Services, SixtyFourBitResultComesInEdxEax) {
  Load(ProbeImage());
  // The first argument is the low half and comes back in EAX, the second the high half in EDX.
  EXPECT_EQ(Emu->Call("ProbeMake64", {0x89ABCDEF, 0x01234567}).Value64(), 0x0123456789ABCDEFull);
}

TEST_F(Services, FiguresAreExactAndRepeatable) {
  Load(ProbeImage());
  const CallFigures Once = Emu->Call("ProbeLoop", {100}).Figures;
  // The same call on the same platform must cost exactly the same, so what earlier calls left
  // behind has no influence.
  EXPECT_EQ(Emu->Call("ProbeLoop", {100}).Figures.Instructions, Once.Instructions);
  EXPECT_GT(Emu->Call("ProbeLoop", {200}).Figures.Instructions, Once.Instructions);
  // A new platform must give the same count again, not only a second call on the old one.
  Load(ProbeImage());
  EXPECT_EQ(Emu->Call("ProbeLoop", {100}).Figures.Instructions, Once.Instructions);
  // Ten levels of recursion, each taking more than 256 bytes, so over 2560 in all.
  EXPECT_GT(Emu->Call("ProbeRecurse", {10}).Figures.StackBytes, 10u * 256);
}

TEST_F(Services, GuestWritesAreRecorded) {
  Scenario S;
  S.RecordWrites = true;
  Load(ProbeImage(), S);
  const uint32_t Target = Emu->Alloc(4);
  // Drops whatever was recorded before, so that the list holds only the writes of the next call.
  Emu->ClearGuestWrites();
  Emu->Call("ProbeWrite32", {Target, 42});
  const auto& Writes = Emu->GuestWrites();
  // Searched, not compared whole, because the call also writes to its stack.
  EXPECT_TRUE(std::any_of(Writes.begin(), Writes.end(),
                          [&](const GuestWrite& W) { return W.Address == Target && W.Size == 4; }));
  EXPECT_EQ(Emu->Read32(Target), 42u);
}

}  // namespace
}  // namespace pei::test
