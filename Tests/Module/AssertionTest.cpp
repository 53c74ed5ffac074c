// The assertion record and its fitting rule: the description gives way first,
// the name only when it alone leaves no room.
#include "Firmware/FlashLoader.h"
#include "InputFile.h"
#include "MemoryMap.h"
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

// A string whose range runs past the top of the address space. On a board
// whose address 0 is memory, a length count that passes 0xFFFFFFFF goes on
// from address 0; the emulated platform keeps the low 64 KiB unmapped, so the
// count is let run on the string as it lies at the top of flash (its NUL on
// the last byte) and its answer is then made one more, as if the last byte
// were a character and the NUL lay at address 0: the range passes the top by
// its last byte alone.
constexpr uint32_t kTopRunover = 1;
constexpr std::string_view kTopString = "Library/Top.cpp";  // its NUL at 0xFFFFFFFF
constexpr uint32_t kTopStringAt = 0xFFFFFFFFu - kTopString.size();

// Answers the Call-th call of a function with Value in EAX: the return
// address is taken at the function's entry, the answer set when the caller's
// code resumes there.
class CallAnswer : public RunObserver {
 public:
  CallAnswer(Platform& P, std::string_view Function, uint32_t Call, uint32_t Value)
      : P(P), Entry(P.SymbolAddress(Function)), Call(Call), Value(Value) {}
  void OnBlock(uint32_t Address, uint32_t) override {
    if (Address == Entry && ++Calls == Call) ReturnTo = P.Read32(P.ReadRegister(GuestRegister::Esp));
    if (ReturnTo && Address == *ReturnTo) {
      P.WriteRegister(GuestRegister::Eax, Value);
      ReturnTo.reset();
      Answered = true;
    }
  }
  bool Answered = false;

 private:
  Platform& P;
  uint32_t Entry;
  uint32_t Call;
  uint32_t Value;
  uint32_t Calls = 0;
  std::optional<uint32_t> ReturnTo;
};

struct TopCase {
  const char* Name;
  bool NameAtTheTop;  // else the description lies there
};

class StringPastTheTop : public ModuleTest, public ::testing::WithParamInterface<TopCase> {
 protected:
  // The module's flash with kTopString on its last bytes.
  void SetUp() override {
    FlashLayout Flash = LoadFirmwareInput(ReadInputFile(ModuleImage(), InputKind::Firmware), "ErrorLevelPei");
    Flash.Peims[0].MapPath = BuildPath("ErrorLevelPei.map");
    Flash.Bytes.resize(memmap::kFlashWindowEnd - Flash.Base, 0xFF);
    std::copy(kTopString.begin(), kTopString.end(), Flash.Bytes.end() - kTopString.size() - 1);
    Flash.Bytes.back() = 0;
    Emu = std::make_unique<Platform>(std::move(Flash));
  }
};

// CopyBytes refuses the string's range, and its area goes out as NULs with
// the rest of the record cleared: the record holds no byte of the stack.
TEST_P(StringPastTheTop, IsRefusedAndGoesOutAsNuls) {
  const uint32_t Other = Emu->AllocString("f.c");
  const uint32_t Name = GetParam().NameAtTheTop ? kTopStringAt : Other;
  const uint32_t Description = GetParam().NameAtTheTop ? Other : kTopStringAt;
  const uint32_t RunsOver = static_cast<uint32_t>(kTopString.size()) + kTopRunover;
  CallAnswer Count(*Emu, "AsciiLength", GetParam().NameAtTheTop ? 1 : 2, RunsOver);
  Emu->AddObserver(Count);
  Call("ReportAssertion", {Name, 4242, Description});
  Emu->RemoveObserver(Count);
  ASSERT_TRUE(Count.Answered);

  ASSERT_EQ(Emu->StatusCodes().size(), 2u) << DescribeStatusCodes(Emu->StatusCodes());
  EXPECT_EQ(AsAssertion(Emu->StatusCodes()[0])->Condition, "(Length - 1) <= (0xFFFFFFFF - (UINTN)SourceBuffer)");
  std::vector<uint8_t> Expected(32, 0);
  Put32(Expected, 20, 4242);
  const std::vector<uint8_t> Refused(RunsOver + 1, 0);
  const std::vector<uint8_t> Copied = {'f', '.', 'c', 0};
  AppendBytes(Expected, GetParam().NameAtTheTop ? Refused : Copied);
  AppendBytes(Expected, GetParam().NameAtTheTop ? Copied : Refused);
  EXPECT_EQ(RecordData(Emu->StatusCodes()[1]), Expected);
}

INSTANTIATE_TEST_SUITE_P(Strings, StringPastTheTop,
                         ::testing::Values(TopCase{"FileName", true}, TopCase{"Description", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace pei::test
