/*
 * Builds status code records byte by byte and compares the console text made from them.
 * DebugRecord and AssertRecord lay out a payload and pass it to WithHeader, which puts the data
 * header in front. Arguments that are addresses are looked up in a fake guest memory, which the
 * ConsoleTest constructor fills before each test. The malformed cases damage one part of a record,
 * or point an argument at bad memory, and expect a line that says what is wrong. The last tests
 * cover the error level HOB line and the escaping of terminal text, which need no guest memory.
 */
#include "ConsoleFormatter.h"

#include <gtest/gtest.h>

#include "ByteOrder.h"
#include "ToolTestSupport.h"

namespace pei::console {
namespace {

using pei::testing::AppendLe;

constexpr uint32_t DebugType = 3;
constexpr uint32_t DebugValue = 0x03050000;
// Guest addresses, not host pointers: a test passes them as arguments, and the formatter reads the
// bytes that the ConsoleTest constructor mapped there.
constexpr uint32_t HelloAt = 0x1000;    // "hello"
constexpr uint32_t WideAt = 0x2000;     // u"Wörld"
constexpr uint32_t GuidAt = 0x3000;     // the DebugMessageConfig GUID
constexpr uint32_t TimeAt = 0x4000;     // 2026-12-25 08:05
// Must stay outside the ranges the constructor maps, or the cases for addresses outside memory
// would find data.
constexpr uint32_t Unmapped = 0x9000;

// One packed argument; Width is the number of bytes it takes in the argument area, 4 or 8.
struct Arg {
  uint64_t Value;
  size_t Width;
};
// The width has to fit the conversion: %x takes 4 bytes and %lx takes 8. A wrong one shifts the
// arguments after it.
Arg A32(uint32_t V) { return {V, 4}; }
Arg A64(uint64_t V) { return {V, 8}; }

// The header is 20 bytes: its own size in 2, the payload size in 2 and the 16 of the type GUID.
// R.Data holds header and payload together, so payload offset 0 is R.Data[20]. Nothing is mapped
// at DataAddress; the bytes come from R.Data.
StatusCodeRecord WithHeader(uint32_t Type, uint32_t Value, const Guid& DataType, const std::vector<uint8_t>& Payload) {
  StatusCodeRecord R;
  R.Type = Type;
  R.Value = Value;
  R.DataAddress = 0x7000;
  AppendLe(R.Data, 20, 2);
  AppendLe(R.Data, Payload.size(), 2);
  pei::AppendBytes(R.Data, DataType.Bytes);
  pei::AppendBytes(R.Data, Payload);
  return R;
}

// A DEBUG_MESSAGE_RECORD as the module packs it.
StatusCodeRecord DebugRecord(uint32_t Level, const std::string& Format, const std::vector<Arg>& Args = {}) {
  std::vector<uint8_t> Record;
  AppendLe(Record, Level, 4);
  std::vector<uint8_t> Area;
  for (const auto& A : Args) AppendLe(Area, A.Value, A.Width);
  // Unused argument bytes are 0xCC and not zero, so a conversion that reads too far prints visible
  // rubbish. With the 4 bytes of the level, the format starts at payload byte 100.
  Area.resize(96, 0xCC);
  pei::AppendBytes(Record, Area);
  Record.insert(Record.end(), Format.begin(), Format.end());
  // Bytes after the NUL show that the format ends there and not at the end of the record.
  pei::AppendBytes(Record, std::vector<uint8_t>{0, 0xCC, 0xCC, 0xCC, 0xCC});
  return WithHeader(DebugType, DebugValue, guids::StatusCodeDataTypeDebug, Record);
}

// The line number lies at payload byte 20 and the two strings follow each other from byte 32, each
// with its NUL. The bytes around the number are filled with 0xEE, so reading it from a wrong
// offset gives a wrong line.
StatusCodeRecord AssertRecord(uint32_t Line, const std::string& File, const std::string& Condition) {
  std::vector<uint8_t> Record(20, 0xEE);
  AppendLe(Record, Line, 4);
  Record.resize(32, 0xEE);
  Record.insert(Record.end(), File.begin(), File.end());
  Record.push_back(0);
  Record.insert(Record.end(), Condition.begin(), Condition.end());
  Record.push_back(0);
  return WithHeader(0x90000002, 0x03050007, guids::StatusCodeSpecificData, Record);
}

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    Memory.MapString(HelloAt, "hello");
    // UTF-16 in little-endian order: F6 00 is ö, and the last two zeros are the terminator.
    Memory.Map(WideAt, {'W', 0, 0xF6, 0, 'r', 0, 'l', 0, 'd', 0, 0, 0});
    Memory.Map(GuidAt, {guids::DebugMessageConfig.Bytes.begin(), guids::DebugMessageConfig.Bytes.end()});
    // EA 07 is 0x07EA = 2026, then month 12, day 25, 08:05 and 30 seconds, which %t does not
    // print.
    Memory.Map(TimeAt, {0xEA, 0x07, 12, 25, 8, 5, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  }
  // The full path to the printed line, level prefix included; tests of the bare text or the flags
  // call DecodeStatusCode instead.
  std::string Show(const StatusCodeRecord& R) const { return FormatStatusCode(R, Memory.Reader()); }
  pei::testing::FakeGuestMemory Memory;
};

struct FormatCase {
  const char* Name;
  std::string Format;
  std::vector<Arg> Args;
  std::string Expected;
};

// Takes WithParamInterface and not TestWithParam, because the fixture already gets ::testing::Test
// through ConsoleTest.
class FormatTest : public ConsoleTest, public ::testing::WithParamInterface<FormatCase> {};

// Compares the decoded text before the outer newlines are dropped, so a trailing \n stays in the
// expected string. If decoding fails, the assertion prints the reason.
TEST_P(FormatTest, TextMatchesConsole) {
  const auto& C = GetParam();
  auto D = DecodeStatusCode(DebugRecord(0x40, C.Format, C.Args), Memory.Reader());
  ASSERT_EQ(D.Kind, RecordKind::DebugMessage) << D.Problem;
  EXPECT_EQ(D.Text, C.Expected);
}

// Several cases have a second item to show how many bytes the first one took. In "%ls %li %d" the
// l does not widen s or i: had %li taken 8 bytes, %d would miss the 9. "%#x" is printed as it
// stands and takes no argument, so the following %d gets the 3. A star width of -4 means
// left-justified in 4 columns. "%-08.3lx" of 0xAB gives three digits, 0ab, and then five blanks,
// as the minus overrides the zero padding.
INSTANTIATE_TEST_SUITE_P(
    Conversions, FormatTest,
    ::testing::Values(
        FormatCase{"HobErrorLevel", "HobErrorLevel : 0x%X\n", {A32(0x8800004F)}, "HobErrorLevel : 0x8800004F\n"},
        FormatCase{"LowerHex", "%x", {A32(0xBEEF)}, "beef"},
        FormatCase{"Signed", "%d %i", {A32(static_cast<uint32_t>(-5)), A32(42)}, "-5 42"},
        FormatCase{"Unsigned", "%u", {A32(0xFFFFFFFF)}, "4294967295"},
        FormatCase{"LongHex", "%lx|%LX", {A64(0x123456789A), A64(0xFEDCBA9876543210)}, "123456789a|FEDCBA9876543210"},
        FormatCase{"LongSigned", "%ld", {A64(static_cast<uint64_t>(-1))}, "-1"},
        FormatCase{"LongOnlyWidensPXxdu", "%ls %li %d", {A32(WideAt), A32(7), A32(9)}, "W\xC3\xB6rld 7 9"},
        FormatCase{"LeftJustified", "[%-5d]", {A32(42)}, "[42   ]"},
        FormatCase{"ZeroPadKeepsSign", "[%05d]", {A32(static_cast<uint32_t>(-42))}, "[-0042]"},
        FormatCase{"PlusAndSpace", "%+d % d %+u", {A32(7), A32(7), A32(7)}, "+7  7 7"},
        FormatCase{"Thousands", "%,u %,d", {A32(1234567), A32(static_cast<uint32_t>(-1000))}, "1,234,567 -1,000"},
        FormatCase{"ZeroPaddedHex", "%08X", {A32(0xBEEF)}, "0000BEEF"},
        FormatCase{"Precision", "%.3d|%-08.3lx|", {A32(5), A64(0xAB)}, "005|0ab     |"},
        FormatCase{"StarWidth", "[%*d]", {A32(5), A32(42)}, "[   42]"},
        FormatCase{"NegativeStarLeftJustifies", "[%*d]", {A32(static_cast<uint32_t>(-4)), A32(1)}, "[1   ]"},
        FormatCase{"StarPrecisionOnString", "%.*a", {A32(3), A32(HelloAt)}, "hel"},
        FormatCase{"AsciiString", "<%a> <%7a>", {A32(HelloAt), A32(HelloAt)}, "<hello> <  hello>"},
        FormatCase{"Ucs2String", "%s|%S", {A32(WideAt), A32(WideAt)}, "W\xC3\xB6rld|W\xC3\xB6rld"},
        FormatCase{"Character", "%c%c", {A32('O'), A32('K')}, "OK"},
        FormatCase{"Guid", "%g", {A32(GuidAt)}, "091AAE73-6D75-479E-8D16-8E38D8C858C6"},
        FormatCase{"Time", "%t", {A32(TimeAt)}, "12/25/2026  08:05"},
        FormatCase{"StatusNames", "%r, %r, %r", {A32(0x80000002), A32(0xA0000002), A32(4)},
                   "EFI_INVALID_PARAMETER, EFI_NOT_AVAILABLE_YET, EFI_WARN_BUFFER_TOO_SMALL"},
        FormatCase{"UnknownStatusInHex", "%r", {A32(0x8000001D)}, "0x8000001D"},
        FormatCase{"Pointer", "%p %lp", {A32(0x1234), A64(0x1234)}, "00001234 0000000000001234"},
        FormatCase{"PercentTakesNoValue", "100%% %d", {A32(3)}, "100% 3"},
        FormatCase{"HashStopsTheItem", "%#x %d", {A32(3)}, "%#x 3"},
        FormatCase{"ItemCutByEnd", "50%*", {A32(9)}, "50%*"},
        FormatCase{"EmptyFormat", "", {}, ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// 0x80000042 is 0x80000000 + 0x40 + 0x2. The second record has a newline at both ends, and neither
// reaches the line.
TEST_F(ConsoleTest, DebugMessageShowsLevelNamesAndDropsOuterNewlines) {
  EXPECT_EQ(Show(DebugRecord(0x80000042, "HobErrorLevel : 0x%X\n", {A32(0x8800004F)})),
            "[INFO|ERROR|WARN] HobErrorLevel : 0x8800004F");
  EXPECT_EQ(Show(DebugRecord(0x80000000, "\nASSERT_EFI_ERROR (Status = %r)\n", {A32(0x8000000E)})),
            "[ERROR] ASSERT_EFI_ERROR (Status = EFI_NOT_FOUND)");
}

// The flag does not stop decoding: FormatTest gets normal text for %i and %,d. The last format
// mixes flags, precision, l, a star and %%, and none of these may raise it.
TEST_F(ConsoleTest, FormatsTheModulePacksDifferentlyAreFlagged) {
  EXPECT_TRUE(DecodeStatusCode(DebugRecord(0x40, "%i", {A32(1)}), Memory.Reader()).PackingMismatch);
  EXPECT_TRUE(DecodeStatusCode(DebugRecord(0x40, "%,d", {A32(1)}), Memory.Reader()).PackingMismatch);
  EXPECT_FALSE(DecodeStatusCode(DebugRecord(0x40, "%-08.3lx %*d %%", {A64(1), A32(1), A32(1)}), Memory.Reader())
                   .PackingMismatch);
}

TEST_F(ConsoleTest, AssertionRecordShowsFileLineAndCondition) {
  EXPECT_EQ(Show(AssertRecord(12, "Library/BaseLib/String.cpp", "String != ((void *) 0)")),
            "ASSERT Library/BaseLib/String.cpp(12): String != ((void *) 0)");
  EXPECT_EQ(Show(AssertRecord(0, "", "")), "ASSERT (0): ");
}

// The byte count and the dump cover the payload alone, without the 20-byte header. A record with
// no data at all is valid and prints "no data"; it is not treated as a cut header.
TEST_F(ConsoleTest, OtherStatusCodeShowsTypeValueAndData) {
  auto R = WithHeader(0x00000001, 0x03051001, guids::StatusCodeSpecificData, {0x01, 0xAB});
  EXPECT_EQ(Show(R),
            "[PROGRESS] Type 0x00000001 Value 0x03051001 Instance 0 Data 335984BD-E805-409A-B8F8-D27ECE5FF7A6 "
            "(2 bytes): 01 ab");
  StatusCodeRecord NoData;
  NoData.Type = 0x40000002;
  NoData.Value = 5;
  EXPECT_EQ(Show(NoData), "[ERROR CODE] Type 0x40000002 Value 0x00000005 Instance 0 no data");
}

struct MalformedCase {
  const char* Name;
  // A function, so the record is built when the test runs.
  std::function<StatusCodeRecord()> Make;
  // A fragment of the message, so a case does not depend on the wording around it.
  std::string Problem;
};

class MalformedTest : public ConsoleTest, public ::testing::WithParamInterface<MalformedCase> {};

// rfind with position 0 can match only at the start, which makes it a test of the prefix.
TEST_P(MalformedTest, ShownAsMalformed) {
  std::string Line = Show(GetParam().Make());
  EXPECT_EQ(Line.rfind("[malformed ", 0), 0u) << Line;
  EXPECT_NE(Line.find(GetParam().Problem), std::string::npos) << Line;
}

// Takes the record by value, so the change stays in this copy. It touches Data alone, which lets
// header and payload be made to disagree.
StatusCodeRecord Mutated(StatusCodeRecord R, const std::function<void(std::vector<uint8_t>&)>& Change) {
  Change(R.Data);
  return R;
}

// D[0] is the low byte of the header size and D[2] that of the payload size. A payload of 100
// bytes ends just where the format would begin. HelloAt + 4 leaves the o and its NUL, which make
// one UTF-16 unit and no terminator. An assertion needs 34 bytes, 32 plus the NULs of two empty
// strings, so 33 is one short. With "f.c" as its file, the condition starts at 32 + 4 = 36, and
// D.back() is the NUL that ends it.
INSTANTIATE_TEST_SUITE_P(
    Records, MalformedTest,
    ::testing::Values(
        MalformedCase{"HeaderCut", [] { return Mutated(DebugRecord(0x40, "x"), [](auto& D) { D.resize(10); }); },
                      "shorter than its 20-byte header"},
        MalformedCase{"HeaderSizeTooSmall", [] { return Mutated(DebugRecord(0x40, "x"), [](auto& D) { D[0] = 16; }); },
                      "HeaderSize 16"},
        MalformedCase{"SizeDisagrees", [] { return Mutated(DebugRecord(0x40, "x"), [](auto& D) { D[2] += 1; }); },
                      "differs from the"},
        MalformedCase{"NoRoomForFormat",
                      [] { return WithHeader(DebugType, DebugValue, guids::StatusCodeDataTypeDebug, std::vector<uint8_t>(100)); },
                      "no room for its format"},
        MalformedCase{"FormatWithoutNul",
                      [] {
                        // 100 zero bytes fill the level and the arguments; the eight letters after
                        // them are the format, with no NUL up to the end.
                        std::vector<uint8_t> Record(100, 0);
                        Record.insert(Record.end(), 8, 'A');
                        return WithHeader(DebugType, DebugValue, guids::StatusCodeDataTypeDebug, Record);
                      },
                      "has no NUL"},
        MalformedCase{"StringOutsideMemory", [] { return DebugRecord(0x40, "%a\n", {A32(Unmapped)}); },
                      "debug record \"%a\\n\": %a string at 0x00009000 is outside guest memory"},
        MalformedCase{"NullGuid", [] { return DebugRecord(0x40, "%g", {A32(0)}); }, "%g GUID at 0x00000000"},
        MalformedCase{"TimeOutsideMemory", [] { return DebugRecord(0x40, "%t", {A32(Unmapped)}); }, "%t time"},
        MalformedCase{"WideStringRunsOffMemory", [] { return DebugRecord(0x40, "%s", {A32(HelloAt + 4)}); },
                      "%s string"},
        MalformedCase{"ArgumentsPastTheArea",
                      [] {
                        // 25 items of 4 bytes need 100, but the area holds 96. The 24 values fill
                        // it exactly, so the last %d would read its number from the format text.
                        std::string Format;
                        for (int I = 0; I < 25; ++I) Format += "%d";
                        return DebugRecord(0x40, Format, std::vector<Arg>(24, A32(1)));
                      },
                      "runs past the 96-byte argument area"},
        MalformedCase{"AssertionTooShort",
                      [] { return WithHeader(0x90000002, 0x03050007, guids::StatusCodeSpecificData, std::vector<uint8_t>(33)); },
                      "shorter than 34"},
        MalformedCase{"AssertionConditionWithoutNul",
                      [] { return Mutated(AssertRecord(1, "f.c", "c"), [](auto& D) { D.back() = 'x'; }); },
                      "condition at byte 36 has no NUL"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Bits without a name are kept as hex and not dropped: 0x210 is POOL at 0x10 and the unnamed
// 0x200.
TEST(ErrorLevelHob, MaskInHexAndLevelNames) {
  EXPECT_EQ(FormatErrorLevelHob(0x80000042), "ErrorLevel HOB: 0x80000042 = INFO|ERROR|WARN");
  EXPECT_EQ(FormatErrorLevelHob(0x8800004F), "ErrorLevel HOB: 0x8800004F = INFO|ERROR|WARN|INIT|LOAD|FS|0x08000000");
  EXPECT_EQ(FormatErrorLevelHob(0x00000210), "ErrorLevel HOB: 0x00000210 = POOL|0x00000200");
  EXPECT_EQ(FormatErrorLevelHob(0), "ErrorLevel HOB: 0x00000000 = none");
}

struct TerminalCase {
  const char* Name;
  std::string Text;
  std::string Shown;
};

class TerminalText : public ::testing::TestWithParam<TerminalCase> {};

// Bytes that are escaped come out as \x and two hex digits, a newline as \n, so the result can be
// printed on one line.
TEST_P(TerminalText, EscapesWhatCouldDriveATerminal) { EXPECT_EQ(ForTerminal(GetParam().Text), GetParam().Shown); }

// Valid UTF-8 passes and a broken sequence is escaped byte by byte. C2 9B is U+009B, a control
// that some terminals take as the start of a command, while C2 A0, the first code point after that
// range, is kept. C0 AF is a slash in two bytes, ED A0 80 is U+D800 and F4 90 80 80 is U+110000,
// none of them legal UTF-8. The literals are split because a hex escape would swallow a following
// c or e, and the NUL case gives a length because the string would otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalText,
    ::testing::Values(TerminalCase{"PlainAsciiAndTab", "HobErrorLevel : 0x8800004F\tok", "HobErrorLevel : 0x8800004F\tok"},
                      TerminalCase{"Escape", "\x1b[2J", "\\x1b[2J"},
                      TerminalCase{"CarriageReturnBellDelete", "a\rb\x07" "c\x7f", "a\\x0db\\x07c\\x7f"},
                      TerminalCase{"NulInside", std::string("a\0b", 3), "a\\x00b"},
                      TerminalCase{"NewlineOnOneLine", "one\ntwo", "one\\ntwo"},
                      TerminalCase{"Utf8Kept", "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80", "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80"},
                      TerminalCase{"C1Control", "\xc2\x9b" "31m", "\\xc2\\x9b31m"},
                      TerminalCase{"LastC1AndFirstPrintable", "\xc2\x9f\xc2\xa0", "\\xc2\\x9f\xc2\xa0"},
                      TerminalCase{"StrayContinuation", "\x80x", "\\x80x"},
                      TerminalCase{"Overlong", "\xc0\xaf", "\\xc0\\xaf"},
                      TerminalCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      TerminalCase{"AboveUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                      TerminalCase{"CutShortAtTheEnd", "\xe2\x82", "\\xe2\\x82"},
                      TerminalCase{"LatinOneByte", "\xff\xfe", "\\xff\\xfe"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The second argument lets newlines through and nothing else here: the escape byte at the start of
// the second line is still shown as text.
TEST(TerminalText, KeepsNewlinesOfAMultiLineMessageWhenAsked) {
  EXPECT_EQ(ForTerminal("line one\n\x1b[1mline two", true), "line one\n\\x1b[1mline two");
}

}  // namespace
}  // namespace pei::console
