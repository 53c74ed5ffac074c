// PE32 images: what the parser accepts from the linker, how layout and rebase
// move an image, and one clear error with its offset for each kind of damage.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "ByteOrder.h"
#include "Image/PeImage.h"

namespace pei {
namespace {

// A path that can't be opened gives an empty vector, not an error, so a missing probe shows up
// only later, where its bytes are used. Binary mode keeps each byte as stored; a text-mode read
// could translate line ends and shift every offset.
std::vector<uint8_t> ReadAll(const char* Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// Where the headers of the probe lie.
struct Offsets {
  // Each position is worked out from the ones before it, so build this from undamaged bytes. The
  // 4-byte PE signature and the 20-byte COFF header lead to the optional header, whose size at
  // Coff + 16 leads to the section table. Base relocations are data directory 5 of a PE32 header:
  // with Pe = 0x80, Coff is 0x84, Optional 0x98 and RelocDirectory 0x98 + 96 + 40 = 0x120.
  explicit Offsets(const std::vector<uint8_t>& B)
      : Pe(Get32(B, 0x3C)), Coff(Pe + 4), Optional(Coff + 20),
        Sections(Optional + Get16(B, Coff + 16)), RelocDirectory(Optional + 96 + 5 * 8),
        Relocs(Get32(B, RelocDirectory)) {}
  // Section headers are 40 bytes each. The cases below use field 8 (virtual size), 12 (virtual
  // address) and 20 (file position of the data).
  size_t Section(size_t I, size_t Field) const { return Sections + 40 * I + Field; }
  // Members are initialized in this order, whatever the constructor's list says, so a position
  // must stay behind those it is computed from.
  size_t Pe, Coff, Optional, Sections, RelocDirectory, Relocs;  // Relocs: RVA = file offset in place
};

// The probe is linked at base 0, so moving it here changes every fixup by exactly this value.
constexpr uint32_t kBase = 0xFFF00000;

TEST(PeImage, LinkerOutputParsesAndRunsInPlace) {
  const PeImage I = ParseImage(ReadAll(PROBE_IMAGE), "probe");
  EXPECT_EQ(I.Machine, 0x14C);
  EXPECT_EQ(I.Subsystem, 0xB);
  EXPECT_EQ(I.ImageBase, 0u);
  EXPECT_TRUE(RunsInPlace(I));
  ASSERT_EQ(I.Sections.size(), 3u);
  EXPECT_EQ(I.Sections[0].Name, ".text");
  // Without this check an empty fixup list would let the loops of the next two tests pass with
  // nothing compared.
  EXPECT_FALSE(I.HighLowFixups.empty());
}

TEST(PeImage, LayoutAppliesRelocationsAndRecordsTheNewBase) {
  const PeImage I = ParseImage(ReadAll(PROBE_IMAGE), "probe");
  const auto Memory = LayoutImage(I, kBase);
  ASSERT_EQ(Memory.size(), I.SizeOfImage);
  // The RVA serves as an offset into the file as well, which holds because the probe's sections
  // lie at the same place in the file and in memory.
  for (uint32_t Rva : I.HighLowFixups) EXPECT_EQ(Get32(Memory, Rva), Get32(I.File, Rva) + kBase) << Rva;
  // For the same reason the laid-out memory can be parsed again as if it were a file, which shows
  // that the header's base was rewritten along with the fixups.
  const PeImage Again = ParseImage(Memory, "layout");
  EXPECT_EQ(Again.ImageBase, kBase);
  EXPECT_TRUE(RunsInPlace(Again));
}

TEST(PeImage, RebaseInPlacePatchesTheFileItself) {
  const PeImage I = ParseImage(ReadAll(PROBE_IMAGE), "probe");
  const auto File = RebaseInPlace(I, kBase);
  ASSERT_EQ(File.size(), I.File.size());
  for (uint32_t Rva : I.HighLowFixups) EXPECT_EQ(Get32(File, Rva), Get32(I.File, Rva) + kBase);
  const PeImage Moved = ParseImage(File, "rebased");
  EXPECT_EQ(Moved.ImageBase, kBase);
  // Rebasing back restores the original bytes.
  EXPECT_EQ(RebaseInPlace(Moved, 0), I.File);
}

TEST(MapFile, SymbolsCarryTheirRvas) {
  const PeImage I = ParseImage(ReadAll(PROBE_IMAGE), "probe");
  const auto Text = ReadAll(PROBE_MAP);
  const auto Symbols = ParseMapFile(std::string(Text.begin(), Text.end()), "probe.map");
  auto Entry = std::find_if(Symbols.begin(), Symbols.end(), [](const MapSymbol& S) { return S.Name == "_ProbeEntry"; });
  // Must be fatal: the next line dereferences the iterator.
  ASSERT_NE(Entry, Symbols.end());
  EXPECT_EQ(Entry->Rva, I.EntryPointRva);
  // Only the start of the decorated C++ name is compared, so the test doesn't depend on how the
  // linker encodes scope and parameter types.
  EXPECT_TRUE(std::any_of(Symbols.begin(), Symbols.end(), [](const MapSymbol& S) {
    return S.Name.starts_with("?OnVariableReady@");  // static symbols are listed too
  }));
}

TEST(MapFile, TextWithoutSymbolTableIsAnInputError) {
  EXPECT_THROW(ParseMapFile("not a map\n", "x.map"), InputError);
  // Here the table heading is present, but its row has "zz" where the hexadecimal address belongs.
  EXPECT_THROW(ParseMapFile("  Publics by Value\n 0001:00000000  _F  zz  a.obj\n", "x.map"), InputError);
}

// One kind of damage: changes the probe's bytes and names the offset and the
// problem the error line must give.
struct Damage {
  const char* Name;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a
  // dump of the object's bytes.
  friend void PrintTo(const Damage& C, std::ostream* Os) { *Os << C.Name; }
  // Gets the positions of the intact probe. The offset returned is the one the parser must blame,
  // not always the one changed: SectionOutsideTheImage enlarges the virtual size in field 8 but
  // expects the virtual address in field 12.
  std::function<size_t(std::vector<uint8_t>&, const Offsets&)> Apply;  // returns the offset
  const char* Problem;
};

class DamagedImage : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedImage, IsOneInputErrorWithOffsetAndProblem) {
  auto Bytes = ReadAll(PROBE_IMAGE);
  // Must come before Apply, which may cut off or overwrite the very headers these positions are
  // read from.
  const Offsets O(Bytes);
  const size_t Offset = GetParam().Apply(Bytes, O);
  // The longest text is 18 characters up to "0x", 8 digits for 0xFFFFFF00, then ": " and the NUL:
  // 29 bytes.
  char Expected[32];
  std::snprintf(Expected, sizeof Expected, "bad.efi: offset 0x%zX: ", Offset);
  try {
    ParseImage(Bytes, "bad.efi");
    // Reached only when the damaged image parses. An exception of another type isn't caught here
    // and fails the test too.
    FAIL() << "accepted";
  } catch (const InputError& E) {
    const std::string Message = E.what();
    EXPECT_TRUE(Message.starts_with(Expected)) << Message;
    EXPECT_NE(Message.find(GetParam().Problem), std::string::npos) << Message;
    EXPECT_EQ(Message.find('\n'), std::string::npos);
  }
}

// Each lambda damages the bytes, then yields the offset through the comma operator. A relocation
// block starts with its page RVA and its size, so entries begin at Relocs + 8, with the type in
// the top 4 bits and the page offset in the low 12: 0x303C on page 0 is type 3 at RVA 0x3C, and
// 0xA000 is type 10. The last case expects only "0x100", since the low digits come from the
// probe's own first entry.
INSTANTIATE_TEST_SUITE_P(
    Image, DamagedImage,
    ::testing::Values(
        Damage{"OneByte", [](auto& B, auto&) { return B.resize(1), size_t(0); }, "is not an image"},
        Damage{"TruncatedDosHeader", [](auto& B, auto&) { return B.resize(0x30), size_t(0); },
               "DOS header runs past the end"},
        Damage{"BadMagic", [](auto& B, auto&) { return B[0] = 'X', size_t(0); }, "no image signature"},
        Damage{"SignaturePastTheEnd", [](auto& B, auto&) { return Put32(B, 0x3C, 0xFFFFFF00), size_t(0xFFFFFF00); },
               "PE signature runs past the end"},
        Damage{"BadPeSignature", [](auto& B, auto& O) { return B[O.Pe] = 'X', O.Pe; }, "no PE signature"},
        Damage{"WrongMachine", [](auto& B, auto& O) { return Put16(B, O.Coff, 0x8664), O.Coff; },
               "machine 0x8664 is not IA32"},
        Damage{"NoSections", [](auto& B, auto& O) { return Put16(B, O.Coff + 2, 0), O.Coff + 2; },
               "section count 0"},
        Damage{"Pe32PlusMagic", [](auto& B, auto& O) { return Put16(B, O.Optional, 0x20B), O.Optional; },
               "is not PE32"},
        Damage{"SectionDataOutsideTheFile",
               [](auto& B, auto& O) { return Put32(B, O.Section(0, 20), 0x100000), O.Section(0, 20); },
               "section 0 (.text) data 0x100000"},
        Damage{"TruncatedInTheLastSection",
               [](auto& B, auto& O) { return B.resize(Get32(B, O.Section(2, 20)) + 2), O.Section(2, 20); },
               "section 2 (.reloc) data"},
        Damage{"SectionOutsideTheImage",
               [](auto& B, auto& O) { return Put32(B, O.Section(0, 8), 0x100000), O.Section(0, 12); },
               "lies outside the image"},
        Damage{"EntryPointInNoSection", [](auto& B, auto& O) { return Put32(B, O.Optional + 16, 0x10), O.Optional + 16; },
               "entry point RVA 0x10 lies in no section"},
        Damage{"RelocationsOutsideTheSections",
               [](auto& B, auto& O) { return Put32(B, O.RelocDirectory, 0x100000), O.RelocDirectory; },
               "base relocations at RVA 0x100000"},
        Damage{"RelocationBlockSizeTooSmall",
               [](auto& B, auto& O) { return Put32(B, O.Relocs + 4, 3), O.Relocs + 4; },
               "relocation block size 0x3 is invalid"},
        Damage{"RelocationBlockPastItsData",
               [](auto& B, auto& O) { return Put32(B, O.Relocs + 4, 0x1000), O.Relocs + 4; },
               "relocation block size 0x1000 is invalid"},
        Damage{"RelocationTypeFor64Bit",
               [](auto& B, auto& O) { return Put16(B, O.Relocs + 8, 0xA000), O.Relocs + 8; },
               "relocation type 10 is not supported"},
        Damage{"RelocationPatchesTheHeaders",
               [](auto& B, auto& O) { return Put32(B, O.Relocs, 0), Put16(B, O.Relocs + 8, 0x303C), O.Relocs + 8; },
               "relocation target RVA 0x3C patches the image's headers"},
        Damage{"RelocationTargetOutsideTheImage",
               [](auto& B, auto& O) { return Put32(B, O.Relocs, 0x100000), O.Relocs + 8; },
               "relocation target RVA 0x100"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace pei
