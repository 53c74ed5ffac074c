// The debug message record: the level gate with and without the debug switch
// HOB, the record's sizes, and the packing walk over the format.
#include "ModuleFixture.h"

namespace pei::test {
namespace {

constexpr const char* kDebugLib = "Library/PeiDxeDebugLibReportStatusCode/DebugLib.cpp";

class DebugMessage : public ModuleTest {
 protected:
  void SetUp() override { Make(); }
  void Emit(uint32_t Level, const std::string& Format, std::vector<uint32_t> Args = {}) {
    Args.insert(Args.begin(), {Level, Emu->AllocString(Format)});
    Call("EmitDebugMessage", Args);
  }
};

struct GateCase {
  const char* Name;
  std::vector<std::vector<uint8_t>> SwitchHobPayloads;  // in list order
  uint32_t Level;
  bool Reported;
};

class LevelGate : public DebugMessage, public ::testing::WithParamInterface<GateCase> {
 protected:
  void SetUp() override {
    Scenario S;
    for (const auto& Payload : GetParam().SwitchHobPayloads)
      S.ExtraHobs.push_back(MakeGuidHob(guids::DebugSwitchHob, Payload));
    Make(S);
  }
};

TEST_P(LevelGate, ReportsWhenTheLevelMeetsTheMaskInForce) {
  Emit(GetParam().Level, "gate");
  auto Sent = Messages(*Emu);
  ASSERT_EQ(Sent.size(), GetParam().Reported ? 1u : 0u);
  if (GetParam().Reported) EXPECT_EQ(Sent[0].ErrorLevel, GetParam().Level) << "the caller's level, unmasked";
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LevelGate,
    ::testing::Values(GateCase{"HobErrorLevelLine", {}, 0x80000042, true}, GateCase{"Error", {}, 0x80000000, true},
                      GateCase{"Bit27Alone", {}, 0x08000000, true}, GateCase{"Pool", {}, 0x00000010, false},
                      GateCase{"Page", {}, 0x00000020, false}, GateCase{"Verbose", {}, 0x00400000, false},
                      GateCase{"SwitchZeroSilencesErrors", {{0}}, 0x80000000, false},
                      GateCase{"SwitchOneKeepsTheFixedMask", {{1}}, 0x80000000, true},
                      GateCase{"SwitchFFKeepsTheFixedMask", {{0xFF}}, 0x00000001, true},
                      GateCase{"SwitchFFStillFiltersVerbose", {{0xFF}}, 0x00400000, false},
                      GateCase{"OnlyTheFirstSwitchHobCountsOn", {{1}, {0}}, 0x80000000, true},
                      GateCase{"OnlyTheFirstSwitchHobCountsOff", {{0}, {1}}, 0x80000000, false}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The gate of the report of a failing GetHobList: it reads the list without
// reporting, and uses whatever pointer the failing service left.
struct QuietGateCase {
  const char* Name;
  std::optional<uint8_t> SwitchByte;  // nullopt: no debug switch HOB
  bool ServiceLeavesTheList;          // the failing GetHobList still hands back the list
  uint32_t Level;
  bool Reported;
};

class QuietGate : public DebugMessage, public ::testing::WithParamInterface<QuietGateCase> {
 protected:
  void SetUp() override {
    Scenario S;
    if (GetParam().SwitchByte)
      S.ExtraHobs.push_back(MakeGuidHob(guids::DebugSwitchHob, std::vector<uint8_t>{*GetParam().SwitchByte}));
    Make(S);
    ServiceOverride Failure{status::DeviceError};
    if (GetParam().ServiceLeavesTheList) Failure.OutPointer = Emu->HobListAddress();
    Emu->Current().Overrides["GetHobList"] = Failure;
  }
};

TEST_P(QuietGate, UsesTheListTheFailingServiceLeftAndReportsNoFailure) {
  Call("EmitDebugMessageQuietGate", {GetParam().Level, Emu->AllocString("quiet %d"), 5});
  ASSERT_EQ(Emu->StatusCodes().size(), GetParam().Reported ? 1u : 0u) << DescribeStatusCodes(Emu->StatusCodes());
  if (GetParam().Reported) {
    auto Sent = Messages(*Emu);
    ASSERT_EQ(Sent.size(), 1u);
    EXPECT_EQ(Sent[0].Format, "quiet %d");
    EXPECT_EQ(Get32(Sent[0].Arguments, 0), 5u);
  }
  EXPECT_EQ(Emu->ServiceCalls("GetHobList").size(), 1u) << "the list is read once, never again for a report";
}

INSTANTIATE_TEST_SUITE_P(
    FailingGetHobList, QuietGate,
    ::testing::Values(QuietGateCase{"NoListNoSwitchHob", std::nullopt, false, 0x80000000, true},
                      QuietGateCase{"NoListFixedMaskStillFilters", std::nullopt, false, 0x00000010, false},
                      QuietGateCase{"NoListSwitchHobUnseen", uint8_t{0}, false, 0x80000000, true},
                      QuietGateCase{"ListWithoutSwitchHob", std::nullopt, true, 0x80000000, true},
                      QuietGateCase{"ListWithSwitchHobOff", uint8_t{0}, true, 0x80000000, false},
                      QuietGateCase{"ListWithSwitchHobOn", uint8_t{1}, true, 0x08000000, true},
                      QuietGateCase{"ListWithSwitchHobOnStillFilters", uint8_t{1}, true, 0x00400000, false}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(DebugMessage, QuietGateWithAWorkingServiceIsTheUsualGate) {
  Scenario S;
  S.ExtraHobs.push_back(MakeGuidHob(guids::DebugSwitchHob, std::vector<uint8_t>{0}));
  Make(S);
  Call("EmitDebugMessageQuietGate", {0x80000000, Emu->AllocString("quiet")});
  EXPECT_TRUE(Emu->StatusCodes().empty());
}

TEST_F(DebugMessage, SwitchHobAddedLaterTakesEffectFromTheNextMessage) {
  Emit(0x80000000, "before");
  Emu->ReplaceHobs(std::vector<std::vector<uint8_t>>{MakeGuidHob(guids::DebugSwitchHob, std::vector<uint8_t>{0})});
  Emit(0x80000000, "after");
  auto Sent = Messages(*Emu);
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Format, "before");
}

TEST_F(DebugMessage, FormatLengthDecidesTheSize) {
  Emit(0x80000000, std::string(103, 'a'));
  Emit(0x80000000, std::string(104, 'b'));
  Emit(0x80000000, "");
  auto Sent = Messages(*Emu);
  ASSERT_EQ(Sent.size(), 2u) << "104 characters are dropped silently";
  EXPECT_EQ(Sent[0].Size, 208u);
  EXPECT_EQ(Sent[0].Format, std::string(103, 'a'));
  EXPECT_EQ(Sent[1].Size, 105u);
  EXPECT_EQ(Sent[1].Arguments, std::vector<uint8_t>(96, 0));
  EXPECT_TRUE(Assertions(*Emu).empty());
}

TEST_F(DebugMessage, NullFormatIsReportedAndNothingIsRead) {
  Call("EmitDebugMessage", {0x80000000, 0});
  EXPECT_TRUE(ReportedAssertion(*Emu, kDebugLib, "Format != ((void *) 0)"));
  EXPECT_TRUE(Messages(*Emu).empty());
}

struct PackingCase {
  const char* Name;
  std::string Format;
  std::vector<uint32_t> Args;
  std::vector<uint8_t> Packed;  // the argument area's leading bytes; the rest is 0
};

class Packing : public DebugMessage, public ::testing::WithParamInterface<PackingCase> {};

TEST_P(Packing, StoresTheValuesTheFormatAsksFor) {
  Emit(0x80000000, GetParam().Format, GetParam().Args);
  auto Sent = Messages(*Emu);
  ASSERT_EQ(Sent.size(), 1u);
  std::vector<uint8_t> Expected = GetParam().Packed;
  Expected.resize(96, 0);
  EXPECT_EQ(Sent[0].Arguments, Expected);
  EXPECT_EQ(Sent[0].Format, GetParam().Format);
  EXPECT_EQ(Sent[0].Size, GetParam().Format.size() + 105);
  EXPECT_TRUE(Assertions(*Emu).empty());
}

std::string Repeat(const std::string& Item, int Count) {
  std::string Out;
  for (int I = 0; I < Count; I++) Out += Item;
  return Out;
}

std::vector<uint32_t> Counting(int Count) {
  std::vector<uint32_t> Out;
  for (int I = 0; I < Count; I++) Out.push_back(0x01010101u * static_cast<uint32_t>(I + 1));
  return Out;
}

std::vector<uint8_t> CountingBytes(int Count) {
  std::vector<uint8_t> Out;
  for (int I = 0; I < Count; I++) Out.insert(Out.end(), 4, static_cast<uint8_t>(I + 1));
  return Out;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Packing,
    ::testing::Values(
        PackingCase{"HobErrorLevelLineTakesTheLowHalf", "HobErrorLevel : 0x%X\n", {0x8800004F, 0x00000000},
                    Bytes32({0x8800004F})},
        PackingCase{"PercentPercentStoresNothing", "100%% %d", {7}, Bytes32({7})},
        PackingCase{"FlagsWidthPrecisionLong", "%-08.3lx", {0x11223344, 0x55667788}, Bytes32({0x11223344, 0x55667788})},
        PackingCase{"StarTakesTheWidthFirst", "%*d", {5, 9}, Bytes32({5, 9})},
        PackingCase{"LongWidensOnlyNumbers", "%ls", {0x1234}, Bytes32({0x1234})},
        PackingCase{"LongPointer", "%lp", {1, 2}, Bytes32({1, 2})},
        PackingCase{"NarrowConversions", "%a%s%S%g%t%c%r", {1, 2, 3, 4, 5, 6, 7}, Bytes32({1, 2, 3, 4, 5, 6, 7})},
        PackingCase{"NumbersAreNarrowByDefault", "%p%X%x%d%u", {1, 2, 3, 4, 5}, Bytes32({1, 2, 3, 4, 5})},
        PackingCase{"UnknownConversionStoresNothing", "%i %q %d", {8}, Bytes32({8})},
        PackingCase{"HashStopsTheScan", "%#x", {1}, {}},
        PackingCase{"LongAtTheEndStoresNothing", "%L", {1}, {}},
        PackingCase{"StarAtTheEndStoresOneValue", "%*", {3, 4}, Bytes32({3})},
        PackingCase{"TwentyFourValuesFillTheArea", Repeat("%d", 24), Counting(24), CountingBytes(24)},
        PackingCase{"TwelveLongValuesFillTheArea", Repeat("%lx", 12), Counting(24), CountingBytes(24)}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(DebugMessage, AValuePastTheAreaIsReportedAndTheMessageDropped) {
  for (const std::string& Format : {Repeat("%d", 25), Repeat("%lx", 13), Repeat("%d", 23) + "%ld"}) {
    Emu->ClearStatusCodes();
    Emit(0x80000000, Format, Counting(26));
    EXPECT_TRUE(Messages(*Emu).empty()) << Format;
    EXPECT_TRUE(ReportedAssertion(*Emu, kDebugLib, "(CHAR8 *)BaseListMarker <= FormatString")) << Format;
  }
}

}  // namespace
}  // namespace pei::test
