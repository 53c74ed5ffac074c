// The reader of FFS files and firmware volumes on a volume written byte by
// byte from the format's offsets (HandMadeVolume.h), not by the tool's writer
// (which shares its layout with the reader): what it must find there comes
// from literal tables. And the writer's file, walked by the same offsets.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "Error.h"
#include "Firmware/Ffs.h"
#include "Firmware/FirmwareVolume.h"
#include "HandMadeVolume.h"

namespace pei {
namespace {

using namespace hand;

struct WantSection {
  uint64_t Offset;
  uint8_t Type;
  uint32_t Size;
};
struct WantFile {
  uint64_t Offset;
  const char* Name;
  uint8_t Type, Attributes, State;
  bool Deleted;
  uint64_t Size;
  std::vector<WantSection> Sections;
};

const std::vector<WantFile> kWantFiles = {
    {0x48, kFileAText, 0x02, 0x40, 0xF8, false, 0x46, {{0x60, 0x19, 9}, {0x6C, 0x15, 10}, {0x78, 0x1B, 22}}},
    {0x90, kFileBText, 0x01, 0x00, 0xE8, true, 0x1C, {}},
    {0xB0, kFileBText, 0x01, 0x00, 0xF8, false, 0x1F, {}},
};

void ExpectFile(const FfsFile& Got, const WantFile& Want) {
  SCOPED_TRACE(std::string("file at ") + Hex(Want.Offset));
  EXPECT_EQ(Got.Offset, Want.Offset);
  EXPECT_EQ(Got.Name.ToString(), Want.Name);
  EXPECT_EQ(Got.Type, Want.Type);
  EXPECT_EQ(Got.Attributes, Want.Attributes);
  EXPECT_EQ(Got.State, Want.State);
  EXPECT_EQ(Got.Deleted, Want.Deleted);
  EXPECT_EQ(Got.HeaderSize, 0x18u);
  EXPECT_EQ(Got.Size, Want.Size);
  ASSERT_EQ(Got.Sections.size(), Want.Sections.size());
  for (size_t I = 0; I < Want.Sections.size(); ++I) {
    EXPECT_EQ(Got.Sections[I].Offset, Want.Sections[I].Offset) << I;
    EXPECT_EQ(Got.Sections[I].Type, Want.Sections[I].Type) << I;
    EXPECT_EQ(Got.Sections[I].HeaderSize, 4u) << I;
    EXPECT_EQ(Got.Sections[I].Size, Want.Sections[I].Size) << I;
  }
}

TEST(HandMadeVolume, ReadsTheHeaderEveryFileAndEverySection) {
  const Bytes B = HandMadeVolume();
  const FirmwareVolume V = ParseFirmwareVolume(B, 0, "hand.fv");
  EXPECT_EQ(V.FileSystem, guids::Ffs2);
  EXPECT_TRUE(V.KnownFileSystem);
  EXPECT_EQ(V.Length, kVolumeLength);
  EXPECT_EQ(V.Attributes, 0x800u);
  EXPECT_TRUE(V.ErasePolarity);
  EXPECT_EQ(V.HeaderLength, kHeaderLength);
  ASSERT_EQ(V.Blocks.size(), 1u);
  EXPECT_EQ(V.Blocks[0].NumBlocks, 1u);
  EXPECT_EQ(V.Blocks[0].Length, 0x1000u);
  ASSERT_EQ(V.Files.size(), kWantFiles.size());
  for (size_t I = 0; I < kWantFiles.size(); ++I) ExpectFile(V.Files[I], kWantFiles[I]);
  ASSERT_EQ(V.Files[0].Sections.size(), 3u);
  EXPECT_EQ(SectionText(B, V.Files[0].Sections[1]), "\"Hi\"");
  const FfsSection& Depex = V.Files[0].Sections[2];
  EXPECT_EQ(DescribeDepex(std::span(B).subspan(Depex.DataOffset(), Depex.DataSize())),
            std::string("PUSH ") + kPpiText + " END");
}

TEST(HandMadeVolume, FileAAloneIsALoneFfsFile) {
  const Bytes Volume = HandMadeVolume();
  const Bytes File(Volume.begin() + 0x48, Volume.begin() + 0x90);  // with its 2 bytes of padding
  FfsFile F = ParseLoneFfsFile(File, "a.ffs");
  WantFile Want = kWantFiles[0];
  Want.Offset = 0;
  for (WantSection& S : Want.Sections) S.Offset -= 0x48;
  ExpectFile(F, Want);
}

// One byte of the volume changed: each checksum and the state as the format
// defines them, and the free space, checked; the data of a deleted file not.
// (The sums: volume header checksum 0xCDD1, file A's header checksum 0x7F
// and data checksum 0x4F, as the format's sums of these bytes give them.)
struct DamageCase {
  const char* Name;
  size_t At;
  uint8_t Xor;
  const char* Error;  // nullptr: accepted
  size_t AlsoAt = 0;  // a second byte changed (0: none), e.g. a checksum kept right
  uint8_t AlsoXor = 0;
};

class HandMadeVolumeDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(HandMadeVolumeDamage, IsFoundAtItsOffset) {
  Bytes B = HandMadeVolume();
  B[GetParam().At] ^= GetParam().Xor;
  B[GetParam().AlsoAt] ^= GetParam().AlsoXor;
  std::string Got = "accepted";
  try {
    ParseFirmwareVolume(B, 0, "hand.fv");
  } catch (const InputError& E) {
    Got = E.what();
  }
  EXPECT_EQ(Got, GetParam().Error ? std::string("hand.fv: ") + GetParam().Error : "accepted");
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, HandMadeVolumeDamage,
    ::testing::Values(
        DamageCase{"VolumeHeaderChecksum", 0x32, 0x01,
                   "offset 0x32: volume header checksum 0xCDD0 is wrong (header words sum to 0xFFFF, not 0)"},
        DamageCase{"FileHeaderChecksum", 0x58, 0x01,
                   "offset 0x58: file header checksum 0x7E is wrong (header sums to 0xFF, not 0)"},
        DamageCase{"FileChecksum", 0x64, 0x01,  // a byte of "hello"
                   "offset 0x59: file checksum 0x4F is wrong (data and checksum sum to 0x1, not 0)"},
        DamageCase{"FixedFileChecksum", 0xC1, 0x01,
                   "offset 0xC1: file checksum 0xAB of a file without checksum attribute is not 0xAA"},
        DamageCase{"UndefinedStateBit", 0xC7, 0x40, "offset 0xC7: file state 0xB8 has undefined bits set"},
        DamageCase{"DataInTheFreeSpace", 0x800, 0xFF,
                   "offset 0x800: data in the free space of the volume (not erased to 0xFF)"},
        DamageCase{"DataOfADeletedFile", 0xA8, 0x01, nullptr},
        DamageCase{"OddVolumeHeaderLength", 0x30, 0x01,
                   "offset 0x30: volume header length 0x49 is not an even size of at least 0x48"},
        // File B's size 0x1F made 0x10, less than its header.
        DamageCase{"FileSmallerThanItsHeader", 0xC4, 0x0F, "offset 0xC4: file size 0x10 is smaller than its header (0x18)"},
        // The RAW section's size 9 made 2, less than its header; file A's
        // data checksum 0x4F made 0x56 to keep the data's sum at 0.
        DamageCase{"SectionSmallerThanItsHeader", 0x60, 0x0B,
                   "offset 0x60: section size 0x2 is smaller than its header (0x4)", 0x59, 0x19},
        // The depex section's size 0x16, which ends it at the file's end, made
        // 0x17; the data checksum 0x4F made 0x4E.
        DamageCase{"SectionOneBytePastItsFile", 0x78, 0x01,
                   "offset 0x78: PEI_DEPEX section of size 0x17 runs past the end of the file at 0x8E", 0x59, 0x01}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// --- The writer's file, walked by the format's offsets ----------------------------

Bytes ReadBuildFile(const std::string& Name) {
  std::ifstream In(std::string(PEI_BUILD_DIR) + "/" + Name, std::ios::binary);
  EXPECT_TRUE(In) << Name;
  return Bytes(std::istreambuf_iterator<char>(In), {});
}

TEST(WrittenFfsFile, HeaderAndSectionsLieAtTheirOffsets) {
  const Bytes F = ReadBuildFile("ErrorLevelPei.ffs");
  ASSERT_GE(F.size(), 0x18u);
  EXPECT_EQ(F[0x12], 0x06);  // PEIM
  EXPECT_EQ(F[0x13], 0x40);  // the data is checksummed
  EXPECT_EQ(Le(F, 0x14, 3), F.size());
  EXPECT_EQ(F[0x17], 0xF8);
  // The sections from 0x18, each 4-aligned, to the end of the file.
  std::vector<std::pair<uint8_t, uint32_t>> Sections;
  for (size_t At = 0x18; At < F.size(); At = (At + Le(F, At, 3) + 3) & ~size_t{3}) {
    ASSERT_LE(At + 4, F.size());
    ASSERT_GE(Le(F, At, 3), 4u);
    Sections.emplace_back(F[At + 3], static_cast<uint32_t>(At));
  }
  ASSERT_EQ(Sections.size(), 4u);
  EXPECT_EQ(Sections[0].first, 0x19);  // RAW: the pad that aligns the image
  EXPECT_EQ(Sections[1].first, 0x12);  // TE
  EXPECT_EQ(F[Sections[1].second + 4], 'V');
  EXPECT_EQ(F[Sections[1].second + 5], 'Z');
  EXPECT_EQ(Sections[2].first, 0x15);  // USER_INTERFACE: "ErrorLevelPei" in UCS-2
  EXPECT_EQ(Le(F, Sections[2].second, 3), 4u + 2 * 14);
  EXPECT_EQ(F[Sections[2].second + 4], 'E');
  EXPECT_EQ(Sections[3].first, 0x14);  // VERSION
}

}  // namespace
}  // namespace pei
