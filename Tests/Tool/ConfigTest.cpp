/*
 * Checks how the debug level record maps to a level mask, how presets, level names and hex text
 * become record bytes, and how those bytes travel through variable files. The expected masks and
 * the switch table are written out as constants, so the encoder and the mask model are held
 * against fixed values and not just against each other. Record and AllSwitches build the input
 * bytes for most mask tests. The file tests at the end work with real files and links in the
 * test's temporary folder and remove a leftover link before they create their own.
 */
#include <gtest/gtest.h>

#include "DebugConfig.h"
#include "Error.h"
#include "HostFiles.h"
#include "ToolTestSupport.h"

namespace pei::config {
namespace {

// Sets the given (offset, value) pairs over zeros, so a case names just the bytes that matter:
// Record({{0, 3}, {5, 1}}) has 3 at byte 0, 1 at byte 5 and zeros elsewhere. Offsets must lie
// below Size, as the indexing is unchecked; a repeated offset keeps its last value.
std::vector<uint8_t> Record(std::initializer_list<std::pair<size_t, uint8_t>> Bytes, size_t Size = RecordSize) {
  std::vector<uint8_t> R(Size, 0);
  for (auto [At, Value] : Bytes) R[At] = Value;
  return R;
}

// Custom mode with the whole switch range set to Value. The mode byte stays 1 whatever Value is,
// so a case varies the switches alone.
std::vector<uint8_t> AllSwitches(uint8_t Value) {
  std::vector<uint8_t> R(RecordSize, 0);
  R[CustomModeOffset] = 1;
  std::fill(R.begin() + FirstSwitchOffset, R.begin() + FirstSwitchOffset + SwitchCount, Value);
  return R;
}

struct MaskCase {
  const char* Name;
  std::vector<uint8_t> Record;
  uint32_t Mask;
};

class MaskModelTest : public ::testing::TestWithParam<MaskCase> {};

// The mask is a pure function of the record bytes here, with no variable store or file involved.
TEST_P(MaskModelTest, MapsRecordToMask) { EXPECT_EQ(ConfigMaskModel(GetParam().Record), GetParam().Mask); }

// Byte 4 decides how the rest is read. While it is zero, byte 0 picks a preset and the switches
// are ignored; once it is non-zero, the switches count and the preset is ignored, so {0, 2} with
// {4, 0xFF} gives 0 and not preset 2's 0x80000000. Short records read as if zeros followed: {0, 0,
// 0, 0, 1, 1, 1} is custom mode with bytes 5 and 6 set, 0x1 | 0x2 = 0x3. Presets 5 and 255 both
// give 0, and bytes 1 to 3 and 22 change nothing.
INSTANTIATE_TEST_SUITE_P(
    Records, MaskModelTest,
    ::testing::Values(MaskCase{"AllZero", Record({}), 0x8800004F}, MaskCase{"Preset1", Record({{0, 1}}), 0x40},
                      MaskCase{"Preset2", Record({{0, 2}}), 0x80000000}, MaskCase{"Preset3", Record({{0, 3}}), 0x2},
                      MaskCase{"Preset4", Record({{0, 4}}), 0xFFFFFFCF}, MaskCase{"Preset5", Record({{0, 5}}), 0},
                      MaskCase{"Preset255", Record({{0, 255}}), 0},
                      MaskCase{"PresetIgnoresSwitches", Record({{0, 3}, {5, 1}, {21, 1}}), 0x2},
                      MaskCase{"CustomNoSwitches", Record({{0, 2}, {4, 0xFF}}), 0},
                      MaskCase{"AllSwitches", AllSwitches(1), 0x807B55CF},
                      MaskCase{"SwitchValuesAboveOne", AllSwitches(0xFF), 0x807B55CF},
                      MaskCase{"FirstAndLastSwitch", Record({{4, 1}, {5, 2}, {21, 0xFF}}), 0x80000001},
                      MaskCase{"UninterpretedBytes", Record({{1, 0xFF}, {2, 0xFF}, {3, 0xFF}, {22, 0xFF}}), 0x8800004F},
                      MaskCase{"ShortRecordZeroExtended", std::vector<uint8_t>{2}, 0x80000000},
                      MaskCase{"EmptyRecord", std::vector<uint8_t>{}, 0x8800004F},
                      MaskCase{"ShortCustomRecord", std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 1}, 0x3}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The limit lies between 23 bytes, the record's own size, and 24: one byte more and no mask is
// published at all, while a shorter record is extended with zeros and still counts.
TEST(PublishedMask, LongerRecordIsRefusedByGetVariable) {
  EXPECT_EQ(PublishedMask(Record({}, 23)), 0x8800004Fu);
  EXPECT_EQ(PublishedMask(Record({}, 24)), std::nullopt);
  EXPECT_NE(DescribeRecord(Record({}, 24)).find("EFI_BUFFER_TOO_SMALL, no HOB"), std::string::npos);
  EXPECT_NE(DescribeRecord(std::vector<uint8_t>{1}).find("zero-extended"), std::string::npos);
}

// The switches as the module reads them, written out here: switch N is
// record byte 5 + N and adds the N-th lowest bit of 0x807B55CF; the name is
// the customary one of that level bit.
struct SwitchCase {
  const char* Name;
  // Offset from the start of the record, not the switch number.
  size_t Byte;
  uint32_t Bit;
};
// The order is part of the test: TheSwitchListIsTheModulesOrder compares this table with the
// tool's list index by index. ERROR is switch 16, so byte 5 + 16 = 21. The bits skip values that
// have no switch, as from FS at 0x8 to INFO at 0x40.
constexpr SwitchCase kSwitchCases[] = {
    {"INIT", 5, 0x1},          {"WARN", 6, 0x2},        {"LOAD", 7, 0x4},          {"FS", 8, 0x8},
    {"INFO", 9, 0x40},         {"DISPATCH", 10, 0x80},  {"VARIABLE", 11, 0x100},   {"BM", 12, 0x400},
    {"BLKIO", 13, 0x1000},     {"NET", 14, 0x4000},     {"UNDI", 15, 0x10000},     {"LOADFILE", 16, 0x20000},
    {"EVENT", 17, 0x80000},    {"GCD", 18, 0x100000},   {"CACHE", 19, 0x200000},   {"VERBOSE", 20, 0x400000},
    {"ERROR", 21, 0x80000000},
};

class EachSwitch : public ::testing::TestWithParam<SwitchCase> {};

// Goes the full circle for one switch: name to record, record to mask, mask back to name.
// Comparing the entire record also shows that the encoder sets no other byte.
TEST_P(EachSwitch, AloneRoundTripsToItsBit) {
  const SwitchCase& S = GetParam();
  const std::vector<uint8_t> Alone = Record({{CustomModeOffset, 1}, {S.Byte, 1}});
  EXPECT_EQ(EncodeLevels(S.Name, "--levels"), Alone);
  EXPECT_EQ(ConfigMaskModel(Alone), S.Bit);
  // 0x80 has its lowest bit clear, so a model that tested bit 0 instead of the whole byte would
  // fail here.
  EXPECT_EQ(ConfigMaskModel(Record({{CustomModeOffset, 1}, {S.Byte, 0x80}})), S.Bit);  // any non-zero value
  EXPECT_EQ(DescribeMask(S.Bit), S.Name);
}

INSTANTIATE_TEST_SUITE_P(Switches, EachSwitch, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The tool's own list of switches is the written-out one, in record order.
TEST(Encode, TheSwitchListIsTheModulesOrder) {
  // Fatal, so that the loop cannot index past the end of a shorter list.
  ASSERT_EQ(Switches().size(), std::size(kSwitchCases));
  for (size_t I = 0; I < std::size(kSwitchCases); ++I) {
    EXPECT_EQ(Switches()[I].Name, kSwitchCases[I].Name) << I;
    EXPECT_EQ(Switches()[I].Bit, kSwitchCases[I].Bit) << I;
  }
}

// Index P of the table is the mask of preset P. Three ways must agree: the encoded bytes, the mask
// model applied to them and PresetMask. int(P) makes a failure print a number, where a uint8_t
// would print as a character.
TEST(Encode, EachPresetRecordMapsToItsMask) {
  constexpr uint32_t kPresetMasks[] = {0x8800004F, 0x40, 0x80000000, 0x2, 0xFFFFFFCF, 0};
  for (uint8_t P = 0; P < std::size(kPresetMasks); ++P) {
    EXPECT_EQ(EncodePreset(P), Record({{PresetLevelOffset, P}})) << int(P);
    EXPECT_EQ(ConfigMaskModel(EncodePreset(P)), kPresetMasks[P]) << int(P);
    EXPECT_EQ(PresetMask(P), kPresetMasks[P]) << int(P);
  }
}

// Every named level bit, in the tool's order, and an unnamed one in hex.
TEST(Describe, NamesEveryLevelBit) {
  // The names do not follow the bit values: INFO, ERROR and WARN come first, then the rest in
  // rising order. 0x08000000 has no name and closes the list as hex.
  EXPECT_EQ(DescribeMask(0x88FB55FF),
            "INFO|ERROR|WARN|INIT|LOAD|FS|POOL|PAGE|DISPATCH|VARIABLE|BM|BLKIO|NET|UNDI|LOADFILE|EVENT|GCD|CACHE|"
            "VERBOSE|MANAGEABILITY|0x08000000");
  EXPECT_EQ(DescribeMask(0x200), "0x00000200");
  EXPECT_EQ(DescribeMask(0), "none");
}

// INFO 0x40, ERROR 0x80000000 and WARN 0x2 add up to 0x80000042; the blank after the first comma
// is skipped.
TEST(Encode, LevelListIsCaseInsensitiveAndTakesDebugPrefix) {
  auto R = EncodeLevels("info, Error,DEBUG_WARN", "--levels");
  EXPECT_EQ(R.size(), RecordSize);
  EXPECT_EQ(ConfigMaskModel(R), 0x80000042u);
  EXPECT_EQ(ConfigMaskModel(EncodeLevels("", "--levels")), 0u);
}

// The offset counts characters in the list: "INFO," takes 0 to 4, so POOL starts at 5. POOL is a
// level name that DescribeMask knows, yet no record byte stands for it, so it is refused just like
// the made-up LOUD. The valid names are listed in record order.
TEST(Encode, BadLevelNamesListTheValidOnes) {
  try {
    EncodeLevels("INFO,POOL", "--levels");
    FAIL() << "POOL accepted";
  } catch (const InputError& E) {
    EXPECT_STREQ(E.what(),
                 "--levels: offset 5: level 'POOL' has no switch in the record; valid: INIT,WARN,LOAD,FS,INFO,DISPATCH,"
                 "VARIABLE,BM,BLKIO,NET,UNDI,LOADFILE,EVENT,GCD,CACHE,VERBOSE,ERROR");
  }
  EXPECT_THROW(EncodeLevels("LOUD", "--levels"), InputError);
}

struct HexCase {
  const char* Name;
  std::string Text;
  std::vector<uint8_t> Bytes;
};
class HexTest : public ::testing::TestWithParam<HexCase> {};
TEST_P(HexTest, Parses) { EXPECT_EQ(ParseHex(GetParam().Text, "--record"), GetParam().Bytes); }
// Blank, colon and dash may stand between bytes, and a leading 0x is dropped.
INSTANTIATE_TEST_SUITE_P(Texts, HexTest,
                         ::testing::Values(HexCase{"Plain", "00ff7A", {0x00, 0xFF, 0x7A}},
                                           HexCase{"Separated", "00 ff:7a-01", {0x00, 0xFF, 0x7A, 0x01}},
                                           HexCase{"Prefixed", "0x0102", {0x01, 0x02}}, HexCase{"Empty", "", {}}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The offset is that of the digit left alone, the 0 at 3, not of the g at 4. The inner catch
// checks the message and throws again because EXPECT_THROW has to see the exception leave the
// block.
TEST(Hex, BadTextNamesTheOffset) {
  EXPECT_THROW(
      {
        try {
          ParseHex("00 0g", "--record");
        } catch (const InputError& E) {
          EXPECT_STREQ(E.what(), "--record: offset 3: hex digit without its pair (bytes take two digits)");
          throw;
        }
      },
      InputError);
  // An odd number of digits leaves the last one without a pair.
  EXPECT_THROW(ParseHex("012", "--record"), InputError);
  EXPECT_THROW(ParseHex("zz", "--record"), InputError);
}

// 27 bytes are the 4 of the attributes and the 23 of the record. The name part is split off in
// front of the GUID, which holds dashes itself, and the folder is dropped. A file name without
// that form, such as cfg.var, falls back to the DebugMessageConfig name and GUID. File names carry
// the GUID in lower case, ToString gives it in upper case.
TEST(EfiVar, FileNameGivesNameAndGuid) {
  auto Bytes = EncodeEfiVar(RecordAttributes, EncodePreset(2));
  EXPECT_EQ(Bytes.size(), 27u);
  auto Named = ParseEfiVar(Bytes, "/tmp/x/Lang-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  EXPECT_TRUE(Named.NamedByFile);
  EXPECT_EQ(Named.Name, u"Lang");
  EXPECT_EQ(Named.VendorGuid.ToString(), "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  EXPECT_EQ(Named.Attributes, 7u);
  EXPECT_EQ(Named.Data, EncodePreset(2));
  auto Plain = ParseEfiVar(Bytes, "cfg.var");
  EXPECT_FALSE(Plain.NamedByFile);
  EXPECT_EQ(Plain.Name, u"DebugMessageConfig");
  EXPECT_EQ(Plain.VendorGuid, guids::DebugMessageConfig);
  EXPECT_EQ(EfiVarFileName(u"DebugMessageConfig", guids::DebugMessageConfig),
            "DebugMessageConfig-091aae73-6d75-479e-8d16-8e38d8c858c6");
}

// An efivarfs file written out here: the attributes word, then the data.
TEST(EfiVar, HandMadeFileReadsAttributesAndData) {
  // Fixed bytes catch what a round trip would miss, such as both directions using the wrong byte
  // order: 07 00 00 80 must read as 0x80000007. Four bytes alone are a valid file with no data.
  EXPECT_EQ(EncodeEfiVar(0x27, std::vector<uint8_t>{1, 2, 3}), (std::vector<uint8_t>{0x27, 0, 0, 0, 1, 2, 3}));
  const auto Read = ParseEfiVar(std::vector<uint8_t>{0x07, 0x00, 0x00, 0x80, 9, 8}, "hand.var");
  EXPECT_EQ(Read.Attributes, 0x80000007u);
  EXPECT_EQ(Read.Data, (std::vector<uint8_t>{9, 8}));
  EXPECT_TRUE(ParseEfiVar(std::vector<uint8_t>{7, 0, 0, 0}, "empty.var").Data.empty());
}

// Three bytes are one short of the attributes word.
TEST(EfiVar, FileWithoutAttributesIsRefused) {
  EXPECT_THROW(ParseEfiVar(std::vector<uint8_t>{7, 0, 0}, "short.var"), InputError);
}

// Writing under efivarfs would change a firmware variable of the running machine. The second path
// reaches the same folder through "..", so a plain comparison of the path's beginning would not
// catch it.
TEST(Files, WritesPlainFilesAndRefusesLiveEfivarfs) {
  pei::testing::TempFile File("config-test-record.bin");
  WriteFileBytes(File.Path, EncodePreset(1));
  EXPECT_EQ(File.Read(), EncodePreset(1));
  EXPECT_THROW(WriteFileBytes("/sys/firmware/efi/efivars/DebugMessageConfig-091aae73-6d75-479e-8d16-8e38d8c858c6",
                              EncodePreset(1)),
               InputError);
  EXPECT_THROW(WriteFileBytes("/sys/firmware/efi/../efi/efivars/x", EncodePreset(1)), InputError);
}

// The state a link swapped in between resolving the path and opening the file
// leaves: the resolved path ends in a link. It is refused, not followed.
TEST(Files, ALinkSwappedInAfterTheResolutionIsNotFollowed) {
  // WriteResolvedFile is called directly with a path that is itself a link, which stands in for
  // the race without needing one. The exception alone is not enough: the victim's bytes are read
  // back to show that nothing was written before the refusal.
  pei::testing::TempFile Victim("config-test-victim.bin", std::vector<uint8_t>{1, 2, 3});
  const std::string Swapped = ::testing::TempDir() + "config-test-swapped";
  // A link left by an aborted run would make create_symlink throw.
  std::filesystem::remove(Swapped);
  std::filesystem::create_symlink(Victim.Path, Swapped);
  EXPECT_THROW(WriteResolvedFile(Swapped, Swapped, EncodePreset(1)), InputError);
  EXPECT_EQ(Victim.Read(), (std::vector<uint8_t>{1, 2, 3}));
  std::filesystem::remove(Swapped);
}

// The target does not exist, so the path has to be worked out without it: "folder/.." cancels out
// and /nonexistent/target remains.
TEST(Files, DanglingLinksAreResolvedToWhereTheyPoint) {
  const std::string Link = ::testing::TempDir() + "config-test-dangling";
  std::filesystem::remove(Link);
  std::filesystem::create_symlink("/nonexistent/folder/../target", Link);
  EXPECT_EQ(ResolveFully(Link), "/nonexistent/target");
  std::filesystem::remove(Link);
}

}  // namespace
}  // namespace pei::config
