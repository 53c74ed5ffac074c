// PE32 images for IA32: parsing with every offset and size checked, layout at
// a load address, rebasing in place, and lld-link map files.
#include "PeImage.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <sstream>

#include "ByteOrder.h"
#include "ImageParsing.h"

namespace pei {
namespace {

// --- PE32 layout -------------------------------------------------------------

// The fields both formats read are in ImageParsing.h.
constexpr uint32_t kDosHeaderSize = 0x40;
constexpr uint32_t kPeSignature = 0x00004550;    // "PE\0\0"
constexpr uint32_t kCoffMachine = 0;             // u16
constexpr uint32_t kCoffCharacteristics = 18;    // u16
constexpr uint16_t kRelocsStripped = 0x0001;     // COFF characteristic

// Optional header (PE32) field offsets.
constexpr uint32_t kOptMagic = 0;
constexpr uint32_t kOptEntryPoint = 16;
constexpr uint32_t kOptSectionAlignment = 32;
constexpr uint32_t kOptSubsystem = 68;
constexpr uint32_t kMaxDataDirectories = 16;

constexpr uint32_t kMaxSections = 96;  // the PE format's own limit

// Bounds-checked little-endian reads of the untrusted file.
class Reader {
 public:
  Reader(std::span<const uint8_t> Bytes, const std::string& Name) : Bytes(Bytes), Name(Name) {}
  // Testing At first keeps Bytes.size() - At from wrapping, and comparing Length with what remains
  // avoids the sum At + Length, which could overflow for a huge offset read from the file. A
  // zero-length range right at the end passes.
  void Need(uint64_t At, uint64_t Length, const char* What) const {
    if (At > Bytes.size() || Length > Bytes.size() - At)
      Fail(Name, At, std::string(What) + " runs past the end of the file (size " + Hex(Bytes.size()) + ")");
  }
  // The comma operator sequences Need before the read, so Get16 is reached only once both bytes
  // are known to exist.
  uint16_t U16(uint64_t At, const char* What) const { return Need(At, 2, What), Get16(Bytes, At); }
  uint32_t U32(uint64_t At, const char* What) const { return Need(At, 4, What), Get32(Bytes, At); }
  size_t Size() const { return Bytes.size(); }

