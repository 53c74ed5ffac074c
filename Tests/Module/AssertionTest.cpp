// The assertion record and its fitting rule: the description gives way first,
// the name only when it alone leaves no room.
#include "ModuleFixture.h"

namespace pei::test {
namespace {

// The record takes 34 bytes besides the stored characters, two of them the strings' NULs, and at
// most 200 in all. A name of 100 thus leaves 200 - 34 - 100 = 66 for the description, and a name
// can keep at most 166.
struct FitCase {
  const char* Name;
  size_t NameLength, DescriptionLength;
  size_t StoredName, StoredDescription, Size;
};

class AssertionFit : public ModuleTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(AssertionFit, KeepsTheRecordWithin200Bytes) {
  Make();
  std::string Name(GetParam().NameLength, 'n');
  std::string Description(GetParam().DescriptionLength, 'd');
  // Marks the last character, so a whole name can be told from one that lost its end: at length
  // 167 the stored 166 characters must hold no 'N'.
  if (!Name.empty()) Name.back() = 'N';
  Call("ReportAssertion", {Emu->AllocString(Name), 4242, Emu->AllocString(Description)});
  // Fatal, because the next line takes a reference to the first record.
  ASSERT_EQ(Emu->StatusCodes().size(), 1u);
  const StatusCodeRecord& R = Emu->StatusCodes()[0];
  EXPECT_EQ(R.Type, kAssertionType);
  EXPECT_EQ(R.Value, kAssertionValue);
  EXPECT_EQ(HeaderType(R), guids::StatusCodeSpecificData);
  auto A = AsAssertion(R);
  ASSERT_TRUE(A);
  EXPECT_EQ(A->Size, GetParam().Size);
  EXPECT_EQ(A->Line, 4242u);
  EXPECT_EQ(A->File, Name.substr(0, GetParam().StoredName));
  EXPECT_EQ(A->Condition, Description.substr(0, GetParam().StoredDescription));
  // Reserved bytes 0 to 19 and 24 to 31 are cleared.
  auto Data = RecordData(R);
  EXPECT_EQ(std::vector<uint8_t>(Data.begin(), Data.begin() + 20), std::vector<uint8_t>(20, 0));
  EXPECT_EQ(std::vector<uint8_t>(Data.begin() + 24, Data.begin() + 32), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(Data.back(), 0) << "the description's NUL ends the record";
}

INSTANTIATE_TEST_SUITE_P(Lengths, AssertionFit,
                         ::testing::Values(FitCase{"BothEmpty", 0, 0, 0, 0, 34},
                                           FitCase{"BothWholeShort", 10, 20, 10, 20, 64},
                                           FitCase{"ExactlyFull", 99, 67, 99, 67, 200},
                                           FitCase{"DescriptionShortened", 100, 80, 100, 66, 200},
                                           FitCase{"LongNameShortDescription", 124, 60, 124, 42, 200},
                                           FitCase{"NameLeavesAnEmptyDescription", 166, 10, 166, 0, 200},
                                           FitCase{"LongestWholeName", 166, 0, 166, 0, 200},
                                           FitCase{"NameShortened", 167, 5, 166, 0, 200},
                                           FitCase{"VeryLongName", 200, 50, 166, 0, 200}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(ModuleTest, AssertionIsNotGatedByTheDebugSwitchHob) {
  Scenario S;
  // A payload byte of 0 silences debug messages, as the level gate's tests show, yet the assertion
  // must still go out.
  S.ExtraHobs = {MakeGuidHob(guids::DebugSwitchHob, std::vector<uint8_t>{0})};
  Make(S);
  Call("ReportAssertion", {Emu->AllocString("f.c"), 1, Emu->AllocString("x")});
  EXPECT_EQ(Assertions(*Emu).size(), 1u);
}

TEST_F(ModuleTest, NullStringsAreNeverRead) {
  Make();
  Call("ReportAssertion", {0, 7, 0});
  auto All = Assertions(*Emu);
  // Guards the calls to back() below, which are undefined on an empty vector.
  ASSERT_FALSE(All.empty());
  // The two null strings are each reported by the length count; then the
  // record itself goes out with two empty strings.
  EXPECT_TRUE(ReportedAssertion(*Emu, "Library/BaseLib/String.cpp", "String != ((void *) 0)"));
  // The reports about the null strings come first, so the record asked for is the last one.
  EXPECT_EQ(All.back().Line, 7u);
  // The same size as for two empty strings: the fixed 34 bytes and no text.
  EXPECT_EQ(All.back().Size, 34u);
}

}  // namespace
}  // namespace pei::test
