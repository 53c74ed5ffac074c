// Whole flash images mapped as the processor sees them: the dump's BIOS part
// ends at 4 GiB (the BIOS region of an Intel flash descriptor, else the whole
// dump of at most 16 MiB), --flash-base puts the first byte elsewhere, and a
// volume that does not lie where its images were linked for is refused with
// its offset, its link address and its address on the map.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "Firmware/FirmwareVolume.h"
#include "Firmware/FlashLoader.h"
#include "HandFlash.h"
#include "MemoryMap.h"

namespace pei {
namespace {

using testing::hand::Bytes;
constexpr uint64_t k4GiB = uint64_t(1) << 32;
constexpr uint64_t kMiB = 1 << 20;

const Bytes& ModuleFfs() {
  static const Bytes B = [] {
    std::ifstream In(std::string(PEI_BUILD_DIR) + "/ErrorLevelPei.ffs", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(In), {});
  }();
  return B;
}

// The module in a volume built (its image rebased) for Address.
Bytes ModuleVolume(uint64_t Address) { return BuildFirmwareVolume({{"module", ModuleFfs()}}, static_cast<uint32_t>(Address)); }

struct Region {
  uint64_t Base, End;
};

// A dump of Size erased bytes, with a descriptor when Bios is given, and the
// module's volume at each offset, built for LinkOrigin + offset.
Bytes Dump(uint64_t Size, std::optional<Region> Bios, const std::vector<uint64_t>& Volumes, uint64_t LinkOrigin) {
  Bytes B(Size, 0xFF);
  if (Bios) testing::hand::Put(B, 0, testing::hand::Descriptor(Size, Bios->Base, Bios->End));
  for (uint64_t Offset : Volumes) testing::hand::Put(B, Offset, ModuleVolume(LinkOrigin + Offset));
  return B;
}

// --- Where each volume lands -------------------------------------------------------

struct MappingCase {
  const char* Name;
  uint64_t Size;
  std::optional<Region> Bios;
  std::optional<uint32_t> FlashBase;
  std::vector<uint64_t> Volumes;  // offsets of module volumes in the mapped part
  uint64_t MappedFrom, MappedTo;  // dump offsets the processor sees
  uint32_t Address;               // where MappedFrom lands
  const char* How;
  std::vector<uint64_t> Outside = {};  // offsets of volumes outside the mapped part, linked for elsewhere
};

class FlashMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(FlashMapping, EachVolumeLandsWhereItWasLinkedFor) {
  const MappingCase& C = GetParam();
  const uint64_t Origin = C.Address - C.MappedFrom;
  Bytes B = Dump(C.Size, C.Bios, C.Volumes, Origin);
  for (uint64_t Offset : C.Outside) testing::hand::Put(B, Offset, ModuleVolume(0xFF000000));
  const LoadedFirmware L = LoadFirmware(B, "dump.bin", C.FlashBase);
  EXPECT_EQ(L.Kind, FirmwareInputKind::FlashImage);
  ASSERT_TRUE(L.Mapping);
  EXPECT_EQ(L.Mapping->DumpOffset, C.MappedFrom);
  EXPECT_EQ(L.Mapping->Size, C.MappedTo - C.MappedFrom);
  EXPECT_EQ(L.Mapping->Address, C.Address);
  EXPECT_EQ(L.Mapping->How, C.How);
  EXPECT_EQ(L.Flash.Base, C.Address);
  ASSERT_EQ(L.Flash.Bytes.size(), C.MappedTo - C.MappedFrom);
  EXPECT_TRUE(std::equal(L.Flash.Bytes.begin(), L.Flash.Bytes.end(), B.begin() + static_cast<std::ptrdiff_t>(C.MappedFrom)));
  // Each PEIM where the volume alone, at the address it was built for, has it.
  ASSERT_EQ(L.Flash.Peims.size(), C.Volumes.size());
  for (size_t I = 0; I < C.Volumes.size(); ++I) {
    const FlashLayout Alone = LoadFirmwareInput(ModuleVolume(Origin + C.Volumes[I]), "module.fv");
    ASSERT_EQ(Alone.Base, Origin + C.Volumes[I]);
    EXPECT_EQ(L.Flash.Peims[I].ImageAddress, Alone.Peims.at(0).ImageAddress) << "volume " << I;
    EXPECT_EQ(L.Flash.Peims[I].FileHandle, Alone.Peims.at(0).FileHandle) << "volume " << I;
  }
}

constexpr const char* kWhole = "no flash descriptor: the whole image";

INSTANTIATE_TEST_SUITE_P(
    Layouts, FlashMapping,
    ::testing::Values(
        MappingCase{"NoDescriptor1MiB", kMiB, {}, {}, {0xF0000}, 0, kMiB, 0xFFF00000, kWhole},
        MappingCase{"NoDescriptor8MiB", 8 * kMiB, {}, {}, {0x100000, 0x7F0000}, 0, 8 * kMiB, 0xFF800000, kWhole},
        MappingCase{"NoDescriptor16MiB", 16 * kMiB, {}, {}, {0, 0xFFE000}, 0, 16 * kMiB, 0xFF000000, kWhole},
        MappingCase{"Descriptor8MiBBiosAtTheTop", 8 * kMiB, Region{0x200000, 8 * kMiB}, {}, {0x700000}, 0x200000,
                    8 * kMiB, 0xFFA00000, "flash descriptor: BIOS region 0x200000..0x7FFFFF"},
        MappingCase{"Descriptor16MiBBiosAtTheTop", 16 * kMiB, Region{0x600000, 16 * kMiB}, {}, {0x600000, 0xFF0000},
                    0x600000, 16 * kMiB, 0xFF600000, "flash descriptor: BIOS region 0x600000..0xFFFFFF"},
        MappingCase{"Descriptor32MiBBiosAtTheTop", 32 * kMiB, Region{16 * kMiB, 32 * kMiB}, {}, {16 * kMiB, 0x1FF0000},
                    16 * kMiB, 32 * kMiB, 0xFF000000, "flash descriptor: BIOS region 0x1000000..0x1FFFFFF"},
        MappingCase{"Descriptor64MiBBiosAtTheTop", 64 * kMiB, Region{56 * kMiB, 64 * kMiB}, {}, {0x3FF0000},
                    56 * kMiB, 64 * kMiB, 0xFF800000, "flash descriptor: BIOS region 0x3800000..0x3FFFFFF"},
        // Platform data above the BIOS region: the region still ends at 4 GiB.
        MappingCase{"Descriptor16MiBBiosBelowTheTop", 16 * kMiB, Region{0x400000, 0xC00000}, {}, {0xBF0000}, 0x400000,
                    0xC00000, 0xFF800000, "flash descriptor: BIOS region 0x400000..0xBFFFFF"},
        MappingCase{"Descriptor32MiBBiosBelowTheTop", 32 * kMiB, Region{0x800000, 0x1000000}, {}, {0x800000}, 0x800000,
                    0x1000000, 0xFF800000, "flash descriptor: BIOS region 0x800000..0xFFFFFF"},
        // A volume-like bit of the management-engine region is no volume the processor sees.
        MappingCase{"DescriptorVolumeOutsideTheBiosRegion", 8 * kMiB, Region{0x400000, 8 * kMiB}, {}, {0x7F0000},
                    0x400000, 8 * kMiB, 0xFFC00000, "flash descriptor: BIOS region 0x400000..0x7FFFFF", {0x100000}},
        MappingCase{"FlashBaseMapsTheTop16MiBOf32", 32 * kMiB, {}, 0xFE000000, {0x1FF0000}, 16 * kMiB, 32 * kMiB,
                    0xFF000000, "--flash-base 0xFE000000", {0x10000}},
        MappingCase{"FlashBaseOverridesTheDescriptor", 8 * kMiB, Region{0x200000, 8 * kMiB}, 0xFF800000, {0x100000},
                    0, 8 * kMiB, 0xFF800000, "--flash-base 0xFF800000"},
        MappingCase{"FlashBaseBelowTheTop", kMiB, {}, 0xFFE00000, {0}, 0, kMiB, 0xFFE00000, "--flash-base 0xFFE00000"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// --- What is refused, and how ------------------------------------------------------

struct Refusal {
  const char* Name;
  std::function<Bytes()> Make;
  std::optional<uint32_t> FlashBase;
  std::vector<std::string> Says;
};

class FlashMappingRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(FlashMappingRefusal, IsOneLineThatSaysWhy) {
  const Bytes B = GetParam().Make();
  try {
    LoadFirmware(B, "dump.bin", GetParam().FlashBase);
    FAIL() << "accepted";
  } catch (const InputError& E) {
    const std::string Line = E.what();
    EXPECT_EQ(Line.find('\n'), std::string::npos) << Line;
    for (const std::string& Part : GetParam().Says) EXPECT_NE(Line.find(Part), std::string::npos) << Part << "\n" << Line;
  }
}

// The image: a 1 MiB flash whose volume, built for 0xFFF00000, lies
// at offset 0xFE000 (where the map puts it at 0xFFFFE000).
Bytes MisplacedVolume() {
  Bytes B(kMiB, 0xFF);
  testing::hand::Put(B, 0xFE000, ModuleVolume(0xFFF00000));
  return B;
}

Bytes DescriptorWithBios(uint64_t Size, uint32_t Entry) {
  Bytes B(Size, 0xFF);
  testing::hand::Put(B, 0, testing::hand::Descriptor(Size, 0x1000, Size));
  testing::hand::Le(B, 0x44, Entry, 4);
  return B;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashMappingRefusal,
    ::testing::Values(
        Refusal{"MisplacedVolume", MisplacedVolume, {},
                {"dump.bin: offset 0xFE000: volume linked for 0xFFF00000", "lies at 0xFFFFE000 on the map",
                 "nothing is moved", "--flash-base 0xFFE02000"}},
        // Built as if the whole dump ended at 4 GiB, but its BIOS region does not reach the top.
        Refusal{"MisplacedVolumeInTheBiosRegion",
                [] { return Dump(16 * kMiB, Region{0x400000, 0xC00000}, {0xBF0000}, 0xFF000000); }, {},
                {"offset 0xBF0000: volume linked for 0xFFBF0000", "lies at 0xFFFF0000 on the map",
                 "(flash descriptor: BIOS region 0x400000..0xBFFFFF)"}},
        Refusal{"NoDescriptor32MiB", [] { return Dump(32 * kMiB, {}, {0x1FF0000}, 0xFE000000); }, {},
                {"flash image of 32 MiB without an Intel flash descriptor", "--flash-base 0xFE000000"}},
        Refusal{"NoDescriptor17MiB", [] { return Dump(17 * kMiB, {}, {}, 0); }, {}, {"17 MiB", "--flash-base 0xFEF00000"}},
        Refusal{"BiosRegionPastTheEnd", [] { return DescriptorWithBios(8 * kMiB, testing::hand::RegionEntry(0x200000, 16 * kMiB)); },
                {}, {"offset 0x44: flash descriptor: the BIOS region 0x200000..0xFFFFFF runs past the end of the dump (8 MiB)"}},
        Refusal{"BiosRegionOneBytePastTheEnd",
                [] { return DescriptorWithBios(8 * kMiB - 1, testing::hand::RegionEntry(0x200000, 8 * kMiB)); }, {},
                {"BIOS region 0x200000..0x7FFFFF runs past the end of the dump (0x7FFFFF bytes)"}},
        Refusal{"BiosRegionUnused", [] { return DescriptorWithBios(8 * kMiB, testing::hand::kUnusedRegion); }, {},
                {"offset 0x44", "BIOS region", "unused", "--flash-base"}},
        Refusal{"BiosRegionLargerThan16MiB",
                [] { return DescriptorWithBios(64 * kMiB, testing::hand::RegionEntry(32 * kMiB, 64 * kMiB)); }, {},
                {"BIOS region 0x2000000..0x3FFFFFF (32 MiB) is larger than the 16 MiB", "--flash-base"}},
        Refusal{"NotWholePages", [] { return Bytes(0x10010, 0xFF); }, {}, {"not a whole number of 4 KiB pages", "--flash-base"}},
        Refusal{"FlashBaseNotAligned", [] { return Dump(kMiB, {}, {0}, 0xFFF00000); }, 0xFFF00800, {"--flash-base 0xFFF00800 is not 4 KiB aligned"}},
        Refusal{"FlashBasePast4GiB", [] { return Dump(kMiB, {}, {0}, 0xFFF00000); }, 0xFFF80000,
                {"--flash-base 0xFFF80000: the dump of 1 MiB would run past 4 GiB (it fits at 0xFFF00000 or below)"}},
        Refusal{"FlashBaseBelowTheWindow", [] { return Dump(kMiB, {}, {0}, 0xFFF00000); }, 0xF0000000,
                {"lies wholly below the flash window 0xFF000000"}},
        Refusal{"VolumeRunsPastTheBiosRegion",
                [] {
                  Bytes B = Dump(8 * kMiB, Region{0x200000, 0x600000}, {}, 0);
                  testing::hand::Put(B, 0x5FF000, ModuleVolume(0xFFFFE000));  // its second half past the region
                  return B;
                },
                {}, {"offset 0x5FF000: volume of 0x2000 bytes runs past the end of the mapped part at 0x600000"}},
        Refusal{"NoVolumeInTheMappedPart", [] { return Dump(8 * kMiB, Region{0x400000, 8 * kMiB}, {0x10000}, 0); }, {},
                {"no firmware volume", "in the mapped part 0x400000..0x7FFFFF"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// --- Which inputs are whole flash images --------------------------------------------

TEST(FlashMappingKinds, AVolumeAtZeroThatIsNotTheWholeFileStartsAFlashImage) {
  const Bytes Fv = ModuleVolume(0xFFFFE000);
  EXPECT_EQ(DetectFirmwareInput(Fv), FirmwareInputKind::Volume);
  Bytes Flash = Fv;
  Flash.resize(2 * Fv.size(), 0xFF);
  EXPECT_EQ(DetectFirmwareInput(Flash), FirmwareInputKind::FlashImage);
  // A lone volume keeps its own placement: where its image was rebased for.
  const LoadedFirmware Alone = LoadFirmware(Fv, "module.fv");
  EXPECT_FALSE(Alone.Mapping);
  EXPECT_EQ(Alone.Flash.Base, 0xFFFFE000u);
}

// A module linked for 0 (a PEI core would load it into RAM) says so.
TEST(FlashMappingKinds, AnImageLinkedForZeroIsNamedAsSuch) {
  Bytes B(kMiB, 0xFF);
  testing::hand::Put(B, kMiB - 0x10000, BuildFirmwareVolume({{"module", ModuleFfs(), false}}, 0xFFFF0000));
  try {
    LoadFirmware(B, "dump.bin");
    FAIL() << "accepted";
  } catch (const InputError& E) {
    EXPECT_NE(std::string(E.what()).find("image linked for 0x0, not for its place in flash"), std::string::npos) << E.what();
  }
}

}  // namespace
}  // namespace pei
