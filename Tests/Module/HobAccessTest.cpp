// The services pointer below the IDT, the HOB walks and the HOB creation, and
// the two re-entry cycles that must end by themselves.
#include "Emulator/MemoryMap.h"
#include "ModuleFixture.h"

namespace pei::test {
namespace {

constexpr const char* kHobLib = "Library/PeiHobLib/HobLib.cpp";

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> Out;
  for (const auto& Part : Parts) Out.insert(Out.end(), Part.begin(), Part.end());
  return Out;
}

const std::vector<uint8_t> kEnd = MakeRawHob(hobtype::EndOfHobList, 8, {});
const std::vector<uint8_t> kResource = MakeHob(0x0003, std::vector<uint8_t>(40, 0x11));
const std::vector<uint8_t> kOtherGuidHob = MakeGuidHob(guids::DebugMessageConfig, std::vector<uint8_t>{1});
const std::vector<uint8_t> kSwitchHob = MakeGuidHob(guids::DebugSwitchHob, std::vector<uint8_t>{0});
const std::vector<uint8_t> kNearlySwitchHob = [] {
  Guid Near = guids::DebugSwitchHob;
  Near.Bytes[15] ^= 1;
  return MakeGuidHob(Near, std::vector<uint8_t>{0});
}();

struct WalkCase {
  const char* Name;
  std::vector<uint8_t> List;
  const char* Function;
  int64_t ExpectedOffset;  // offset of the HOB found in List, -1 for null
};

class HobWalk : public ModuleTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(HobWalk, FindsTheFirstMatchingHobOrNull) {
  Make();
  uint32_t List = Emu->AllocBytes(GetParam().List);
  uint32_t Found = Call(GetParam().Function, {List});
  EXPECT_EQ(Found, GetParam().ExpectedOffset < 0 ? 0u : List + static_cast<uint32_t>(GetParam().ExpectedOffset));
  EXPECT_TRUE(Assertions(*Emu).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, HobWalk,
    ::testing::Values(
        WalkCase{"TypeSearchFromAGuidHobReturnsIt", Concat({kOtherGuidHob, kEnd}), "FindHobOfType", 0},
        WalkCase{"TypeSearchSkipsOtherTypes", Concat({kResource, kOtherGuidHob, kEnd}), "FindHobOfType", 48},
        WalkCase{"TypeSearchOnEndOnly", kEnd, "FindHobOfType", -1},
        WalkCase{"NameSearchOnEndOnly", kEnd, "FindGuidHob", -1},
        WalkCase{"NameSearchFromTheSwitchHobReturnsIt", Concat({kSwitchHob, kEnd}), "FindGuidHob", 0},
        WalkCase{"NameSearchSkipsOtherNames", Concat({kOtherGuidHob, kResource, kSwitchHob, kEnd}), "FindGuidHob",
                 32 + 48},
        WalkCase{"LastByteDifferenceIsNoMatch", Concat({kNearlySwitchHob, kEnd}), "FindGuidHob", -1},
        // A length too small to advance ends the walk instead of circling.
        // A HOB of exactly a header's length leads on to the next one.
        WalkCase{"TypeSearchAdvancesOverALengthOf8", Concat({MakeRawHob(0x0003, 8, {}), kOtherGuidHob, kEnd}),
                 "FindHobOfType", 8},
        WalkCase{"NameSearchAdvancesOverALengthOf8",
                 Concat({kOtherGuidHob, MakeRawHob(0x0003, 8, {}), MakeRawHob(0x0006, 8, {}), kSwitchHob, kEnd}),
                 "FindGuidHob", 32 + 16},
        WalkCase{"NameSearchPassesTheFirstOfTwoNames", Concat({kNearlySwitchHob, kSwitchHob, kEnd}), "FindGuidHob",
                 32},
        WalkCase{"ZeroLengthEndsTypeSearch", Concat({MakeRawHob(0x0003, 0, {}), kOtherGuidHob, kEnd}),
                 "FindHobOfType", -1},
        WalkCase{"ZeroLengthGuidHobEndsNameSearch",
                 Concat({MakeRawHob(hobtype::GuidExtension, 0, std::vector<uint8_t>(16, 0)), kSwitchHob, kEnd}),
                 "FindGuidHob", -1}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Lengths 1 to 7 cannot lead to a next HOB: each ends the walk, whatever lies
// behind it.
std::vector<WalkCase> ShortLengths() {
  static std::vector<std::string> Names;
  Names.reserve(14);
  std::vector<WalkCase> Cases;
  for (uint16_t Length = 1; Length < 8; Length++)
    for (const char* Function : {"FindHobOfType", "FindGuidHob"}) {
      Names.push_back(std::string(Function) + "_EndsAtLength" + std::to_string(Length));
      // From length 4 on, the offset the length points at holds a switch HOB
      // (over the short HOB's reserved bytes): the walk must not go there.
      std::vector<uint8_t> Short = MakeRawHob(0x0003, Length, {});
      if (Length >= 4) Short.resize(Length);
      Cases.push_back({Names.back().c_str(), Concat({Short, kSwitchHob, kEnd}), Function, -1});
    }
  return Cases;
}

INSTANTIATE_TEST_SUITE_P(ShortHobs, HobWalk, ::testing::ValuesIn(ShortLengths()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The same lists ending at the very end of the HOB region, where unmapped
// memory follows: a walk that reads one byte past the end-of-list HOB (or past
// the HOB that ends the walk) faults.
TEST_P(HobWalk, ReadsNothingPastTheEndOfTheList) {
  Make();
  const auto& Bytes = GetParam().List;
  const uint32_t RegionEnd = Emu->HobListAddress() + Emu->Current().HobRegionSize;
  const uint32_t List = RegionEnd - static_cast<uint32_t>(Bytes.size());
  Emu->Write(List, Bytes);
  uint32_t Found = Call(GetParam().Function, {List});
  EXPECT_EQ(Found, GetParam().ExpectedOffset < 0 ? 0u : List + static_cast<uint32_t>(GetParam().ExpectedOffset));
}

TEST_F(ModuleTest, NullHobStartIsReportedAndNothingIsRead) {
  EXPECT_EQ(Call("FindHobOfType", {0}), 0u);
  EXPECT_TRUE(ReportedAssertion(*Emu, kHobLib, "HobStart != ((void *) 0)"));
  EXPECT_EQ(Call("FindGuidHob", {0}), 0u);
  EXPECT_EQ(Assertions(*Emu).size(), 2u);
}

// The new HOB's memory holds whatever fresh memory holds: the name and all 8
// payload bytes are written in full, and nothing else of the list.
class ErrorLevelHob : public ModuleTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(ErrorLevelHob, NameAndPayloadAreWrittenInFullAndNothingElse) {
  Scenario S;
  S.MemoryFill = GetParam();
  S.RecordWrites = true;
  Make(S);
  const std::vector<uint8_t> Payload = {0x4F, 0x01, 0x02, 0x88, 0x03, 0x04, 0x05, 0x06};
  uint32_t PayloadAt = Emu->AllocBytes(Payload);
  Emu->ClearGuestWrites();
  uint32_t Data = Call("AddGuidDataHob", {PayloadAt});
  auto Hobs = ErrorLevelHobs(*Emu);
  ASSERT_EQ(Hobs.size(), 1u);
  EXPECT_EQ(Data, Hobs[0].Address + 24);
  std::vector<uint8_t> Expected = MakeRawHob(hobtype::GuidExtension, 0x20, guids::DebugMessageConfig.Bytes);
  Expected.insert(Expected.end(), Payload.begin(), Payload.end());
  EXPECT_EQ(Hobs[0].Bytes, Expected);
  // Of the HOB list, the module wrote the name and the payload alone.
  for (const GuestWrite& W : Emu->GuestWrites()) {
    if (W.Address >= Emu->HobListAddress() && W.Address < Emu->HobListAddress() + 0x10000) {
      EXPECT_GE(W.Address, Hobs[0].Address + 8);
      EXPECT_LE(W.Address + W.Size, Hobs[0].Address + 32);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fills, ErrorLevelHob, ::testing::Values(kDefaultMemoryFill, uint8_t{0}, uint8_t{0xFF}),
                         [](const auto& Info) { return "Fill" + Hex(Info.param); });

TEST_F(ModuleTest, AddGuidDataHobWithoutDataMakesNoHob) {
  EXPECT_EQ(Call("AddGuidDataHob", {0}), 0u);
  EXPECT_TRUE(ReportedAssertion(*Emu, kHobLib, "Data != ((void *) 0) || DataLength == 0"));
  EXPECT_TRUE(ErrorLevelHobs(*Emu).empty());
}

TEST_F(ModuleTest, FailingGetHobListIsReportedAndItsPointerReturned) {
  Make();
  Emu->Current().Overrides["GetHobList"] = {0x80000007, Emu->HobListAddress()};
  EXPECT_EQ(Call("FetchHobList", {}), Emu->HobListAddress());
  auto Sent = Messages(*Emu);
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].ErrorLevel, 0x80000000u);
  EXPECT_EQ(Sent[0].Format, "\nASSERT_EFI_ERROR (Status = %r)\n");
  EXPECT_EQ(Get32(Sent[0].Arguments, 0), 0x80000007u);
  EXPECT_TRUE(ReportedAssertion(*Emu, kHobLib, "!EFI_ERROR (Status)"));
  EXPECT_EQ(Assertions(*Emu).size(), 1u);
}

TEST_F(ModuleTest, GetHobListSucceedingWithNullIsReported) {
  Make();
  Emu->Current().Overrides["GetHobList"] = {0, 0u};
  EXPECT_EQ(Call("FetchHobList", {}), 0u);
  EXPECT_TRUE(ReportedAssertion(*Emu, kHobLib, "HobList != ((void *) 0)"));
}

TEST_F(ModuleTest, CreateHobErrorWithAPointerGivesNull) {
  Make();
  Emu->Current().Overrides["CreateHob"] = {0x80000009, Emu->HobListAddress()};
  EXPECT_EQ(Call("CreateHobOfType", {32}), 0u);
  EXPECT_TRUE(ReportedAssertion(*Emu, kHobLib, "Hob != ((void *) 0)"));
  EXPECT_TRUE(Messages(*Emu).empty()) << "the status itself is not reported";
}

TEST_F(ModuleTest, ServicesPointerComesFromBelowTheIdt) {
  Make();
  EXPECT_EQ(Call("ReadPeiServicesPointer", {}), Emu->PeiServices());
  Emu->SetServicesPointerWord(0x00ABCDE0);
  EXPECT_EQ(Call("ReadPeiServicesPointer", {}), 0x00ABCDE0u);
}

// Both re-entry cycles end by themselves, with a bounded number of reports.
TEST_F(ModuleTest, ZeroWordBelowTheIdtEndsQuietly) {
  Scenario S;
  S.ZeroServicesPointer = true;
  DispatchResult Result = Boot(S);
  EXPECT_EQ(Result.EntryStatus, 0u) << "the entry point uses the pointer it is given";
  ASSERT_EQ(Result.Notifications.size(), 1u);
  EXPECT_EQ(Result.Notifications[0].Status, 0x80000006u) << "EFI_NOT_READY: no services to call";
  EXPECT_TRUE(ErrorLevelHobs(*Emu).empty());
  EXPECT_TRUE(Emu->StatusCodes().empty()) << "no report can be delivered without the pointer";
  EXPECT_EQ(Call("ReadPeiServicesPointer", {}), 0u);
  Call("EmitDebugMessage", {0x80000000, Emu->AllocString("x")});
  EXPECT_TRUE(Emu->StatusCodes().empty());
}

// A failing GetHobList that still hands back the list: the switch HOB in it
// silences the report of the failure too; the assertion is not gated.
TEST_F(ModuleTest, FailingGetHobListLeavingTheListKeepsTheSwitchHobInForce) {
  Scenario S;
  S.ExtraHobs = {MakeGuidHob(guids::DebugSwitchHob, std::vector<uint8_t>{0})};
  S.Overrides["GetHobList"] = {status::DeviceError, memmap::kHobBase};
  DispatchResult Result = Boot(S);
  ASSERT_EQ(Result.Notifications.size(), 1u);
  EXPECT_EQ(Result.Notifications[0].Status, 0u);
  EXPECT_EQ(ErrorLevelHobs(*Emu).size(), 1u);
  EXPECT_TRUE(Messages(*Emu).empty());
  ASSERT_EQ(Assertions(*Emu).size(), 1u) << DescribeStatusCodes(Emu->StatusCodes());
  EXPECT_TRUE(ReportedAssertion(*Emu, kHobLib, "!EFI_ERROR (Status)"));
}

TEST_F(ModuleTest, LastingGetHobListFailureIsReportedABoundedNumberOfTimes) {
  Scenario S;
  S.Overrides["GetHobList"] = {0x80000007};
  DispatchResult Result = Boot(S);
  ASSERT_EQ(Result.Notifications.size(), 1u);
  EXPECT_EQ(Result.Notifications[0].Status, 0u);
  EXPECT_EQ(ErrorLevelHobs(*Emu).size(), 1u);
  // The gate of the "HobErrorLevel" message fails once: one status message, its
  // assertion, the null list and the null walk start; then the message itself.
  auto Sent = Messages(*Emu);
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[0].Format, "\nASSERT_EFI_ERROR (Status = %r)\n");
  EXPECT_EQ(Sent[1].Format, "HobErrorLevel : 0x%X\n");
  EXPECT_TRUE(ReportedAssertion(*Emu, kHobLib, "!EFI_ERROR (Status)"));
  EXPECT_TRUE(ReportedAssertion(*Emu, kHobLib, "HobList != ((void *) 0)"));
  EXPECT_TRUE(ReportedAssertion(*Emu, kHobLib, "HobStart != ((void *) 0)"));
  EXPECT_EQ(Emu->StatusCodes().size(), 5u);
}

}  // namespace
}  // namespace pei::test
