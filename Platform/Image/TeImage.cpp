// TE images for IA32: the terse form of a PE32 image, in which the PE headers
// up to the section table are replaced by a 0x28-byte TE header. Sections,
// relocations and all RVAs stay those of the PE image, so the section table
// keeps PE file offsets: PE offset = TE offset + StrippedSize - 0x28.
#include <algorithm>

#include "ByteOrder.h"
#include "ImageParsing.h"
#include "PeImage.h"

namespace pei {
namespace {

// TE header (its size and ImageBase field are in ImageParsing.h).
constexpr uint32_t kTeMachine = 0x02;           // u16
constexpr uint32_t kTeNumberOfSections = 0x04;  // u8
constexpr uint32_t kTeSubsystem = 0x05;         // u8
constexpr uint32_t kTeStrippedSize = 0x06;      // u16
constexpr uint32_t kTeEntryPoint = 0x08;        // u32
constexpr uint32_t kTeBaseOfCode = 0x0C;        // u32
constexpr uint32_t kTeRelocDirectory = 0x18;    // {RVA u32, Size u32}
constexpr uint32_t kTeDebugDirectory = 0x20;    // {RVA u32, Size u32}

// PE32 fields ConvertToTe reads besides the shared ones (the parser has
// checked them).
constexpr uint32_t kOptBaseOfCode = 20;
constexpr uint32_t kDebugDirectory = 6;

// The TE header has no section alignment field; it is taken from the section
// RVAs (their largest common power of two), at most one page.
constexpr uint32_t kMaxInferredAlignment = 0x1000;

// Header layouts, section sizes and RVA look-up shared with the other image
// format.
using namespace image;

void ReadTeHeader(std::span<const uint8_t> Bytes, PeImage& Image, const std::string& Name) {
  if (Bytes.size() < kTeHeaderSize)
    Fail(Name, 0, "TE header runs past the end of the file (size " + Hex(Bytes.size()) + ")");
  if (Get16(Bytes, 0) != kTeSignature) Fail(Name, 0, "no TE signature (\"VZ\")");
  Image.Format = ImageFormat::Te;
  Image.Machine = Get16(Bytes, kTeMachine);
  if (Image.Machine != kMachineI386)
    Fail(Name, kTeMachine, "machine " + Hex(Image.Machine) + " is not IA32 (0x14C)");
  Image.Subsystem = Bytes[kTeSubsystem];
  Image.TeStrippedSize = Get16(Bytes, kTeStrippedSize);
  // The TE header stands in for the stripped PE headers, which are larger.
  if (Image.TeStrippedSize < kTeHeaderSize)
    Fail(Name, kTeStrippedSize,
         "StrippedSize " + Hex(Image.TeStrippedSize) + " is smaller than the TE header (0x28)");
  Image.EntryPointRva = Get32(Bytes, kTeEntryPoint);
  const uint64_t Base = Get64(Bytes, kTeImageBase);
  if (Base > UINT32_MAX) Fail(Name, kTeImageBase, "image base " + Hex(Base) + " is above 4 GiB");
  Image.ImageBase = static_cast<uint32_t>(Base);
}

// Reads the section table; every section's data must lie in the file behind
// the table, and its RVA behind the headers that StrippedSize accounts for.
void ReadTeSections(std::span<const uint8_t> Bytes, PeImage& Image, const std::string& Name) {
  const uint32_t Count = Bytes[kTeNumberOfSections];
  if (Count == 0) Fail(Name, kTeNumberOfSections, "TE image has no sections");
  const uint64_t TableEnd = kTeHeaderSize + uint64_t(Count) * kSectionHeaderSize;
  if (TableEnd > Bytes.size())
    Fail(Name, kTeHeaderSize, "section table of " + std::to_string(Count) +
                                  " sections runs past the end of the file (size " + Hex(Bytes.size()) + ")");
  Image.SizeOfHeaders = static_cast<uint32_t>(TableEnd);
  // RVA just behind the section table: the headers' end in memory.
  const uint64_t HeadersEndRva = TableEnd + Image.TeStrippedSize - kTeHeaderSize;
  uint64_t ImageEnd = HeadersEndRva;
  uint32_t RvaBits = 0;
  for (uint32_t I = 0; I < Count; ++I) {
    const uint64_t At = kTeHeaderSize + uint64_t(I) * kSectionHeaderSize;
    ImageSection S = ReadSectionHeader(Bytes, At);
    // The table keeps PE file offsets; RawOffset becomes the TE one below.
    const uint32_t PeRawOffset = S.RawOffset;
    S.RawOffset = 0;
    const std::string Which = "section " + std::to_string(I) + " (" + S.Name + ")";
    if (S.RawSize != 0) {
      const int64_t TeOffset = int64_t(PeRawOffset) - int64_t(Image.TeStrippedSize) + kTeHeaderSize;
      if (TeOffset < int64_t(TableEnd))
        Fail(Name, At + kSecPointerToRawData,
             Which + " data at PE offset " + Hex(PeRawOffset) + " lies in the headers (StrippedSize " +
                 Hex(Image.TeStrippedSize) + ")");
      if (uint64_t(TeOffset) + S.RawSize > Bytes.size())
        Fail(Name, At + kSecSizeOfRawData,
             Which + " data " + Hex(TeOffset) + "+" + Hex(S.RawSize) + " runs past the end of the file (size " +
                 Hex(Bytes.size()) + ")");
      S.RawOffset = static_cast<uint32_t>(TeOffset);
    }
    if (S.VirtualAddress < HeadersEndRva)
      Fail(Name, At + kSecVirtualAddress,
           Which + " at RVA " + Hex(S.VirtualAddress) + " overlaps the headers, which end at RVA " +
               Hex(HeadersEndRva) + " (StrippedSize " + Hex(Image.TeStrippedSize) + ")");
    if (!Image.Sections.empty()) {
      const ImageSection& P = Image.Sections.back();
      if (S.VirtualAddress < uint64_t(P.VirtualAddress) + MemorySize(P))
        Fail(Name, At + kSecVirtualAddress, Which + " overlaps or precedes the section before it");
    }
    ImageEnd = std::max(ImageEnd, uint64_t(S.VirtualAddress) + MemorySize(S));
    RvaBits |= S.VirtualAddress;
    Image.Sections.push_back(S);
  }
  Image.SectionAlignment = std::min(kMaxInferredAlignment, RvaBits & (~RvaBits + 1));
  if (Image.SectionAlignment == 0) Image.SectionAlignment = kMaxInferredAlignment;
  const uint64_t Size = (ImageEnd + Image.SectionAlignment - 1) & ~uint64_t(Image.SectionAlignment - 1);
  if (Size > kMaxImageSize)
    Fail(Name, kTeHeaderSize, "image size " + Hex(Size) + " is larger than " + Hex(kMaxImageSize));
  Image.SizeOfImage = static_cast<uint32_t>(Size);
}

void ReadTeRelocations(std::span<const uint8_t> Bytes, PeImage& Image, const std::string& Name) {
  const uint32_t Rva = Get32(Bytes, kTeRelocDirectory);
  const uint32_t Size = Get32(Bytes, kTeRelocDirectory + 4);
  if (Size == 0) return;
  const auto Start = RvaToFileOffset(Image, Rva, Size);
  if (!Start)
    Fail(Name, kTeRelocDirectory,
         "base relocations at RVA " + Hex(Rva) + "+" + Hex(Size) + " lie outside the sections' data");
  image::ReadRelocationBlocks(Bytes, *Start, *Start + Size, Image, Name, [&](uint64_t E, uint64_t Target) {
    // The patched word must be in the file: a TE image is rebased as it lies.
    if (!RvaToFileOffset(Image, Target, 4))
      Fail(Name, E, "relocation target RVA " + Hex(Target) + " lies outside the sections' data");
  });
}

}  // namespace

PeImage ParseTeImage(std::span<const uint8_t> Bytes, const std::string& Name) {
  PeImage Image;
  ReadTeHeader(Bytes, Image, Name);
  ReadTeSections(Bytes, Image, Name);
  image::CheckEntryPointInSection(Image, Name, kTeEntryPoint);
  ReadTeRelocations(Bytes, Image, Name);
  Image.File.assign(Bytes.begin(), Bytes.end());
  return Image;
}

std::vector<uint8_t> ConvertToTe(const PeImage& Image) {
  if (Image.Format != ImageFormat::Pe32) Fail("convert to TE", "the image is already a TE image");
  const std::vector<uint8_t>& Pe = Image.File;
  const uint32_t PeOffset = Get32(Pe, kDosLfanewOffset);
  const uint32_t Coff = PeOffset + 4;
  const uint32_t Optional = Coff + kCoffHeaderSize;
  const uint32_t Stripped = Optional + Get16(Pe, Coff + kCoffSizeOfOptionalHeader);
  const uint16_t Sections = Get16(Pe, Coff + kCoffNumberOfSections);
  if (Stripped > UINT16_MAX)
    Fail("convert to TE", Coff + kCoffSizeOfOptionalHeader,
         "PE headers of " + Hex(Stripped) + " bytes do not fit the TE StrippedSize field");
  if (Sections > UINT8_MAX)
    Fail("convert to TE", Coff + kCoffNumberOfSections,
         std::to_string(Sections) + " sections do not fit the TE section count");
  for (const ImageSection& S : Image.Sections)
    if (S.RawSize != 0 && S.RawOffset < Stripped)
      Fail("convert to TE", Stripped, "section " + S.Name + " data at " + Hex(S.RawOffset) + " lies in the PE headers");

  auto Directory = [&](uint32_t Index, uint32_t Field) -> uint32_t {
    if (Get32(Pe, Optional + kOptNumberOfRvaAndSizes) <= Index) return 0;
    return Get32(Pe, Optional + kOptDataDirectories + Index * kDataDirectorySize + Field);
  };
  std::vector<uint8_t> Te(kTeHeaderSize, 0);
  Put16(Te, 0, kTeSignature);
  Put16(Te, kTeMachine, Image.Machine);
  Te[kTeNumberOfSections] = static_cast<uint8_t>(Sections);
  Te[kTeSubsystem] = static_cast<uint8_t>(Image.Subsystem);
  Put16(Te, kTeStrippedSize, static_cast<uint16_t>(Stripped));
  Put32(Te, kTeEntryPoint, Image.EntryPointRva);
  Put32(Te, kTeBaseOfCode, Get32(Pe, Optional + kOptBaseOfCode));
  Put64(Te, kTeImageBase, Image.ImageBase);
  Put32(Te, kTeRelocDirectory, Directory(kBaseRelocDirectory, 0));
  Put32(Te, kTeRelocDirectory + 4, Directory(kBaseRelocDirectory, 4));
  Put32(Te, kTeDebugDirectory, Directory(kDebugDirectory, 0));
  Put32(Te, kTeDebugDirectory + 4, Directory(kDebugDirectory, 4));
  AppendBytes(Te, std::span<const uint8_t>(Pe).subspan(Stripped));
  return Te;
}

}  // namespace pei
