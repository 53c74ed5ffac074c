// The flash image builder: the layout a PC's reset and our SEC rely on (the
// volume top file ending at 4 GiB with the reset vector's slots filled), the
// module's FFS byte for byte, and its refusals. The components here are
// stand-ins (the module's own PE32 image), as the builder does not look
// inside them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ByteOrder.h"
#include "Firmware/FfsFormat.h"
#include "Firmware/FlashImage.h"

namespace pei {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kFlashSize = 0x40000;
constexpr uint64_t kBfvOffset = 0x10000;
constexpr uint32_t kBfvBase = 0xFFFD0000;

Bytes ReadBuildFile(const std::string& Name) {
  std::ifstream In(std::string(PEI_BUILD_DIR) + "/" + Name, std::ios::binary);
  EXPECT_TRUE(In) << Name;
  return Bytes(std::istreambuf_iterator<char>(In), {});
}

// A reset vector blob: 0x40 bytes, its two slots (0x20 and 0x1C below its
// end) zero, every other byte telling its offset.
Bytes ResetVectorBlob() {
  Bytes Blob(0x40);
  for (size_t I = 0; I < Blob.size(); ++I) Blob[I] = static_cast<uint8_t>(0xC0 + I);
  std::fill_n(Blob.end() - 0x20, 8, 0);
  return Blob;
}

FlashImageParts StandInParts() {
  const PeImage Image = ParseImage(ReadBuildFile("ErrorLevelPei.efi"), "stand-in");
  FlashImageParts P;
  P.SecCore = {Image, guids::VolumeTopFile, "SecCore"};
  P.ResetVector = ResetVectorBlob();
  P.PeiCore = {Image, MakeGuid("9E2F1A8C-4D3B-4A71-8C5E-2B6F0D9A1E30"), "PeiCore"};
  P.VariablePei = {Image, MakeGuid("6C1D4E8A-2F3B-4C59-A7D1-3E5B9F0C2A41"), "VariablePei"};
  P.Peims = {{"ErrorLevelPei.ffs", ReadBuildFile("ErrorLevelPei.ffs"), false}};
  P.NvStorage = ReadBuildFile("Tests/Tool/nvram-auth.bin");
  return P;
}

TEST(FlashImage, EndsWithTheResetVectorAndFillsItsSlots) {
  const auto Parts = StandInParts();
  const Bytes Flash = BuildFlashImage(Parts);
  ASSERT_EQ(Flash.size(), kFlashSize);
  // The blob's last bytes are the flash's last bytes: the first instruction at 0xFFFFFFF0.
  EXPECT_TRUE(std::equal(Parts.ResetVector.end() - 0x18, Parts.ResetVector.end(), Flash.end() - 0x18));
  EXPECT_TRUE(std::equal(Parts.ResetVector.begin(), Parts.ResetVector.end() - 0x20,
                         Flash.end() - std::ptrdiff_t(Parts.ResetVector.size())));

  const FirmwareVolume Bfv = ParseFirmwareVolume(Flash, kBfvOffset, "flash");
  ASSERT_EQ(Bfv.Length, kFlashSize - kBfvOffset);
  const FfsFile& Top = Bfv.Files.back();
  EXPECT_EQ(Top.Name, guids::VolumeTopFile);
  EXPECT_EQ(Top.Type, ffs::kTypeSecCore);
  EXPECT_EQ(Top.End(), kFlashSize);
  const FfsSection* Image = Top.FindSection(ffs::kSectionPe32);
  ASSERT_NE(Image, nullptr);
  const PeImage Sec = ParseImage(std::span(Flash).subspan(Image->DataOffset(), Image->DataSize()), "SEC");
  const uint64_t SecAddress = 0x100000000ull - kFlashSize + Image->DataOffset();
  EXPECT_EQ(Sec.ImageBase, SecAddress) << "rebased to run where it lies";
  EXPECT_EQ(SecAddress % 32, 0u) << "RVA 0 on the section alignment";
  EXPECT_EQ(Get32(Flash, kFlashSize - 0x20), Sec.ImageBase + Sec.EntryPointRva) << "the SEC entry slot";
  EXPECT_EQ(Get32(Flash, kFlashSize - 0x1C), kBfvBase) << "the BFV base slot";
}

TEST(FlashImage, HoldsTheModuleByteForByteAndTheNvVolumeAtTheBottom) {
  const auto Parts = StandInParts();
  const Bytes Flash = BuildFlashImage(Parts);
  const Bytes& Module = Parts.Peims[0].Bytes;
  const auto At = std::search(Flash.begin() + kBfvOffset, Flash.end(), Module.begin(), Module.end());
  ASSERT_NE(At, Flash.end()) << "the module's FFS, unchanged";
  EXPECT_EQ((At - Flash.begin()) % 8, 0);
  EXPECT_TRUE(std::equal(Parts.NvStorage.begin(), Parts.NvStorage.end(), Flash.begin()));
  EXPECT_TRUE(std::all_of(Flash.begin() + std::ptrdiff_t(Parts.NvStorage.size()), Flash.begin() + kBfvOffset,
                          [](uint8_t B) { return B == 0xFF; }));
  // The core and the variable PEIM run in place: their TE images are rebased.
  const FirmwareVolume Bfv = ParseFirmwareVolume(Flash, kBfvOffset, "flash");
  for (const FfsFile& F : Bfv.Files) {
    if (F.Type != ffs::kTypePeiCore && F.Name != Parts.VariablePei.FileName) continue;
    const FfsSection* S = F.ImageSection();
    ASSERT_NE(S, nullptr);
    const PeImage Te = ParseImage(std::span(Flash).subspan(S->DataOffset(), S->DataSize()), "TE");
    EXPECT_EQ(int64_t(Te.ImageBase), int64_t(0x100000000ull - kFlashSize + S->DataOffset()) - Te.RvaToFileDelta());
  }
}

struct Refusal {
  const char* Name;
  void (*Spoil)(FlashImageParts&);
  const char* Problem;
};

const Refusal kRefusals[] = {
    {"SecEntrySlotNotZero", [](FlashImageParts& P) { P.ResetVector[P.ResetVector.size() - 0x20] = 1; }, "slot is not 0"},
    {"BfvBaseSlotNotZero", [](FlashImageParts& P) { P.ResetVector[P.ResetVector.size() - 0x1C] = 1; }, "slot is not 0"},
    {"BlobTooSmall", [](FlashImageParts& P) { P.ResetVector.resize(0x1C); }, "not a multiple of 4 of at least 0x20"},
    {"BlobNotWholeWords", [](FlashImageParts& P) { P.ResetVector.insert(P.ResetVector.begin(), 0x90); },
     "not a multiple of 4"},
    {"NvVolumeTooLarge", [](FlashImageParts& P) { P.NvStorage.resize(0x10001, 0xFF); }, "larger than its region"},
    {"PeimsOverflowTheVolume",
     [](FlashImageParts& P) {
       for (int I = 0; I < 48; ++I) {
         Bytes Copy = P.Peims[0].Bytes;
         Copy[0] = static_cast<uint8_t>(I + 1);  // a file name of its own (the header checksum is not rechecked here)
         Copy[0x10] = static_cast<uint8_t>(Copy[0x10] - Copy[0] + P.Peims[0].Bytes[0]);
         P.Peims.push_back({"copy", Copy, false});
       }
     },
     "does not fit"},
};

class FlashImageRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(FlashImageRefuses, WithOneLineNamingTheProblem) {
  auto Parts = StandInParts();
  GetParam().Spoil(Parts);
  try {
    BuildFlashImage(Parts);
    FAIL() << "built";
  } catch (const InputError& E) {
    EXPECT_NE(std::string(E.what()).find(GetParam().Problem), std::string::npos) << E.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, FlashImageRefuses, ::testing::ValuesIn(kRefusals),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace pei