 private:
  std::span<const uint8_t> Bytes;
  // Held by reference, so the string given to the constructor must outlive the Reader.
  const std::string& Name;
};

// Header layouts, section sizes and RVA look-up shared with the other image
// format.
using namespace image;

// Clearing the lowest set bit leaves zero only when a single bit was set: 0x1000 & 0xFFF is 0,
// while 0x1800 & 0x17FF is 0x1000. Zero is excluded separately because it would pass the mask
// test.
bool IsPowerOfTwo(uint32_t V) { return V != 0 && (V & (V - 1)) == 0; }

// File positions and flags that the later parsing steps need but PeImage does not keep.
// ReadPe32Headers fills it, then ReadSections and ReadRelocations consume it.
struct Pe32Headers {
  uint32_t PeOffset = 0;        // the "PE\0\0" signature
  uint32_t OptionalOffset = 0;  // the optional header
  uint32_t SectionTableOffset = 0;
  uint16_t NumberOfSections = 0;
  uint16_t Characteristics = 0;
  // Both stay 0 when the optional header has too few directories to include base relocations, and
  // ReadRelocations takes size 0 as nothing to do.
  uint32_t RelocRva = 0, RelocSize = 0;
};

// Follows the chain DOS header, PE signature, COFF header, optional header. Each link is
// range-checked before its fields are used to find the next, so the order of the checks matters.
// Results that outlive parsing go into Image, the rest into the returned struct.
Pe32Headers ReadPe32Headers(const Reader& R, PeImage& Image, const std::string& Name) {
  Pe32Headers H;
  R.Need(0, kDosHeaderSize, "DOS header");
  H.PeOffset = R.U32(kDosLfanewOffset, "DOS header");
  if (R.U32(H.PeOffset, "PE signature") != kPeSignature)
    Fail(Name, H.PeOffset, "no PE signature (\"PE\\0\\0\") where the DOS header points");
  // Widened to 64 bits because PeOffset comes from the file and may be close to 4 GiB, where
  // adding 4 in 32 bits would wrap to a small offset that looks valid.
  const uint64_t Coff = uint64_t(H.PeOffset) + 4;
  R.Need(Coff, kCoffHeaderSize, "COFF file header");
  Image.Machine = R.U16(Coff + kCoffMachine, "COFF file header");
  if (Image.Machine != kMachineI386)
    Fail(Name, Coff + kCoffMachine, "machine " + Hex(Image.Machine) + " is not IA32 (0x14C)");
  H.NumberOfSections = R.U16(Coff + kCoffNumberOfSections, "COFF file header");
  if (H.NumberOfSections == 0 || H.NumberOfSections > kMaxSections)
    Fail(Name, Coff + kCoffNumberOfSections, "section count " + std::to_string(H.NumberOfSections) +
                                                 " is not within 1.." + std::to_string(kMaxSections));
  const uint16_t OptionalSize = R.U16(Coff + kCoffSizeOfOptionalHeader, "COFF file header");
  H.Characteristics = R.U16(Coff + kCoffCharacteristics, "COFF file header");

  H.OptionalOffset = static_cast<uint32_t>(Coff + kCoffHeaderSize);
  const uint32_t O = H.OptionalOffset;
  // The declared size must reach at least to the data directories. Together with the Need call
  // below, this places the fixed fields inside both the header and the file.
  if (OptionalSize < kOptDataDirectories)
    Fail(Name, Coff + kCoffSizeOfOptionalHeader, "optional header size " + Hex(OptionalSize) + " is too small for PE32");
  R.Need(O, OptionalSize, "optional header");
  if (R.U16(O + kOptMagic, "optional header") != kPe32Magic)
    Fail(Name, O + kOptMagic, "optional header magic " + Hex(R.U16(O, "")) + " is not PE32 (0x10B)");
  Image.EntryPointRva = R.U32(O + kOptEntryPoint, "optional header");
  Image.ImageBase = R.U32(O + kOptImageBase, "optional header");
  Image.SectionAlignment = R.U32(O + kOptSectionAlignment, "optional header");
  const uint32_t FileAlignment = R.U32(O + kOptFileAlignment, "optional header");
  Image.SizeOfImage = R.U32(O + kOptSizeOfImage, "optional header");
  Image.SizeOfHeaders = R.U32(O + kOptSizeOfHeaders, "optional header");
  Image.Subsystem = R.U16(O + kOptSubsystem, "optional header");
  if (!IsPowerOfTwo(Image.SectionAlignment))
    Fail(Name, O + kOptSectionAlignment, "section alignment " + Hex(Image.SectionAlignment) + " is not a power of two");
  if (!IsPowerOfTwo(FileAlignment))
    Fail(Name, O + kOptFileAlignment, "file alignment " + Hex(FileAlignment) + " is not a power of two");
  // LayoutImage allocates SizeOfImage bytes, so the upper bound also limits how much memory a
  // header field can demand.
  if (Image.SizeOfImage == 0 || Image.SizeOfImage > kMaxImageSize)
    Fail(Name, O + kOptSizeOfImage, "image size " + Hex(Image.SizeOfImage) + " is not within 1.." + Hex(kMaxImageSize));

  const uint32_t Directories = R.U32(O + kOptNumberOfRvaAndSizes, "optional header");
  // The count is limited to 16 before it is multiplied, so the product cannot wrap and slip past
  // the size comparison.
  if (Directories > kMaxDataDirectories || kOptDataDirectories + Directories * kDataDirectorySize > OptionalSize)
    Fail(Name, O + kOptNumberOfRvaAndSizes,
         "data directory count " + std::to_string(Directories) + " does not fit the optional header");
  // A directory exists only if the count is greater than its index: base relocations have index 5,
  // so at least 6 directories are needed.
  if (Directories > kBaseRelocDirectory) {
    const uint32_t At = O + kOptDataDirectories + kBaseRelocDirectory * kDataDirectorySize;
    H.RelocRva = R.U32(At, "base relocation directory");
    H.RelocSize = R.U32(At + 4, "base relocation directory");
  }
  // The table starts where the declared optional header ends, so the declared size is used and not
  // one computed from the directory count.
  H.SectionTableOffset = O + OptionalSize;
  return H;
}

// Accepts sections only in ascending RVA order, without overlap, behind the headers and within
// SizeOfImage. LayoutImage and RvaToFileOffset index by these values without further range checks.
void ReadSections(const Reader& R, const Pe32Headers& H, PeImage& Image, std::span<const uint8_t> Bytes,
                  const std::string& Name) {
  const uint64_t TableEnd = uint64_t(H.SectionTableOffset) + uint64_t(H.NumberOfSections) * kSectionHeaderSize;
  R.Need(H.SectionTableOffset, TableEnd - H.SectionTableOffset, "section table");
  // The headers must fit both the file and the image, because LayoutImage copies SizeOfHeaders
  // bytes from one to the other and then rewrites section table entries in the copy.
  if (Image.SizeOfHeaders < TableEnd || Image.SizeOfHeaders > R.Size() || Image.SizeOfHeaders > Image.SizeOfImage)
    Fail(Name, H.OptionalOffset + kOptSizeOfHeaders,
         "header size " + Hex(Image.SizeOfHeaders) + " does not cover the section table (ends at " + Hex(TableEnd) +
             ") within the file and the image");
  for (uint32_t I = 0; I < H.NumberOfSections; ++I) {
    const uint64_t At = H.SectionTableOffset + uint64_t(I) * kSectionHeaderSize;
    const ImageSection S = ReadSectionHeader(Bytes, At);
    const std::string Which = "section " + std::to_string(I) + " (" + S.Name + ")";
    // RawOffset is checked only when there is data; a section with RawSize 0 may carry any offset,
    // so later code must test the size before using it.
    if (S.RawSize != 0 && (uint64_t(S.RawOffset) + S.RawSize > R.Size()))
      Fail(Name, At + kSecPointerToRawData,
           Which + " data " + Hex(S.RawOffset) + "+" + Hex(S.RawSize) + " lies outside the file (size " +
               Hex(R.Size()) + ")");
    if (S.VirtualAddress < Image.SizeOfHeaders || uint64_t(S.VirtualAddress) + MemorySize(S) > Image.SizeOfImage)
      Fail(Name, At + kSecVirtualAddress,
           Which + " at RVA " + Hex(S.VirtualAddress) + "+" + Hex(MemorySize(S)) +
               " lies outside the image (headers " + Hex(Image.SizeOfHeaders) + ", size " + Hex(Image.SizeOfImage) +
               ")");
    if (!Image.Sections.empty()) {
      const ImageSection& P = Image.Sections.back();
      // Comparing with the previous section alone is enough, since the earlier ones have already
      // been shown to ascend. If that section starts at 0x1000 and takes 0x800 bytes in memory,
      // this one may start at 0x1800 but not at 0x17FF.
      if (S.VirtualAddress < uint64_t(P.VirtualAddress) + MemorySize(P))
        Fail(Name, At + kSecVirtualAddress, Which + " overlaps or precedes the section before it");
    }
    Image.Sections.push_back(S);
  }
}

// Needs Image.Sections filled in, because the directory gives an RVA that has to be turned into a
// file offset. The whole directory must lie in one contiguous piece of file data.
void ReadRelocations(const Pe32Headers& H, PeImage& Image, std::span<const uint8_t> Bytes, const std::string& Name) {
  const uint32_t DirectoryAt = H.OptionalOffset + kOptDataDirectories + kBaseRelocDirectory * kDataDirectorySize;
  if (H.RelocSize == 0) return;
  const auto Start = RvaToFileOffset(Image, H.RelocRva, H.RelocSize);
  if (!Start)
    Fail(Name, DirectoryAt,
         "base relocations at RVA " + Hex(H.RelocRva) + "+" + Hex(H.RelocSize) + " lie outside the sections' data");
  image::ReadRelocationBlocks(Bytes, *Start, *Start + H.RelocSize, Image, Name, [&](uint64_t E, uint64_t Target) {
    // A fixup patches four bytes, so the last of them must still be inside the image: with size
    // 0x3000 the highest accepted target is 0x2FFC.
    if (Target + 4 > Image.SizeOfImage)
      Fail(Name, E, "relocation target RVA " + Hex(Target) + " lies outside the image (size " +
                        Hex(Image.SizeOfImage) + ")");
    // A rebase would change header fields (and the ImageBase it writes itself).
    if (Target < Image.SizeOfHeaders)
      Fail(Name, E, "relocation target RVA " + Hex(Target) + " patches the image's headers (RVA 0.." +
                        Hex(Image.SizeOfHeaders - 1) + ")");
  });
}

// The steps depend on each other: sections need the header sizes, and the entry point check and
// relocations need the sections.
PeImage ParsePe32(std::span<const uint8_t> Bytes, const std::string& Name) {
  PeImage Image;
  Image.Format = ImageFormat::Pe32;
  Reader R(Bytes, Name);
  const Pe32Headers H = ReadPe32Headers(R, Image, Name);
  ReadSections(R, H, Image, Bytes, Name);
  image::CheckEntryPointInSection(Image, Name, H.OptionalOffset + kOptEntryPoint);
  ReadRelocations(H, Image, Bytes, Name);
  // The relocation data is still read and checked when the flag is set, but its fixups are
  // dropped. CheckMovable then refuses a different base for such an image.
  if ((H.Characteristics & kRelocsStripped) != 0) Image.HighLowFixups.clear();
  Image.File.assign(Bytes.begin(), Bytes.end());
  return Image;
}

// For PE32 images that ParsePe32 has accepted; it reads File without checks of its own. With the
// signature at 0x80 the result is 0x80 + 4 + 0x14 = 0x98.
uint32_t OptionalHeaderOffset(const PeImage& Image) {
  return Get32(Image.File, kDosLfanewOffset) + 4 + kCoffHeaderSize;
}

uint32_t SectionTableOffset(const PeImage& Image) {
  const uint32_t PeOffset = Get32(Image.File, kDosLfanewOffset);
  return PeOffset + 4 + kCoffHeaderSize + Get16(Image.File, PeOffset + 4 + kCoffSizeOfOptionalHeader);
}

// A TE image has no COFF header to look in, so it is reported as not stripped and CheckMovable
// lets it move.
bool RelocationsStripped(const PeImage& Image) {
  if (Image.Format != ImageFormat::Pe32) return false;
  const uint32_t PeOffset = Get32(Image.File, kDosLfanewOffset);
  return (Get16(Image.File, PeOffset + 4 + kCoffCharacteristics) & kRelocsStripped) != 0;
}

// Keeping the linked base is allowed even without relocations, since nothing needs patching. Only
// the stripped flag blocks a move; an empty fixup list without the flag does not.
void CheckMovable(const PeImage& Image, uint32_t NewBase, const std::string& What) {
  if (NewBase != Image.ImageBase && RelocationsStripped(Image))
    throw InputError(What + ": image linked for " + Hex(Image.ImageBase) + " has no relocations and cannot move to " +
                     Hex(NewBase));
}

}  // namespace

namespace image {

// Base relocation blocks: PageRva u32, SizeOfBlock u32 (the header
// included), then u16 entries of type (high 4 bits) and page offset.
constexpr uint32_t kRelocBlockHeaderSize = 8;
// Padding that rounds a block up to its alignment; it patches nothing.
constexpr uint16_t kRelocAbsolute = 0;
constexpr uint16_t kRelocHighLow = 3;

// Shared by the PE32 and TE parsers. The caller guarantees that Start..End lies within Bytes and
// supplies CheckTarget for its own rule on targets. CheckTarget runs before the RVA is stored and
// rejects a target by raising an error, not by a return value.
void ReadRelocationBlocks(std::span<const uint8_t> Bytes, uint64_t Start, uint64_t End, PeImage& Image,
                          const std::string& Name,
                          const std::function<void(uint64_t EntryOffset, uint64_t TargetRva)>& CheckTarget) {
  for (uint64_t At = Start; At < End;) {
    if (End - At < kRelocBlockHeaderSize) Fail(Name, At, "relocation block header runs past the relocation data");
    const uint32_t PageRva = Get32(Bytes, At);
    const uint32_t BlockSize = Get32(Bytes, At + 4);
    // The minimum size guarantees that At advances, as a block size of 0 would loop forever. An
    // even size keeps the last u16 entry whole, and the upper limit keeps the block inside the
    // directory.
    if (BlockSize < kRelocBlockHeaderSize || BlockSize % 2 != 0 || BlockSize > End - At)
      Fail(Name, At + 4, "relocation block size " + Hex(BlockSize) + " is invalid (remaining " + Hex(End - At) + ")");
    for (uint64_t E = At + kRelocBlockHeaderSize; E < At + BlockSize; E += 2) {
      const uint16_t Entry = Get16(Bytes, E);
      const uint16_t Type = Entry >> 12;
      if (Type == kRelocAbsolute) continue;
      if (Type != kRelocHighLow) Fail(Name, E, "relocation type " + std::to_string(Type) + " is not supported for IA32");
      // With PageRva 0x2000, entry 0x3014 has type 3 and offset 0x014, so the target is 0x2014.
      // The sum is 64-bit so that CheckTarget sees an overflowing page address as out of range and
      // not wrapped to a low RVA.
      const uint64_t Target = uint64_t(PageRva) + (Entry & 0xFFF);
      CheckTarget(E, Target);
      Image.HighLowFixups.push_back(static_cast<uint32_t>(Target));
    }
    At += BlockSize;
  }
}

// Does no range checks: the caller must have shown that the whole section table lies in Bytes.
// RawOffset is returned as stored, which for TE is still a PE offset that ReadTeSections converts.
ImageSection ReadSectionHeader(std::span<const uint8_t> Bytes, uint64_t At) {
  ImageSection S;
  const char* NameBytes = reinterpret_cast<const char*>(Bytes.data() + At);
  // A name that fills the whole field has no terminating zero, so the length is bounded by the
  // field size.
  S.Name.assign(NameBytes, strnlen(NameBytes, kSectionNameSize));
  S.VirtualSize = Get32(Bytes, At + kSecVirtualSize);
  S.VirtualAddress = Get32(Bytes, At + kSecVirtualAddress);
  S.RawSize = Get32(Bytes, At + kSecSizeOfRawData);
  S.RawOffset = Get32(Bytes, At + kSecPointerToRawData);
  S.Characteristics = Get32(Bytes, At + kSecCharacteristics);
  return S;
}

// Succeeds only if the whole range lies in the PE32 headers or in the file-backed part of a single
// section. Zero fill, gaps and ranges spanning two sections give nullopt. For a section at RVA
// 0x1000 with RawOffset 0x400, RVA 0x1010 maps to 0x410. TE needs no extra delta because its
// RawOffset values are already TE offsets.
std::optional<uint64_t> RvaToFileOffset(const PeImage& Image, uint64_t Rva, uint64_t Length) {
  const uint64_t End = Rva + Length;
  if (Image.Format == ImageFormat::Pe32 && End <= Image.SizeOfHeaders) return Rva;
  for (const ImageSection& S : Image.Sections) {
    if (Rva >= S.VirtualAddress && End <= uint64_t(S.VirtualAddress) + LoadedSize(S))
      return uint64_t(S.RawOffset) + (Rva - S.VirtualAddress);
  }
  return std::nullopt;
}

// An entry point RVA of 0 is rejected too, since both parsers require sections to start behind the
// headers.
void CheckEntryPointInSection(const PeImage& Image, const std::string& Name, uint64_t EntryPointField) {
  for (const ImageSection& S : Image.Sections)
    if (Image.EntryPointRva >= S.VirtualAddress && Image.EntryPointRva < uint64_t(S.VirtualAddress) + MemorySize(S))
      return;
  Fail(Name, EntryPointField, "entry point RVA " + Hex(Image.EntryPointRva) + " lies in no section");
}

}  // namespace image

int64_t PeImage::RvaToFileDelta() const {
  // A StrippedSize of 0x178 gives 0x178 - 0x28 = 0x150. The TE parser rejects a StrippedSize below
  // 0x28, so parsed images never have a negative delta.
  return Format == ImageFormat::Te ? int64_t(TeStrippedSize) - int64_t(kTeHeaderSize) : 0;
}

PeImage ParseImage(std::span<const uint8_t> Bytes, const std::string& Name) {
  if (Bytes.size() < 2) Fail(Name, 0, "file of " + std::to_string(Bytes.size()) + " bytes is not an image");
  const uint16_t Magic = Get16(Bytes, 0);
  if (Magic == kTeSignature) return ParseTeImage(Bytes, Name);
  if (Magic != kDosSignature) Fail(Name, 0, "no image signature (\"MZ\" or \"VZ\"), found " + Hex(Magic));
  return ParsePe32(Bytes, Name);
}

// Builds the image in a fixed order: headers, section data, fixups, then header fields. Fixups
// must follow the copies because they modify the copied words in memory.
std::vector<uint8_t> LayoutImage(const PeImage& Image, uint32_t Base) {
  CheckMovable(Image, Base, "layout");
  // Starting from zeros supplies the gaps between sections and the memory that has no file data.
  std::vector<uint8_t> Memory(Image.SizeOfImage, 0);
  const int64_t Delta = Image.RvaToFileDelta();
  // Headers: the file bytes before the first section, at the RVA of file offset 0.
  const uint64_t HeaderBytes =
      Image.Format == ImageFormat::Pe32 ? Image.SizeOfHeaders
                                        : kTeHeaderSize + uint64_t(Image.Sections.size()) * kSectionHeaderSize;
  // For TE the header lands at Delta, not at RVA 0. If the headers do not fit, the copy is skipped
  // and that area stays zero.
  if (Delta >= 0 && uint64_t(Delta) + HeaderBytes <= Memory.size() && HeaderBytes <= Image.File.size())
    std::copy_n(Image.File.begin(), HeaderBytes, Memory.begin() + Delta);
  // A section without file data (RawOffset unchecked then) is zero fill.
  for (const ImageSection& S : Image.Sections)
    if (LoadedSize(S) != 0)
      std::copy_n(Image.File.begin() + S.RawOffset, LoadedSize(S), Memory.begin() + S.VirtualAddress);
  // Unsigned wrap-around makes moving down work as well. From 0x10000000 to 0x00400000 Adjust is
  // 0xF0400000, and a stored 0x10001234 becomes 0x00401234.
  const uint32_t Adjust = Base - Image.ImageBase;
  for (uint32_t Rva : Image.HighLowFixups) Put32(Memory, Rva, Get32(Memory, Rva) + Adjust);

  if (Image.Format == ImageFormat::Pe32) {
    // PE32 headers lie at RVA 0, so their file offsets serve as offsets into Memory too.
    Put32(Memory, OptionalHeaderOffset(Image) + kOptImageBase, Base);
    const uint32_t Table = SectionTableOffset(Image);
    for (size_t I = 0; I < Image.Sections.size(); ++I) {
      const ImageSection& S = Image.Sections[I];
      // The section data now sits at its RVA, so the raw pointer must say so; a section without
      // loaded data gets pointer 0 and size 0.
      Put32(Memory, Table + I * kSectionHeaderSize + kSecPointerToRawData, LoadedSize(S) ? S.VirtualAddress : 0);
      Put32(Memory, Table + I * kSectionHeaderSize + kSecSizeOfRawData, LoadedSize(S));
    }
  } else if (Delta >= 0 && uint64_t(Delta) + kTeHeaderSize <= Memory.size()) {
    Put64(Memory, Delta + kTeImageBase, Base);
  }
  return Memory;
}

// For PE32 each loaded section needs RawOffset equal to its RVA. For TE with a delta of 0x150, a
// section at RVA 0x1000 must start at file offset 0xEB0. Sections without loaded data do not
// count.
bool RunsInPlace(const PeImage& Image) {
  const int64_t Delta = Image.RvaToFileDelta();
  for (const ImageSection& S : Image.Sections)
    if (LoadedSize(S) != 0 && int64_t(S.RawOffset) != int64_t(S.VirtualAddress) - Delta) return false;
  return true;
}

// Only patches addresses and does not move sections. Whether the file layout matches the memory
// layout is a separate question that RunsInPlace answers, and it is not asked here.
std::vector<uint8_t> RebaseInPlace(const PeImage& Image, uint32_t FileAddress) {
  // FileAddress is where the first file byte lies, and RVA 0 is Delta below it: a TE file at
  // 0xFFF00000 with delta 0x150 gets base 0xFFEFFEB0. Signed 64-bit arithmetic exposes a base
  // below zero.
  const int64_t NewBase64 = int64_t(FileAddress) - Image.RvaToFileDelta();
  if (NewBase64 < 0 || NewBase64 > int64_t(UINT32_MAX))
    throw InputError("rebase: an image at " + Hex(FileAddress) + " would have its RVA 0 outside the address space");
  const uint32_t NewBase = static_cast<uint32_t>(NewBase64);
  CheckMovable(Image, NewBase, "rebase");
  std::vector<uint8_t> File = Image.File;
  const uint32_t Adjust = NewBase - Image.ImageBase;
  for (uint32_t Rva : Image.HighLowFixups) {
    const auto At = RvaToFileOffset(Image, Rva, 4);
    // Reachable for PE32, whose parser only requires targets to be inside the image, so one may
    // fall in zero fill. The TE parser has already refused such targets.
    if (!At)
      throw InputError("rebase: relocation target RVA " + Hex(Rva) + " has no bytes in the file");
    Put32(File, *At, Get32(File, *At) + Adjust);
  }
  // The TE header is at file offset 0 and its ImageBase is 64 bits wide, whereas the PE32 field is
  // 32 bits and has to be located through the DOS header.
  if (Image.Format == ImageFormat::Pe32)
    Put32(File, OptionalHeaderOffset(Image) + kOptImageBase, NewBase);
  else
    Put64(File, kTeImageBase, NewBase);
  return File;
}

// --- Map files ---------------------------------------------------------------

namespace {

bool IsHex(std::string_view S) {
  // Rejects empty text, signs, spaces and a "0x" prefix, which std::stoull would otherwise accept
  // or throw on. The cast is needed because isxdigit is undefined for negative char values.
  return !S.empty() && std::all_of(S.begin(), S.end(), [](char C) { return std::isxdigit(static_cast<unsigned char>(C)); });
}

// "0001:00000013": section index and offset, as lld-link writes them.
bool IsSectionAddress(std::string_view S) {
  // The length test comes first so that S[4] and both substr calls stay in range: 4 digits, a
  // colon and 8 digits make 13.
  return S.size() == 13 && S[4] == ':' && IsHex(S.substr(0, 4)) && IsHex(S.substr(5));
}

std::vector<std::string> Tokens(const std::string& Line) {
  std::istringstream In(Line);
  std::vector<std::string> Result;
  for (std::string T; In >> T;) Result.push_back(T);
  return Result;
}

}  // namespace

std::vector<MapSymbol> ParseMapFile(const std::string& Text, const std::string& Name) {
  constexpr std::string_view kLoadAddress = "Preferred load address is ";
  constexpr std::string_view kPublics = "Publics by Value";
  constexpr size_t kMaxRvaDigits = 16;
  std::vector<MapSymbol> Symbols;
  std::optional<uint64_t> LoadAddress;
  bool InSymbols = false;
  size_t Offset = 0;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line); Offset += Line.size() + 1) {
    if (auto P = Line.find(kLoadAddress); P != std::string::npos) {
      const std::string Value = Line.substr(P + kLoadAddress.size());
      if (!IsHex(Value) || Value.size() > kMaxRvaDigits) Fail(Name, Offset, "preferred load address is not hex");
      LoadAddress = std::stoull(Value, nullptr, 16);
      continue;
    }
    if (Line.find(kPublics) != std::string::npos) {
      InSymbols = true;
      continue;
    }
    if (!InSymbols) continue;
    const auto T = Tokens(Line);
    if (T.size() < 3 || !IsSectionAddress(T[0])) continue;  // headings, blank lines, the entry point line
    if (!IsHex(T[2]) || T[2].size() > kMaxRvaDigits) Fail(Name, Offset, "symbol " + T[1] + " has no hex address");
    const uint64_t Value = std::stoull(T[2], nullptr, 16);
    const uint64_t Base = LoadAddress.value_or(0);
    if (Value < Base || Value - Base > UINT32_MAX)
      Fail(Name, Offset, "symbol " + T[1] + " address " + Hex(Value) + " lies below the load address " + Hex(Base));
    Symbols.push_back({T[1], static_cast<uint32_t>(Value - Base)});
  }
  if (!InSymbols) Fail(Name, "not an lld-link map file (no \"Publics by Value\" table)");
  return Symbols;
}

}  // namespace pei
