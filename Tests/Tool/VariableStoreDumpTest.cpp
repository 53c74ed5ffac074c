/*
 * Checks the reader of variable store images against images made by BuildVariableStoreImage, bare
 * or inside an NV-storage volume. The tests build an image from variables with chosen states,
 * parse it, and compare offsets, liveness and data. For malformed input, one good image is damaged
 * at a few bytes and the complete error text is compared, so the offsets in those cases depend on
 * the exact layout the writer produces.
 */
#include "VariableStoreDump.h"

#include <gtest/gtest.h>

#include "DebugConfig.h"
#include "Error.h"

namespace pei::vars {
namespace {

constexpr Guid GlobalVariable = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr uint32_t NvBsRt = 7;
// Offsets in the images the writer builds.
constexpr size_t FvHeaderLength = 0x48;
// The first variable header follows the store header directly: at 0x1C in a bare store and at 0x48
// + 0x1C = 0x64 inside a volume.
constexpr size_t StoreHeaderSize = 0x1C;

// Instances made here share GUID, name and attributes; the preset is what tells them apart in the
// parsed result.
Variable Config(uint8_t Preset) {
  return {guids::DebugMessageConfig, DebugMessageConfigName, NvBsRt, config::EncodePreset(Preset)};
}

struct Layout {
  const char* Name;
  bool Authenticated;
  bool WrapInNvFv;
};

class StoreRoundTrip : public ::testing::TestWithParam<Layout> {};

// Parsing keeps all three instances in image order with a Live flag, and LiveVariables then drops
// the dead one. Running over each Layout shows that header format and volume wrapping change the
// offsets but not this outcome.
TEST_P(StoreRoundTrip, LiveInstanceWinsOverDeletedOne) {
  std::vector<StoredVariable> Vars{{{GlobalVariable, u"Lang", NvBsRt, {'e', 'n', 'g'}}},
                                   {Config(0), state::Deleted},
                                   {Config(2), state::Added}};
  auto Image = BuildVariableStoreImage(Vars, GetParam().Authenticated, GetParam().WrapInNvFv);
  auto Store = ParseVariableStoreImage(Image, "nvram.bin");
  EXPECT_EQ(Store.Authenticated, GetParam().Authenticated);
  EXPECT_EQ(Store.InNvFv, GetParam().WrapInNvFv);
  EXPECT_EQ(Store.StoreOffset, GetParam().WrapInNvFv ? FvHeaderLength : 0u);
  ASSERT_EQ(Store.Variables.size(), 3u);
  EXPECT_EQ(Store.Variables[0].Name, u"Lang");
  EXPECT_EQ(Store.Variables[0].Offset, Store.StoreOffset + StoreHeaderSize);
  EXPECT_FALSE(Store.Variables[1].Live);
  EXPECT_TRUE(Store.Variables[2].Live);
  auto Live = LiveVariables(Store);
  const Variable* Found = Live.Find(guids::DebugMessageConfig, DebugMessageConfigName);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Found->Data, config::EncodePreset(2));
  EXPECT_EQ(Found->Attributes, NvBsRt);
  // Lang and the preset 2 record remain; the deleted preset 0 record is gone.
  EXPECT_EQ(Live.All().size(), 2u);
}

// Each Layout's Name becomes the suffix of its test's name, so names must be unique and hold just
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Formats, StoreRoundTrip,
                         ::testing::Values(Layout{"NormalBare", false, false}, Layout{"NormalInNvFv", false, true},
                                           Layout{"AuthenticatedBare", true, false},
                                           Layout{"AuthenticatedInNvFv", true, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(VariableStoreDump, FindsTheNvVolumeInsideAFlashImage) {
  auto Fv = BuildVariableStoreImage({{Config(1)}}, true, true);
  // Filler of 0xFF before and after the volume makes the parser search for it instead of finding
  // it at offset 0 or taking the file's end as its end.
  std::vector<uint8_t> Flash(0x3000, 0xFF);
  Flash.insert(Flash.end(), Fv.begin(), Fv.end());
  Flash.resize(Flash.size() + 0x1000, 0xFF);
  auto Store = ParseVariableStoreImage(Flash, "flash.bin");
  EXPECT_EQ(Store.FvOffset, 0x3000u);
  ASSERT_EQ(Store.Variables.size(), 1u);
  EXPECT_TRUE(Store.Variables[0].Live);
}

// LiveIndex counts from 0 in the order of States. With -1 the comparison in the test is false for
// each index, so every instance must be dead.
struct LiveCase {
  const char* Name;
  std::vector<uint8_t> States;  // of successive DebugMessageConfig instances
  int LiveIndex;                // -1: none
};

class LiveRule : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LiveRule, PicksTheLiveInstance) {
  std::vector<StoredVariable> Vars;
  // The index doubles as the preset, while GUID and name stay equal, so the instances compete for
  // being the live one.
  for (size_t I = 0; I < GetParam().States.size(); ++I) Vars.push_back({Config(static_cast<uint8_t>(I)), GetParam().States[I]});
  auto Parsed = ParseVariableStoreDump(BuildVariableStoreImage(Vars, false, false), "nvram.bin");
  for (int I = 0; I < static_cast<int>(Parsed.size()); ++I) EXPECT_EQ(Parsed[I].Live, I == GetParam().LiveIndex) << I;
}

INSTANTIATE_TEST_SUITE_P(
    States, LiveRule,
    ::testing::Values(LiveCase{"AddedAfterDeleted", {state::Deleted, state::Added}, 1},
                      LiveCase{"AddedBeatsInDeletedTransition", {state::InDeletedTransition, state::Added}, 1},
                      LiveCase{"InDeletedTransitionWhenNoAdded", {state::InDeletedTransition, state::HeaderValidOnly}, 0},
                      LiveCase{"OnlyDeleted", {state::Deleted, state::DeletedInTransition}, -1},
                      LiveCase{"HeaderValidOnlyIsNotLive", {state::HeaderValidOnly}, -1}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Break edits the finished image in place, after the writer has filled in sizes and checksum, so
// the rest of the image stays consistent and the parser gets as far as the damaged field.
struct BadDump {
  const char* Name;
  bool WrapInNvFv;
  std::function<void(std::vector<uint8_t>&)> Break;
  std::string Message;  // expected InputError text
};

class BadDumpTest : public ::testing::TestWithParam<BadDump> {};

TEST_P(BadDumpTest, IsAnInputErrorNamingTheOffset) {
  // In the bare image the store Size is 0x180 and the name starts at 0x3C. The name takes 0x26
  // bytes, 18 characters and a NUL of two bytes each, and the data 0x17. Cases count on this: the
  // last name character unit, the NUL, is at 0x3C + 0x24. A DataSize of 0xFFFFFFFF would make a
  // 32-bit sum of the two sizes wrap to 0x25, which looks small enough to fit.
  auto Image = BuildVariableStoreImage({{Config(0)}}, false, GetParam().WrapInNvFv);
  GetParam().Break(Image);
  try {
    ParseVariableStoreImage(Image, "nv.bin");
    FAIL() << "accepted";
  } catch (const InputError& E) {
    // The whole text is compared, so rewording a message or changing how its offset is printed
    // means updating the table below.
    EXPECT_EQ(std::string(E.what()), GetParam().Message);
  }
}

// First variable of a bare store: StartId @0x1C, State @0x1E, NameSize @0x24.
INSTANTIATE_TEST_SUITE_P(
    Breaks, BadDumpTest,
    ::testing::Values(
        BadDump{"NoStoreAtAll", false, [](auto& I) { I.assign(0x100, 0); },
                "nv.bin: offset 0x0: neither an NV-storage volume (\"_FVH\" with FFF12B8D-7696-4C8B-A985-2747075B4F50) "
                "nor a variable store header found"},
        BadDump{"VolumeCutShort", true, [](auto& I) { I.resize(0x800); },
                "nv.bin: offset 0x20: NV-storage volume FvLength 0x1000 runs past the end of the file (0x800 bytes)"},
        BadDump{"VolumeChecksum", true, [](auto& I) { I[0x36] ^= 1; },
                "nv.bin: offset 0x32: NV-storage volume header checksum is wrong (words sum to 0x1)"},
        BadDump{"VolumeHeaderLength", true, [](auto& I) { I[0x30] = 0x20; },
                "nv.bin: offset 0x30: NV-storage volume HeaderLength 0x20 is not an even size of at least 0x40"},
        BadDump{"StoreSizePastFile", false, [](auto& I) { I[0x12] = 1; },
                "nv.bin: offset 0x10: variable store Size 0x10180 runs past the end of its region at 0x180"},
        BadDump{"StoreSizePastVolume", true, [](auto& I) { I[0x48 + 0x11] = 0x10; },
                "nv.bin: offset 0x58: variable store Size 0x10B8 runs past the end of its region at 0x1000"},
        BadDump{"StoreNotFormatted", false, [](auto& I) { I[0x14] = 0xFF; },
                "nv.bin: offset 0x14: variable store Format 0xFF is not 0x5A (formatted)"},
        BadDump{"StoreNotHealthy", false, [](auto& I) { I[0x15] = 0xFF; },
                "nv.bin: offset 0x15: variable store State 0xFF is not 0xFE (healthy)"},
        BadDump{"BadStartId", false, [](auto& I) { I[0x1C] = 0x12; },
                "nv.bin: offset 0x1C: variable StartId 0x5512 is not 0x55AA"},
        BadDump{"NameSizePastStore", false, [](auto& I) { I[0x27] = 0x10; },
                "nv.bin: offset 0x24: variable of NameSize 0x10000026 and DataSize 0x17 runs past the end of the store "
                "at 0x180"},
        BadDump{"DataSizeWraps", false, [](auto& I) { std::fill_n(I.begin() + 0x28, 4, 0xFF); },
                "nv.bin: offset 0x24: variable of NameSize 0x26 and DataSize 0xFFFFFFFF runs past the end of the store "
                "at 0x180"},
        BadDump{"OddNameSize", false, [](auto& I) { I[0x24] = 0x25; },
                "nv.bin: offset 0x24: variable NameSize 0x25 is not an even size of at least 2"},
        BadDump{"NameWithoutNul", false, [](auto& I) { I[0x3C + 0x24] = 'x'; },
                "nv.bin: offset 0x3C: variable name of 38 bytes has no NUL"},
        BadDump{"HeaderCutByStoreEnd", false,
                [](auto& I) {
                  // Size is little-endian, so these two bytes turn 0x180 into 0x80.
                  I[0x10] = 0x80;  // the store now ends inside the second header
                  I[0x11] = 0;
                  // The first variable ends at 0x3C + 0x26 + 0x17 = 0x79, and the next header
                  // starts at the following multiple of 4, 0x7C. The StartId 0x55AA, low byte
                  // first, makes a header appear to begin there with just 4 bytes left before the
                  // store's end.
                  I[0x7C] = 0xAA;
                  I[0x7D] = 0x55;
                },
                "nv.bin: offset 0x7C: variable header runs past the end of the store at 0x80"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(VariableStoreDump, NamesStatesAndAttributes) {
  EXPECT_EQ(StateName(state::Added), "added");
  EXPECT_EQ(StateName(state::DeletedInTransition), "deleted");
  // A state without a name is printed as hex.
  EXPECT_EQ(StateName(0x5B), "0x5B");
  // 0x27 is 0x20 + 4 + 2 + 1, listed from the lowest bit up. A bit without a name falls back to
  // hex, as 0x100 does, and no bits at all give "0" rather than empty text.
  EXPECT_EQ(AttributeNames(0x27), "NV|BS|RT|TIME_AUTH");
  EXPECT_EQ(AttributeNames(0x100), "0x100");
  EXPECT_EQ(AttributeNames(0), "0");
}

}  // namespace
}  // namespace pei::vars
