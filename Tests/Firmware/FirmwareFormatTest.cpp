// The module packed as firmware (TE image, FFS file, volume) and read back;
// checksums of the shipped files re-summed here byte by byte; malformed
// volumes rejected with the offset of the fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "Firmware/Ffs.h"
#include "Firmware/FfsFormat.h"
#include "Firmware/FirmwareVolume.h"

namespace pei {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFlashBase = 0xFFF00000;  // the build's volume base
// An RVA maps to the TE file offset RVA + 0x28 - stripped size, because the TE header replaces the
// stripped bytes while the sections keep their original RVAs.
constexpr uint32_t kTeHeaderSize = 0x28;
constexpr uint32_t kRvaAlignment = 32;       // the module's section alignment
constexpr Guid kOtherFileGuid = MakeGuid("0B1D2E3F-4A5B-4C6D-8E7F-90A1B2C3D4E5");

// A missing file records a failure but does not stop the test; the caller goes on with an empty
// vector.
Bytes ReadBuildFile(const std::string& Name) {
  std::ifstream In(std::string(PEI_BUILD_DIR) + "/" + Name, std::ios::binary);
  EXPECT_TRUE(In) << Name;
  return Bytes(std::istreambuf_iterator<char>(In), {});
}

// Extraction with >> stops at white space, so a trailing newline in the file does not reach the
// parser.
Guid ModuleGuid() {
  std::ifstream In(std::string(PEI_BUILD_DIR) + "/ErrorLevelPei.guid");
  std::string Text;
  In >> Text;
  return Guid::Parse(Text).value();
}

// Reads from the highest byte down, so the bytes 34 12 give 0x1234. Size is at most 4, and there
// is no range check: At + Size must lie within B.
uint32_t Le(const Bytes& B, size_t At, int Size) {
  uint32_t V = 0;
  for (int I = Size - 1; I >= 0; --I) V = V << 8 | B[At + I];
  return V;
}
// V is 64 bits wide so that the 8-byte FvLength can be written; bits above Size bytes are dropped.
void SetLe(Bytes& B, size_t At, uint64_t V, int Size) {
  for (int I = 0; I < Size; ++I) B[At + I] = static_cast<uint8_t>(V >> (8 * I));
}

// --- Checksums, summed here without the writer's code ------------------------

uint8_t ByteSum(const Bytes& B, size_t From, size_t Length) {
  uint8_t Sum = 0;
  for (size_t I = From; I < From + Length; ++I) Sum = static_cast<uint8_t>(Sum + B[I]);
  return Sum;
}

// Header sum with the file checksum (0x11) and state (0x17) taken as 0.
uint8_t FileHeaderSum(const Bytes& B, size_t File) {
  // The two bytes are subtracted after summing instead of being zeroed, so the input can stay
  // const. The cast brings the result back to modulo 256.
  return static_cast<uint8_t>(ByteSum(B, File, 0x18) - B[File + 0x11] - B[File + 0x17]);
}

void FixFileHeaderChecksum(Bytes& B, size_t File) {
  // Takes the current excess off the checksum byte: a header summing to 5 has its byte lowered by
  // 5 and then sums to 0. Call it after the last change to the header.
  B[File + 0x10] = static_cast<uint8_t>(B[File + 0x10] - FileHeaderSum(B, File));
}
void FixFileChecksum(Bytes& B, size_t File) {
  // Uses the size field at 0x14, so that must be right first. A body summing to 0x30 gets 0xD0.
  // The header checksum stays good, since it counts byte 0x11 as 0.
  B[File + 0x11] = static_cast<uint8_t>(-ByteSum(B, File + 0x18, Le(B, File + 0x14, 3) - 0x18));
}
void FixVolumeChecksum(Bytes& B) {
  uint16_t Sum = 0;
  // The field is itself among the words summed, so it has to be 0 before the loop or the old
  // checksum would leak into the new one.
  B[0x32] = B[0x33] = 0;
  for (size_t I = 0; I < Le(B, 0x30, 2); I += 2) Sum = static_cast<uint16_t>(Sum + Le(B, I, 2));
  SetLe(B, 0x32, static_cast<uint16_t>(-Sum), 2);
}

// A file written for an erase-polarity-1 volume: sums, fixed checksum, state.
void ExpectFileChecksumsHold(const Bytes& B, size_t File) {
  const uint32_t Size = Le(B, File + 0x14, 3);
  EXPECT_EQ(FileHeaderSum(B, File), 0) << "file at " << File;
  // Attribute bit 0x40 says that the body is summed; without it the checksum byte holds the fixed
  // value 0xAA.
  if (B[File + 0x13] & 0x40)
    EXPECT_EQ(static_cast<uint8_t>(ByteSum(B, File + 0x18, Size - 0x18) + B[File + 0x11]), 0) << "file at " << File;
  else
    EXPECT_EQ(B[File + 0x11], 0xAA) << "file at " << File;
  // With erase polarity 1 a state bit is set by clearing it: 0xF8 is the erased 0xFF with its low
  // three bits cleared.
  EXPECT_EQ(B[File + 0x17], 0xF8) << "file at " << File;
}

// Walks the volume by its own header fields; returns the file offsets.
std::vector<size_t> ExpectVolumeChecksumsHold(const Bytes& B) {
  const uint32_t HeaderLength = Le(B, 0x30, 2);
  uint16_t Sum = 0;
  for (size_t I = 0; I < HeaderLength; I += 2) Sum = static_cast<uint16_t>(Sum + Le(B, I, 2));
  EXPECT_EQ(Sum, 0);
  EXPECT_EQ(Le(B, 0x20, 4), B.size());
  std::vector<size_t> Files;
  // Files start on 8-byte boundaries: one at 0x48 of size 0x2D ends at 0x75, and the next is
  // looked for at 0x78. Fewer than 0x18 bytes left cannot hold a header, so the walk ends there.
  for (size_t At = (HeaderLength + 7) & ~size_t(7); At + 0x18 <= B.size(); At = (At + Le(B, At + 0x14, 3) + 7) & ~size_t(7)) {
    // A written file cannot be mistaken for erased flash here, since its state byte is 0xF8.
    if (std::all_of(B.begin() + At, B.begin() + At + 0x18, [](uint8_t V) { return V == 0xFF; })) break;  // free space
    ExpectFileChecksumsHold(B, At);
    Files.push_back(At);
  }
  return Files;
}

TEST(ShippedFirmware, FfsFileChecksumsHold) { ExpectFileChecksumsHold(ReadBuildFile("ErrorLevelPei.ffs"), 0); }

TEST(ShippedFirmware, VolumeChecksumsHold) {
  const auto Files = ExpectVolumeChecksumsHold(ReadBuildFile("ErrorLevelPei.fv"));
  // Without this a volume with no files would pass, as the walk would have nothing to check.
  EXPECT_FALSE(Files.empty());
}

// --- Round trip ----------------------------------------------------------------

TEST(ShippedFirmware, TeKeepsTheImageAndItsRelocations) {
  const PeImage Pe = ParseImage(ReadBuildFile("ErrorLevelPei.efi"), "efi");
  const PeImage Te = ParseImage(ReadBuildFile("ErrorLevelPei.te"), "te");
  ASSERT_EQ(Te.Format, ImageFormat::Te);
  EXPECT_EQ(Te.EntryPointRva, Pe.EntryPointRva);
  EXPECT_EQ(Te.ImageBase, Pe.ImageBase);
  EXPECT_EQ(Te.HighLowFixups, Pe.HighLowFixups);
  EXPECT_EQ(Te.SizeOfImage, Pe.SizeOfImage);
  EXPECT_TRUE(RunsInPlace(Te));
  // Fatal on a mismatch, because the loop below indexes both section lists with one counter.
  ASSERT_EQ(Te.Sections.size(), Pe.Sections.size());
  for (size_t I = 0; I < Te.Sections.size(); ++I) EXPECT_EQ(Te.Sections[I].VirtualAddress, Pe.Sections[I].VirtualAddress);
}

// The HIGHLOW fixups of a base relocation table at Table (Size bytes) of B:
// blocks of {page RVA u32, block size u32, then u16 entries: type << 12 | offset}.
size_t CountHighLowFixups(const Bytes& B, size_t Table, size_t Size) {
  size_t Count = 0;
  for (size_t Block = Table; Block + 8 <= Table + Size && Le(B, Block + 4, 4) >= 8; Block += Le(B, Block + 4, 4))
    for (size_t Entry = Block + 8; Entry < Block + Le(B, Block + 4, 4); Entry += 2) Count += Le(B, Entry, 2) >> 12 == 3;
  return Count;
}

// The TE header the writer made, read at its offsets against the PE headers
// read at theirs; behind it, the PE file from its section table on.
TEST(ShippedFirmware, TeHeaderHoldsThePeFieldsAtItsOffsets) {
  const Bytes Pe = ReadBuildFile("ErrorLevelPei.efi");
  const Bytes Te = ReadBuildFile("ErrorLevelPei.te");
  const size_t Coff = Le(Pe, 0x3C, 4) + 4, Optional = Coff + 20, SectionTable = Optional + Le(Pe, Coff + 16, 2);
  ASSERT_GT(Te.size(), 0x28u);
  EXPECT_EQ(Le(Te, 0x00, 2), 0x5A56u);                     // "VZ"
  EXPECT_EQ(Le(Te, 0x02, 2), Le(Pe, Coff + 0, 2));         // Machine
  EXPECT_EQ(Te[0x04], Le(Pe, Coff + 2, 2));                // NumberOfSections
  EXPECT_EQ(Te[0x05], Le(Pe, Optional + 68, 2));           // Subsystem
  EXPECT_EQ(Le(Te, 0x06, 2), SectionTable);                // StrippedSize: the PE headers before the table
  EXPECT_EQ(Le(Te, 0x08, 4), Le(Pe, Optional + 16, 4));    // AddressOfEntryPoint
  EXPECT_EQ(Le(Te, 0x0C, 4), Le(Pe, Optional + 20, 4));    // BaseOfCode
  EXPECT_EQ(Le(Te, 0x10, 4), Le(Pe, Optional + 28, 4));    // ImageBase, 64 bits in TE
  EXPECT_EQ(Le(Te, 0x14, 4), 0u);
  EXPECT_EQ(Le(Te, 0x18, 4), Le(Pe, Optional + 96 + 5 * 8, 4));      // base relocation directory
  EXPECT_EQ(Le(Te, 0x1C, 4), Le(Pe, Optional + 96 + 5 * 8 + 4, 4));
  EXPECT_EQ(Le(Te, 0x20, 4), Le(Pe, Optional + 96 + 6 * 8, 4));      // debug directory
  EXPECT_EQ(Le(Te, 0x24, 4), Le(Pe, Optional + 96 + 6 * 8 + 4, 4));
  EXPECT_TRUE(std::equal(Te.begin() + 0x28, Te.end(), Pe.begin() + static_cast<std::ptrdiff_t>(SectionTable), Pe.end()));
}

TEST(ShippedFirmware, FfsIsAPeimWithTeUiAndVersionSections) {
  const Bytes Ffs = ReadBuildFile("ErrorLevelPei.ffs");
  const FfsFile F = ParseLoneFfsFile(Ffs, "ffs");
  EXPECT_EQ(F.Type, ffs::kTypePeim);
  EXPECT_EQ(F.Name, ModuleGuid());
  EXPECT_EQ(F.FindSection(ffs::kSectionPeiDepex), nullptr);
  ASSERT_NE(F.FindSection(ffs::kSectionTe), nullptr);
  EXPECT_EQ(SectionText(Ffs, *F.FindSection(ffs::kSectionUserInterface)), "\"ErrorLevelPei\"");
  EXPECT_NE(F.FindSection(ffs::kSectionVersion), nullptr);
  // RVA 0 is aligned when the file starts on an alignment boundary.
  const FfsSection& Te = *F.FindSection(ffs::kSectionTe);
  // StrippedSize is the 16-bit field at offset 6 of the TE header.
  const uint32_t Stripped = Le(Ffs, Te.DataOffset() + 6, 2);
  // RVA 0 may lie before the section data, or even before the file. A wrapped negative still gives
  // the right remainder because 32 divides the power of two it wraps at: 0x38 + 0x28 - 0x1C0 is
  // -0x160, or -11 * 32.
  EXPECT_EQ((Te.DataOffset() + kTeHeaderSize - Stripped) % kRvaAlignment, 0u);
}

TEST(ShippedFirmware, VolumeImageIsRebasedToRunInPlaceAtItsFlashAddress) {
  const Bytes Fv = ReadBuildFile("ErrorLevelPei.fv");
  const FirmwareVolume V = ParseFirmwareVolume(Fv, 0, "fv");
  EXPECT_EQ(V.FileSystem, guids::Ffs2);
  EXPECT_TRUE(V.ErasePolarity);
  // The files the volume walk of the hand-written checks found: a PAD file that
  // aligns the image, then the module.
  ASSERT_EQ(V.Files.size(), ExpectVolumeChecksumsHold(Fv).size());
  ASSERT_EQ(V.Files.size(), 2u);
  EXPECT_EQ(V.Files[0].Type, 0xF0);
  const FfsFile* Module = nullptr;
  for (const FfsFile& F : V.Files)
    if (F.Name == ModuleGuid()) Module = &F;
  ASSERT_NE(Module, nullptr);
  const FfsSection& S = *Module->ImageSection();
  const PeImage Rebased = ParseImage(std::span(Fv).subspan(S.DataOffset(), S.DataSize()), "fv image");
  const PeImage Original = ParseImage(ReadBuildFile("ErrorLevelPei.te"), "te");
  const uint32_t RvaZero = kFlashBase + static_cast<uint32_t>(S.DataOffset()) + kTeHeaderSize - Rebased.TeStrippedSize;
  EXPECT_EQ(Rebased.ImageBase, RvaZero);
  EXPECT_EQ(RvaZero % kRvaAlignment, 0u);
  // Every fixup of the TE's relocation table, counted here from its bytes (in
  // place: file offset = RVA + 0x28 - StrippedSize).
  const size_t Relocations = Le(Original.File, 0x18, 4) + kTeHeaderSize - Original.TeStrippedSize;
  ASSERT_EQ(Original.HighLowFixups.size(), CountHighLowFixups(Original.File, Relocations, Le(Original.File, 0x1C, 4)));
  ASSERT_FALSE(Original.HighLowFixups.empty());
  for (uint32_t Rva : Original.HighLowFixups) {
    const size_t InTe = Rva + kTeHeaderSize - Original.TeStrippedSize;
    EXPECT_EQ(Le(Rebased.File, InTe, 4) - Le(Original.File, InTe, 4), RvaZero - Original.ImageBase) << "RVA " << Rva;
  }
}

TEST(ShippedFirmware, ToolOutputIsReproducible) {
  const PeImage Pe = ParseImage(ReadBuildFile("ErrorLevelPei.efi"), "efi");
  // These options have to match those the build used, since the results are compared byte for byte
  // with the shipped files.
  FfsBuildOptions Options;
  Options.FileName = ModuleGuid();
  Options.UiName = "ErrorLevelPei";
  const Bytes Ffs = BuildFfsFile(Pe, Options);
  EXPECT_EQ(ConvertToTe(Pe), ReadBuildFile("ErrorLevelPei.te"));
  EXPECT_EQ(Ffs, ReadBuildFile("ErrorLevelPei.ffs"));
  EXPECT_EQ(BuildFirmwareVolume({{"ffs", Ffs}}, kFlashBase), ReadBuildFile("ErrorLevelPei.fv"));
}

TEST(ShippedFirmware, Pe32SectionIsAlignedAndRebased) {
  const PeImage Pe = ParseImage(ReadBuildFile("ErrorLevelPei.efi"), "efi");
  FfsBuildOptions Options;
  Options.FileName = ModuleGuid();
  Options.UiName = "ErrorLevelPei";
  Options.Pe32 = true;
  const Bytes Fv = BuildFirmwareVolume({{"ffs", BuildFfsFile(Pe, Options)}}, kFlashBase);
  ExpectVolumeChecksumsHold(Fv);
  const FirmwareVolume V = ParseFirmwareVolume(Fv, 0, "fv");
  ASSERT_EQ(V.Files.size(), ExpectVolumeChecksumsHold(Fv).size());
  ASSERT_NE(V.Files.back().ImageSection(), nullptr);
  const FfsSection& S = *V.Files.back().ImageSection();
  ASSERT_EQ(S.Type, ffs::kSectionPe32);
  EXPECT_EQ(ParseImage(std::span(Fv).subspan(S.DataOffset(), S.DataSize()), "pe").ImageBase, kFlashBase + S.DataOffset());
  EXPECT_EQ(S.DataOffset() % kRvaAlignment, 0u);
}

// --- Malformed volumes ---------------------------------------------------------

// Two PEIM files: the module, and the module again under another name with a
// dependency expression.
struct TestVolume {
  Bytes Fv;
  FirmwareVolume Parsed;
  // Counts PEIMs from 0 and skips files of other types; the type test comes first so that those do
  // not advance Seen.
  const FfsFile& Peim(size_t I) const {
    size_t Seen = 0;
    for (const FfsFile& F : Parsed.Files)
      if (F.Type == ffs::kTypePeim && Seen++ == I) return F;
    throw std::out_of_range("no such PEIM");
  }
  // F must be a reference into Parsed.Files and not its last element. The result is the next file
  // of whatever type.
  const FfsFile& After(const FfsFile& F) const { return *(&F + 1); }
};

// Built and parsed on first use, then shared by the tests, so a test that changes bytes works on a
// copy of Fv.
const TestVolume& GoodVolume() {
  static const TestVolume V = [] {
    const PeImage Pe = ParseImage(ReadBuildFile("ErrorLevelPei.efi"), "efi");
    FfsBuildOptions First;
    First.FileName = ModuleGuid();
    First.UiName = "ErrorLevelPei";
    FfsBuildOptions Second = First;
    Second.FileName = kOtherFileGuid;
    Second.DepexPpis = {guids::ReadOnlyVariable2Ppi};
    TestVolume T;
    T.Fv = BuildFirmwareVolume({{"a", BuildFfsFile(Pe, First)}, {"b", BuildFfsFile(Pe, Second)}}, kFlashBase);
    T.Parsed = ParseFirmwareVolume(T.Fv, 0, "good.fv");
    return T;
  }();
  return V;
}

// The closing colon keeps an offset from matching a longer one that starts with the same digits.
std::string At(uint64_t Offset) { return "offset " + Hex(Offset) + ":"; }

struct MalformedCase {
  const char* Name;
  // Breaks the volume; returns the place the error line must name.
  std::function<std::string(Bytes&, const TestVolume&)> Break;
  const char* Problem;
};

class MalformedVolume : public testing::TestWithParam<MalformedCase> {};

// Break damages a copy but takes its offsets from the parse of the intact volume. The error must
// then be an InputError on a single line, holding both the place and the problem.
TEST_P(MalformedVolume, IsRejectedNamingTheOffset) {
  Bytes Fv = GoodVolume().Fv;
  const std::string Where = GetParam().Break(Fv, GoodVolume());
  try {
    ParseFirmwareVolume(Fv, 0, "bad.fv");
    FAIL() << "accepted";
  } catch (const InputError& E) {
    const std::string Line = E.what();
    EXPECT_NE(Line.find(Where), std::string::npos) << Line;
    EXPECT_NE(Line.find(GetParam().Problem), std::string::npos) << Line;
    EXPECT_EQ(Line.find('\n'), std::string::npos) << Line;
  }
}

// The file must have a section of this type, as the result of the search is dereferenced
// unchecked.
const FfsSection& SectionOf(const FfsFile& F, uint8_t Type) { return *F.FindSection(Type); }

// Cases that aim past the checksums recompute those that would otherwise be reported first, so the
// parser gets as far as the intended fault.
const MalformedCase kMalformed[] = {
    {"WrongVolumeHeaderChecksum",
     [](Bytes& B, const TestVolume&) {
       B[0x32] ^= 1;
       return At(0x32);
     },
     "volume header checksum"},
    {"WrongFileHeaderChecksum",
     [](Bytes& B, const TestVolume& V) {
       B[V.Peim(0).Offset + 0x10] ^= 1;
       return At(V.Peim(0).Offset + 0x10);
     },
     "file header checksum"},
    {"WrongFileChecksum",
     [](Bytes& B, const TestVolume& V) {
       // The body changes and its checksum does not. The error has to name the checksum byte, not
       // the byte that was altered.
       B[SectionOf(V.Peim(0), ffs::kSectionUserInterface).DataOffset()] ^= 1;
       return At(V.Peim(0).Offset + 0x11);
     },
     "file checksum"},
    {"FvLengthPastInput",
     [](Bytes& B, const TestVolume&) {
       SetLe(B, 0x20, B.size() + 0x1000, 8);
       FixVolumeChecksum(B);
       return At(0x20);
     },
     "FvLength"},
    {"BlockMapShort",
     [](Bytes& B, const TestVolume&) {
       // One block fewer in the map than FvLength needs; the length itself stays right.
       SetLe(B, 0x38, Le(B, 0x38, 4) - 1, 4);
       FixVolumeChecksum(B);
       return At(0x38);
     },
     "block map covers"},
    {"FileRunsPastVolume",
     [](Bytes& B, const TestVolume& V) {
       const uint64_t File = V.Peim(1).Offset;
       // The file now ends 8 bytes past the volume. Its body checksum is left stale, so the case
       // also requires the size to be checked before the body is summed.
       SetLe(B, File + 0x14, B.size() - File + 8, 3);
       FixFileHeaderChecksum(B, File);
       return At(File + 0x14);
     },
     "runs past the end of the volume"},
    {"OverlappingFiles",
     [](Bytes& B, const TestVolume& V) {
       const FfsFile& First = V.Peim(0);
       const uint64_t Next = V.After(First).Offset;
       // Stretches the first file 0x20 bytes into the next one. The error names the start of the
       // file that is run into, not the size field that was changed.
       SetLe(B, First.Offset + 0x14, Next + 0x20 - First.Offset, 3);
       FixFileHeaderChecksum(B, First.Offset);
       return At(Next);
     },
     "overlaps"},
    {"UnknownSectionType",
     [](Bytes& B, const TestVolume& V) {
       const FfsSection& Ui = SectionOf(V.Peim(0), ffs::kSectionUserInterface);
       // The type byte follows the section's 3-byte size.
       B[Ui.Offset + 3] = 0x42;
       FixFileChecksum(B, V.Peim(0).Offset);
       return At(Ui.Offset + 3);
     },
     "unknown section type 0x42"},
    {"DepexWithoutEnd",
     [](Bytes& B, const TestVolume& V) {
       const FfsSection& Depex = SectionOf(V.Peim(1), ffs::kSectionPeiDepex);
       // Replaces the final END by another valid opcode, so the fault lies one past the last byte,
       // where the expression runs out.
       B[Depex.DataOffset() + Depex.DataSize() - 1] = ffs::kDepexTrue;
       FixFileChecksum(B, V.Peim(1).Offset);
       return At(Depex.DataOffset() + Depex.DataSize());
     },
     "does not end with END"},
    {"TeStrippedSizeBeyondSections",
     [](Bytes& B, const TestVolume& V) {
       const FfsSection& Te = SectionOf(V.Peim(0), ffs::kSectionTe);
       // A stripped size this large puts section 0's raw data, once adjusted, ahead of the end of
       // the headers. The inner offset expected is 0x28 + 20 = 0x3C, counted from the start of the
       // TE image.
       SetLe(B, Te.DataOffset() + 6, 0x1000, 2);
       FixFileChecksum(B, V.Peim(0).Offset);
       // Section 0's PointerToRawData, inside the TE image.
       return "TE image at " + Hex(Te.DataOffset()) + "): " + At(0x28 + 20);
     },
     "lies in the headers"},
    {"TeSectionPastImage",
     [](Bytes& B, const TestVolume& V) {
       const FfsSection& Te = SectionOf(V.Peim(0), ffs::kSectionTe);
       // Claims 1 MiB of raw data for section 0. The field is at 0x28 + 16 = 0x38 in the TE image.
       SetLe(B, Te.DataOffset() + 0x28 + 16, 0x100000, 4);
       FixFileChecksum(B, V.Peim(0).Offset);
       // Section 0's SizeOfRawData, inside the TE image.
       return "TE image at " + Hex(Te.DataOffset()) + "): " + At(0x28 + 16);
     },
     "runs past the end of the file"},
};

INSTANTIATE_TEST_SUITE_P(Cases, MalformedVolume, testing::ValuesIn(kMalformed),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(GoodVolume, HasTheFilesInOrderWithTheirDepex) {
  const TestVolume& V = GoodVolume();
  ExpectVolumeChecksumsHold(V.Fv);
  EXPECT_EQ(V.Peim(0).Name, ModuleGuid());
  EXPECT_EQ(V.Peim(1).Name, kOtherFileGuid);
  const FfsSection& Depex = SectionOf(V.Peim(1), ffs::kSectionPeiDepex);
  EXPECT_EQ(DescribeDepex(std::span(V.Fv).subspan(Depex.DataOffset(), Depex.DataSize())),
            "PUSH 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4 END");
}

TEST(GoodVolume, FoundInAFlashImageBehindOtherData) {
  // 64 KiB of erased bytes come first, so the volume must be found by scanning and its offset
  // given relative to the whole flash image.
  Bytes Flash(0x10000, 0xFF);
  Flash.insert(Flash.end(), GoodVolume().Fv.begin(), GoodVolume().Fv.end());
  const auto Volumes = ScanFlashImage(Flash, "flash.bin");
  ASSERT_EQ(Volumes.size(), 1u);
  EXPECT_EQ(Volumes[0].Offset, 0x10000u);
  EXPECT_EQ(Volumes[0].Files.size(), GoodVolume().Parsed.Files.size());
}

TEST(BuildVolume, RejectsTheSameFileTwice) {
  // Both entries carry the same file name GUID; the differing labels "a" and "b" do not make them
  // distinct.
  const Bytes Ffs = ReadBuildFile("ErrorLevelPei.ffs");
  EXPECT_THROW(BuildFirmwareVolume({{"a", Ffs}, {"b", Ffs}}, kFlashBase), InputError);
}

// The rule of PEI dependency expressions is pinned by one table for every
// reader of them (Tests/Platform/DepexTest.cpp); DepexWithoutEnd above is
// the volume reader reaching that check through a PEI_DEPEX section.

}  // namespace
}  // namespace pei
