// The debug message record: the level gate with and without the debug switch
// HOB, the record's sizes, and the packing walk over the format.
#include <cctype>

#include "ModuleFixture.h"

namespace pei::test {
namespace {

// Calls the module's debug message functions on an emulated platform and checks the status codes
// that come out. A fixture's SetUp builds the platform, with the HOBs a case asks for; Emit then
// places the format in guest memory and makes the call, and the test reads the reports back
// through Messages and Assertions. Reports pile up on a platform until it is cleared or made anew,
// so a test that sends several messages finds them in sending order. The larger case lists are
// generated, and their test names must outlive the generating function.
constexpr const char* kDebugLib = "Library/PeiDxeDebugLibReportStatusCode/DebugLib.cpp";

class DebugMessage : public ModuleTest {
 protected:
  void SetUp() override { Make(); }
  // Level and format address go in front of Args, as the function's two fixed parameters. Each
  // entry of Args is one 32-bit word, so a long value is passed as two entries, low half first.
  void Emit(uint32_t Level, const std::string& Format, std::vector<uint32_t> Args = {}) {
    Args.insert(Args.begin(), {Level, Emu->AllocString(Format)});
    Call("EmitDebugMessage", Args);
  }
};

// One gate run. Name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique within its suite.
struct GateCase {
  const char* Name;
  std::vector<std::vector<uint8_t>> SwitchHobPayloads;  // in list order
  uint32_t Level;
  bool Reported;
};

class LevelGate : public DebugMessage, public ::testing::WithParamInterface<GateCase> {
 protected:
  // Replaces the base SetUp instead of extending it, so the platform is built once and the switch
  // HOBs are in its list before the first message. An empty payload list adds no HOB at all.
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

// One bit shared with the mask is enough to pass: 0xFFFFFFFF is reported although most of its bits
// lie outside 0x8800004F. 0x77FFFFB0 is the mask's exact complement, so it shares none and is
// dropped even without a switch HOB.
INSTANTIATE_TEST_SUITE_P(
    Levels, LevelGate,
    ::testing::Values(GateCase{"HobErrorLevelLine", {}, 0x80000042, true},
                      GateCase{"SwitchZeroSilencesTheHobErrorLevelLine", {{0}}, 0x80000042, false},
                      GateCase{"AllBitsWithSwitchOn", {{1}}, 0xFFFFFFFF, true},
                      GateCase{"AllBitsOutsideTheMask", {}, 0x77FFFFB0, false},
                      GateCase{"AllBitsWithSwitchZero", {{0}}, 0xFFFFFFFF, false}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Every bit alone, against the fixed mask 0x8800004F, with each form of the
// debug switch HOB: only the first one in the list counts, and of it only its
// first payload byte.
struct SwitchForm {
  const char* Name;
  std::vector<std::vector<uint8_t>> Payloads;
  bool Silences;
};

// Silences is true exactly where the first byte of the first payload is 0. The two forms with two
// HOBs differ only in order, which shows that a later HOB neither restores nor removes the output.
const SwitchForm kSwitchForms[] = {
    {"NoSwitchHob", {}, false},
    {"SwitchZero", {{0}}, true},
    {"SwitchOne", {{1}}, false},
    {"SwitchFFWithZerosBehind", {{0xFF, 0, 0, 0}}, false},
    {"SwitchOneThenZero", {{1}, {0}}, false},
    {"SwitchZeroThenOne", {{0}, {1}}, true},
};

// Crosses 32 single-bit levels with the switch forms. Only bits 0 to 3, 6, 27 and 31 are in the
// mask, so bit 6 is reported with "SwitchOne" but not with "SwitchZero", and bit 4 is reported
// with neither.
std::vector<GateCase> EveryBitWithEverySwitchForm() {
  static std::vector<std::string> Names;  // the cases keep pointers to their names
  std::vector<GateCase> Cases;
  // Room for all names is taken up front, because a reallocation would move the strings and leave
  // the c_str() pointers already stored in the cases dangling. The vector is static so that the
  // names also outlive this call.
  Names.reserve(32 * std::size(kSwitchForms));
  for (const SwitchForm& Form : kSwitchForms)
    for (uint32_t Bit = 0; Bit < 32; Bit++) {
      Names.push_back("Bit" + std::to_string(Bit) + "_" + Form.Name);
      const uint32_t Level = 1u << Bit;
      Cases.push_back({Names.back().c_str(), Form.Payloads, Level, (Level & 0x8800004Fu) != 0 && !Form.Silences});
    }
  return Cases;
}

INSTANTIATE_TEST_SUITE_P(EveryBit, LevelGate, ::testing::ValuesIn(EveryBitWithEverySwitchForm()),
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
    // The override is set only after Make, since the list address it may hand out belongs to the
    // platform just built. With OutPointer left unset, a switch HOB can sit in the list and still
    // go unseen by the gate.
    ServiceOverride Failure{status::DeviceError};
    if (GetParam().ServiceLeavesTheList) Failure.OutPointer = Emu->HobListAddress();
    Emu->Current().Overrides["GetHobList"] = Failure;
  }
};

TEST_P(QuietGate, UsesTheListTheFailingServiceLeftAndReportsNoFailure) {
  Call("EmitDebugMessageQuietGate", {GetParam().Level, Emu->AllocString("quiet %d"), 5});
  // Counts every status code, not just messages, so an assertion about the failing service would
  // show up here as an extra report.
  ASSERT_EQ(Emu->StatusCodes().size(), GetParam().Reported ? 1u : 0u) << DescribeStatusCodes(Emu->StatusCodes());
  if (GetParam().Reported) {
    auto Sent = Messages(*Emu);
    ASSERT_EQ(Sent.size(), 1u);
    EXPECT_EQ(Sent[0].Format, "quiet %d");
    EXPECT_EQ(Get32(Sent[0].Arguments, 0), 5u);
  }
  EXPECT_EQ(Emu->ServiceCalls("GetHobList").size(), 1u) << "the list is read once, never again for a report";
}

// The pair with switch byte 0 and level 0x80000000 shows the rule: reported when the service
// leaves no list, silenced when it leaves one. The fixed mask applies either way, so 0x00000010
// and 0x00400000 are dropped.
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

// Make(S) replaces the platform that SetUp built. With GetHobList working, the switch HOB is found
// and silences a level that the fixed mask would let through.
TEST_F(DebugMessage, QuietGateWithAWorkingServiceIsTheUsualGate) {
  Scenario S;
  S.ExtraHobs.push_back(MakeGuidHob(guids::DebugSwitchHob, std::vector<uint8_t>{0}));
  Make(S);
  Call("EmitDebugMessageQuietGate", {0x80000000, Emu->AllocString("quiet")});
  EXPECT_TRUE(Emu->StatusCodes().empty());
}

// Both messages go to the same platform, and only the HOB list changes between them. A gate that
// remembered its first answer would let "after" through.
TEST_F(DebugMessage, SwitchHobAddedLaterTakesEffectFromTheNextMessage) {
  Emit(0x80000000, "before");
  Emu->ReplaceHobs(std::vector<std::vector<uint8_t>>{MakeGuidHob(guids::DebugSwitchHob, std::vector<uint8_t>{0})});
  Emit(0x80000000, "after");
  auto Sent = Messages(*Emu);
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Format, "before");
}

// The size is the format's length plus 105, of which 96 bytes are the argument area. 103
// characters give 208, the largest size sent here; 104 would give 209 and send nothing, not even
// an assertion. Sent[1] is therefore the empty format, the third call.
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

// A null format: its assertion first, then the gate as usual. Whether the
// level is filtered (by the fixed print mask or by the debug switch HOB) or
// passes, the assertion is the one report, and the gate reads the HOB list
// once. (Reported: whether a message with a format would pass.)
class NullFormat : public LevelGate {};

TEST_P(NullFormat, GivesExactlyOneReportTheAssertion) {
  Call("EmitDebugMessage", {GetParam().Level, 0});
  ASSERT_EQ(Emu->StatusCodes().size(), 1u) << DescribeStatusCodes(Emu->StatusCodes());
  EXPECT_TRUE(ReportedAssertion(*Emu, kDebugLib, "Format != ((void *) 0)"));
  EXPECT_EQ(Emu->ServiceCalls("GetHobList").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Levels, NullFormat,
                         ::testing::Values(GateCase{"FilteredByTheFixedMask", {}, 0x00000010, false},
                                           GateCase{"FilteredByTheSwitchHob", {{0}}, 0x80000000, false},
                                           GateCase{"PassingTheGate", {}, 0x80000000, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(DebugMessage, NullFormatIsReportedAndNothingIsRead) {
  Call("EmitDebugMessage", {0x80000000, 0});
  EXPECT_TRUE(ReportedAssertion(*Emu, kDebugLib, "Format != ((void *) 0)"));
  EXPECT_TRUE(Messages(*Emu).empty());
  EXPECT_EQ(Emu->ServiceCalls("GetHobList").size(), 1u) << "the gate runs as usual";
}

// Args are the 32-bit words passed to the call, and may be more than the format asks for; the
// surplus must not show up in Packed.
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
  // Padding the expectation to the full 96 bytes also checks that the unused rest of the area is
  // zero and that no surplus argument was stored.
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

// Each word repeats one byte, so word 2 is 0x02020202 and its place in the area can be read off
// whatever the byte order. CountingBytes gives the same sequence as stored bytes.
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

// A "*" stores its word as soon as it is met, so "%*" at the end of a format still stores 3. A "#"
// ends its item, which leaves the "x" of "%#x" as plain text. The last two cases fill the area
// exactly: 24 words of 4 bytes or 12 long values of 8 make 96.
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

// Each conversion character, plain and marked "l" or "L", followed by a "%d"
// whose value shows how many arguments the conversion took.
enum class Takes { Nothing, Narrow, Wide };

// The trailing "%d" takes the first word the conversion left over. After "%q" that is 0x11111111,
// after "%s" 0x22222222 and after "%lx" 0x33333333, so the number of stored words tells the three
// outcomes apart.
std::vector<uint8_t> PackedFor(Takes What) {
  switch (What) {
    case Takes::Nothing: return Bytes32({0x11111111});
    case Takes::Narrow: return Bytes32({0x11111111, 0x22222222});
    case Takes::Wide: return Bytes32({0x11111111, 0x22222222, 0x33333333});
  }
  return {};
}

// Test names allow only letters, digits and underscores, so punctuation is spelled out: "%-lx"
// becomes "PctMinuslx". Characters without a word of their own all become "_", and two items
// differing only in those would clash, as names must be unique.
std::string CaseName(const std::string& Text) {
  std::string Name;
  for (char C : Text) {
    if (std::isalnum(static_cast<unsigned char>(C))) Name += C;
    else if (C == '%') Name += "Pct";
    else if (C == '*') Name += "Star";
    else if (C == '.') Name += "Dot";
    else if (C == '-') Name += "Minus";
    else if (C == '+') Name += "Plus";
    else if (C == ' ') Name += "Space";
    else if (C == '#') Name += "Hash";
    else Name += "_";
  }
  return Name;
}

std::vector<PackingCase> EveryConversion() {
  static std::vector<std::string> Names;
  std::vector<PackingCase> Cases;
  // The stored c_str() pointers need this vector never to reallocate. The loops below add 115
  // names, so the reserve must be raised if additions take the count past 200.
  Names.reserve(200);
  const std::vector<uint32_t> Args = {0x11111111, 0x22222222, 0x33333333};
  auto Add = [&](const std::string& Item, Takes What) {
    Names.push_back(CaseName(Item));
    Cases.push_back({Names.back().c_str(), Item + " %d", Args, PackedFor(What)});
  };
  for (char C : std::string("pXxdu")) {
    Add(std::string("%") + C, Takes::Narrow);
    Add(std::string("%l") + C, Takes::Wide);
    Add(std::string("%L") + C, Takes::Wide);
  }
  // These take one word whether marked or not: "l" and "L" widen only the five conversions of the
  // loop above.
  for (char C : std::string("sSagtcr")) {
    Add(std::string("%") + C, Takes::Narrow);
    Add(std::string("%l") + C, Takes::Narrow);
    Add(std::string("%L") + C, Takes::Narrow);
  }
  // Letter case matters here: "D", "U" and "P" store nothing although "d", "u" and "p" do. A
  // marker in front of an unknown conversion takes no word either.
  for (char C : std::string("%#iobneEfFGqDUPRTz")) {
    Add(std::string("%") + C, Takes::Nothing);
    Add(std::string("%l") + C, Takes::Nothing);
  }
  // Each flag and width character is passed over: the item still ends at its
  // conversion and the "l" before it still widens.
  for (char C : std::string(".-+ 0123456789")) {
    Add(std::string("%") + C + "lx", Takes::Wide);
    Add(std::string("%l") + C + "x", Takes::Wide);
    Add(std::string("%") + C + "s", Takes::Narrow);
  }
  // Nothing is widened here. The width takes 0x11111111, the value 0x22222222 and the trailing
  // "%d" 0x33333333, which leaves the same bytes as a wide conversion.
  Add("%*x", Takes::Wide);  // the width, then the value
  return Cases;
}

INSTANTIATE_TEST_SUITE_P(EveryConversion, Packing, ::testing::ValuesIn(EveryConversion()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// In "StarsAndWidths" the first item stores width 1 and value 2, the second width 3, precision 4
// and the long value 5, 6, and the third 7; the 8 is never asked for. In
// "NothingStoredBetweenValues" the scan goes on after "%#", since "%g" still stores 4.
INSTANTIATE_TEST_SUITE_P(
    MixedLists, Packing,
    ::testing::Values(
        PackingCase{"WideBetweenNarrow", "%a %lX %c", {1, 2, 3, 4}, Bytes32({1, 2, 3, 4})},
        PackingCase{"StarsAndWidths", "%*d|%-*.*lu|%+ 5x", {1, 2, 3, 4, 5, 6, 7, 8},
                    Bytes32({1, 2, 3, 4, 5, 6, 7})},
        PackingCase{"NothingStoredBetweenValues", "%r%%%q%Ld%#x%g", {1, 2, 3, 4, 5}, Bytes32({1, 2, 3, 4})},
        PackingCase{"LongAfterFlagsOnAPointer", "%08.4Lp%S", {0xA1, 0xA2, 0xA3}, Bytes32({0xA1, 0xA2, 0xA3})},
        PackingCase{"EndsInsideAnItemAfterAStar", "%d%-*", {9, 8, 7}, Bytes32({9, 8})}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The formats need 100, 104 and 100 bytes of the 96. In the third, 23 narrow values fill 92 bytes,
// so the long value starts inside the area and only its second half would run past the end.
// Counting(26) supplies enough words for the hungriest format, 13 long values.
TEST_F(DebugMessage, AValuePastTheAreaIsReportedAndTheMessageDropped) {
  for (const std::string& Format : {Repeat("%d", 25), Repeat("%lx", 13), Repeat("%d", 23) + "%ld"}) {
    // Without this, the assertion reported for one format would satisfy the check for the next.
    Emu->ClearStatusCodes();
    Emit(0x80000000, Format, Counting(26));
    EXPECT_TRUE(Messages(*Emu).empty()) << Format;
    EXPECT_TRUE(ReportedAssertion(*Emu, kDebugLib, "(CHAR8 *)BaseListMarker <= FormatString")) << Format;
  }
}

}  // namespace
}  // namespace pei::test
