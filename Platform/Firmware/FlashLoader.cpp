// Flash layouts from images, FFS files, volumes and flash images.
#include "FlashLoader.h"

#include <algorithm>

#include "Emulator/MemoryMap.h"
#include "FfsFormat.h"
#include "FirmwareVolume.h"
#include "Image/PeImage.h"

namespace pei {

using namespace ffs;

namespace {

constexpr uint64_t kAddressSpaceEnd = uint64_t(1) << 32;
constexpr uint64_t kFlashWindowSize = memmap::kFlashWindowEnd - memmap::kFlashWindowBase;
constexpr uint8_t kErasedByte = 0xFF;

// The Intel flash descriptor: its signature, FLMAP0 (bits 23:16 the region
// table's offset in 16-byte units) and the BIOS region's entry of that table
// (base in bits 14:0, limit in bits 30:16, both in 4 KiB units).
constexpr uint64_t kDescriptorSignatureOffset = 0x10;
constexpr uint32_t kDescriptorSignature = 0x0FF0A55A;
constexpr uint64_t kFlashMap0Offset = 0x14;
constexpr unsigned kRegionTableShift = 16;
constexpr uint32_t kRegionTableMask = 0xFF;
constexpr uint64_t kRegionTableUnit = 16;
constexpr uint64_t kBiosRegionEntry = 1;  // FLREG1
constexpr uint32_t kRegionFieldMask = 0x7FFF;
constexpr unsigned kRegionLimitShift = 16;
constexpr unsigned kRegionUnitShift = 12;
constexpr uint64_t kRegionLimitLowBits = 0xFFF;

std::string MiB(uint64_t Bytes) {
  return Bytes % (1 << 20) == 0 ? std::to_string(Bytes >> 20) + " MiB" : Hex(Bytes) + " bytes";
}

// An FFS file header whose checksum holds and whose state is that of a file.
bool LooksLikeFfsFile(std::span<const uint8_t> B) {
  if (B.size() < kFileHeaderSize) return false;
  const auto H = B.first(kFileHeaderSize);
  // The header checksum counts the data checksum and state bytes as zero, so both are taken out of
  // the sum again; the rest must be 0 modulo 256.
  const bool HeaderSums = static_cast<uint8_t>(Sum8(H) - H[kFileDataChecksum] - H[kFileState]) == 0;
  const uint8_t State = H[kFileState];
  // The state byte is stored complemented in a volume of erase polarity 1 and plain in one of
  // polarity 0. A lone file does not tell which it came from, so both forms pass.
  return HeaderSums && (State == static_cast<uint8_t>(~kStateValidFile) || State == kStateValidFile);
}

void CheckInFlashWindow(uint64_t Base, uint64_t Size, const std::string& Name) {
  if (Base < memmap::kFlashWindowBase || Base + Size > memmap::kFlashWindowEnd || Base % memmap::kPageSize != 0)
    throw InputError(Name + ": offset 0x0: flash of " + Hex(Size) + " bytes at " + Hex(Base) +
                     " is not a page-aligned range inside the flash window " + Hex(memmap::kFlashWindowBase) +
                     ".." + Hex(memmap::kFlashWindowEnd));
}

// --- Where a whole flash image lies ----------------------------------------------

bool HasFlashDescriptor(std::span<const uint8_t> Bytes) {
  return Bytes.size() >= kDescriptorSignatureOffset + 4 && Get32(Bytes, kDescriptorSignatureOffset) == kDescriptorSignature;
}

// The BIOS region of the descriptor, ending at 4 GiB.
FlashMapping BiosRegion(std::span<const uint8_t> Bytes, const std::string& Name) {
  if (Bytes.size() < kFlashMap0Offset + 4) Fail(Name, kFlashMap0Offset, "flash descriptor ends before its FLMAP0");
  const uint64_t Table = ((Get32(Bytes, kFlashMap0Offset) >> kRegionTableShift) & kRegionTableMask) * kRegionTableUnit;
  const uint64_t Entry = Table + 4 * kBiosRegionEntry;
  if (Entry + 4 > Bytes.size())
    Fail(Name, kFlashMap0Offset, "flash descriptor's region table at " + Hex(Table) + " runs past the end of the dump");
  const uint32_t Region = Get32(Bytes, Entry);
  const uint64_t Base = uint64_t(Region & kRegionFieldMask) << kRegionUnitShift;
  const uint64_t Limit = (uint64_t((Region >> kRegionLimitShift) & kRegionFieldMask) << kRegionUnitShift) | kRegionLimitLowBits;
  const std::string Range = Hex(Base) + ".." + Hex(Limit);
  if (Base > Limit)
    Fail(Name, Entry, "flash descriptor: the BIOS region (FLREG1 " + Hex32(Region) +
                          ") is unused (its base lies above its limit); --flash-base ADDR maps the dump instead");
  if (Limit >= Bytes.size())
    Fail(Name, Entry, "flash descriptor: the BIOS region " + Range + " runs past the end of the dump (" +
                          MiB(Bytes.size()) + ")");
  const uint64_t Size = Limit + 1 - Base;
  if (Size > kFlashWindowSize)
    Fail(Name, Entry, "flash descriptor: the BIOS region " + Range + " (" + MiB(Size) +
                          ") is larger than the 16 MiB the processor sees below 4 GiB; --flash-base ADDR puts the "
                          "dump's first byte at ADDR and maps what lies in the top 16 MiB");
  return {Base, Size, static_cast<uint32_t>(kAddressSpaceEnd - Size), "flash descriptor: BIOS region " + Range};
}

FlashMapping WholeDump(std::span<const uint8_t> Bytes, const std::string& Name) {
  const uint64_t Size = Bytes.size();
  if (Size > kFlashWindowSize)
    Fail(Name, kDescriptorSignatureOffset,
         "flash image of " + MiB(Size) + " without an Intel flash descriptor (no 0x0FF0A55A at 0x10): only "
         "16 MiB lie below 4 GiB, so it is not mapped whole; --flash-base " + Hex32(kAddressSpaceEnd - Size) +
         " maps its top 16 MiB there (--flash-base ADDR puts its first byte at ADDR)");
  if (Size == 0 || Size % memmap::kPageSize != 0)
    Fail(Name, 0, "flash image of " + Hex(Size) + " bytes is not a whole number of 4 KiB pages, so it cannot end "
                  "at 4 GiB; --flash-base ADDR puts its first byte at ADDR");
  return {0, Size, static_cast<uint32_t>(kAddressSpaceEnd - Size), "no flash descriptor: the whole image"};
}

FlashMapping AtGivenBase(std::span<const uint8_t> Bytes, const std::string& Name, uint32_t FlashBase) {
  const uint64_t End = uint64_t(FlashBase) + Bytes.size();
  const std::string Option = "--flash-base " + Hex32(FlashBase);
  if (FlashBase % memmap::kPageSize != 0) Fail(Name, 0, Option + " is not 4 KiB aligned");
  if (End > kAddressSpaceEnd)
    Fail(Name, 0, Option + ": the dump of " + MiB(Bytes.size()) + " would run past 4 GiB (it fits at " +
                      Hex32(kAddressSpaceEnd - std::min<uint64_t>(Bytes.size(), kAddressSpaceEnd)) + " or below)");
  if (End <= memmap::kFlashWindowBase)
    Fail(Name, 0, Option + ": the dump lies wholly below the flash window " + Hex32(memmap::kFlashWindowBase) +
                      "..0xFFFFFFFF");
  const uint64_t First = std::max<uint64_t>(FlashBase, memmap::kFlashWindowBase);
  return {First - FlashBase, End - First, static_cast<uint32_t>(First), Option};
}

// --- Lone images ---------------------------------------------------------------

FlashLayout LoneImage(std::span<const uint8_t> Bytes, const std::string& Name, std::optional<uint32_t> Given) {
  const PeImage Image = ParseImage(Bytes, Name);
  // A TE image's RVA 0 lies before its first byte: start the image behind
  // erased flash so that RVA 0 falls on the (page-aligned) base.
  const uint32_t Lead = static_cast<uint32_t>(std::max<int64_t>(0, Image.RvaToFileDelta()));
  // By default at kDefaultFlashBase, or as high as an image too large for the
  // megabyte above it fits.
  const uint64_t Needed =
      AlignUp(std::max<uint64_t>(uint64_t(Lead) + Bytes.size(), Image.SizeOfImage), memmap::kPageSize);
  const uint64_t Highest = kAddressSpaceEnd - std::min(Needed, kAddressSpaceEnd);
  const uint32_t Base = Given.value_or(static_cast<uint32_t>(std::min<uint64_t>(memmap::kDefaultFlashBase, Highest)));
  std::vector<uint8_t> Placed;
  if (RunsInPlace(Image))
    Placed = RebaseInPlace(Image, Base + Lead);
  else if (Image.Format == ImageFormat::Pe32)
    Placed = LayoutImage(Image, Base);  // its memory form runs in place
  else
    Fail(Name, 0, "TE image does not run in place (its sections' file offsets differ from their RVAs)");
  FlashLayout Flash;
  Flash.Base = Base;
  Flash.Bytes.assign(Lead, kErasedByte);
  Flash.Bytes.insert(Flash.Bytes.end(), Placed.begin(), Placed.end());
  Flash.Bytes.resize(std::max<size_t>(Flash.Bytes.size(), Image.SizeOfImage), kErasedByte);
  CheckInFlashWindow(Base, Flash.Bytes.size(), Name);
  Flash.Peims.push_back({Name, Base + Lead, memmap::kDefaultFileHandle, std::nullopt, ""});
  return Flash;
}

// --- Volumes -------------------------------------------------------------------

// An image of the volume linked for a place in flash, and the address the
// volume must start at for it to run in place there.
struct LinkedImage {
  const FfsSection* Section;
  int64_t VolumeAddress;
};

// The first image of a SEC core, PEI core or PEIM file that was linked for a
// place in flash (an image linked for 0 waits for a PEI core to load it into
// RAM; the images of other files run from RAM).
std::optional<LinkedImage> FirstLinkedImage(std::span<const uint8_t> Bytes, const FirmwareVolume& Fv,
                                            const std::string& Name) {
  for (const FfsFile& F : Fv.Files) {
    if (F.Deleted || (F.Type != kTypeSecCore && F.Type != kTypePeiCore && F.Type != kTypePeim)) continue;
    const FfsSection* S = F.ImageSection();
    if (S == nullptr) continue;
    const PeImage Image = ParseImage(Bytes.subspan(S->DataOffset(), S->DataSize()), Name);
    if (Image.ImageBase == 0) continue;
    const int64_t RvaZero = int64_t(S->DataOffset()) - Image.RvaToFileDelta();
    return LinkedImage{S, int64_t(Image.ImageBase) - RvaZero + int64_t(Fv.Offset)};
  }
  return std::nullopt;
}

// The flash base at which the first image in the volumes runs in place.
std::optional<uint64_t> BaseOfFirstImage(std::span<const uint8_t> Bytes, const std::vector<FirmwareVolume>& Volumes,
                                         const std::string& Name) {
  // An image in a file of any type counts here, not only a PEIM's. Later images are not consulted;
  // CheckRunsAt holds each PEIM against the resulting base.
  for (const FirmwareVolume& Fv : Volumes)
    for (const FfsFile& F : Fv.Files) {
      const FfsSection* S = F.Deleted ? nullptr : F.ImageSection();
      if (S == nullptr) continue;
      const PeImage Image = ParseImage(Bytes.subspan(S->DataOffset(), S->DataSize()), Name);
      // Signed, since RVA 0 of a TE image can lie before the start of Bytes. With data at 0x1000,
      // a delta of 0x1D0 and ImageBase 0xFFF00E30, RvaZero is 0xE30 and the flash base 0xFFF00000.
      const int64_t RvaZero = int64_t(S->DataOffset()) - Image.RvaToFileDelta();
      const int64_t Base = int64_t(Image.ImageBase) - RvaZero;
      if (Base < 0 || uint64_t(Base) + Bytes.size() > kAddressSpaceEnd)
        Fail(Name, S->DataOffset(), "image base " + Hex(Image.ImageBase) +
                                        " puts the flash image outside the 32-bit address space");
      return uint64_t(Base);
    }
  return std::nullopt;
}

// A PEIM's image runs in place from the volume: its sections must lie at their
// RVAs in the file and its relocations must be those of its flash address.
// Origin is the address of Bytes[0]; Where says how it was chosen.
void CheckRunsAt(std::span<const uint8_t> Bytes, const FfsSection& Section, uint64_t Origin, const std::string& Where,
                 const std::string& Peim, const std::string& Name) {
  const PeImage Image = ParseImage(Bytes.subspan(Section.DataOffset(), Section.DataSize()), Name);
  if (!RunsInPlace(Image))
    Fail(Name, Section.DataOffset(),
         "PEIM " + Peim + ": its sections do not lie at their RVAs in the file, it cannot run in place");
  const int64_t RvaZero = int64_t(Origin + Section.DataOffset()) - Image.RvaToFileDelta();
  if (Image.ImageBase == 0)
    Fail(Name, Section.DataOffset(), "PEIM " + Peim + ": image linked for 0x0, not for its place in flash at " +
                                         Hex(RvaZero) + " (a PEI core would load it into RAM; the emulated "
                                         "platform runs PEIMs in place only)");
  if (Image.ImageBase != RvaZero)
    Fail(Name, Section.DataOffset(), "PEIM " + Peim + ": image linked for " + Hex(Image.ImageBase) + " lies at " +
                                         Hex(RvaZero) + " " + Where + ", its relocations do not match");
}

std::string PeimName(std::span<const uint8_t> Bytes, const FfsFile& F) {
  if (const FfsSection* Ui = F.FindSection(kSectionUserInterface)) {
    std::string Text = SectionText(Bytes, *Ui);
    return Text.substr(1, Text.size() - 2);  // without the quotes
  }
  return F.Name.ToString();
}

// The PEIMs of the volumes, Bytes[0] at Origin, checked to run where they lie.
void AddPeims(FlashLayout& Flash, std::span<const uint8_t> Bytes, const std::vector<FirmwareVolume>& Volumes,
              uint64_t Origin, const std::string& Where, const std::string& Name) {
  for (const FirmwareVolume& Fv : Volumes)
    for (const FfsFile& F : Fv.Files) {
      if (F.Deleted || F.Type != kTypePeim) continue;
      const FfsSection* Image = F.ImageSection();
      if (Image == nullptr) Fail(Name, F.Offset, "PEIM file " + F.Name.ToString() + " has no TE or PE32 section");
      FlashPeim P;
      P.Name = PeimName(Bytes, F);
      CheckRunsAt(Bytes, *Image, Origin, Where, P.Name, Name);
      P.ImageAddress = static_cast<uint32_t>(Origin + Image->DataOffset());
      P.FileHandle = static_cast<uint32_t>(Origin + F.Offset);
      if (const FfsSection* Depex = F.FindSection(kSectionPeiDepex))
        P.Depex.emplace(Bytes.begin() + Depex->DataOffset(), Bytes.begin() + Depex->DataOffset() + Depex->DataSize());
      Flash.Peims.push_back(std::move(P));
    }
}

FlashLayout FromVolume(std::span<const uint8_t> Bytes, const std::string& Name, std::optional<uint32_t> Base) {
  const auto Volumes = ScanFlashImage(Bytes, Name);
  uint64_t FlashBase = 0;
  if (Base)
    FlashBase = *Base;
  else if (auto Derived = BaseOfFirstImage(Bytes, Volumes, Name))
    FlashBase = *Derived;
  else
    FlashBase = Bytes.size() <= kAddressSpaceEnd - memmap::kDefaultFlashBase ? memmap::kDefaultFlashBase
                                                                             : kAddressSpaceEnd - Bytes.size();
  CheckInFlashWindow(FlashBase, Bytes.size(), Name);
  FlashLayout Flash;
  Flash.Base = static_cast<uint32_t>(FlashBase);
  Flash.Bytes.assign(Bytes.begin(), Bytes.end());
  AddPeims(Flash, Bytes, Volumes, FlashBase, "in a flash at " + Hex(FlashBase), Name);
  return Flash;
}

// An address that may lie below 0: "0xFFF00000", "-0x2000".
std::string SignedHex(int64_t Value) { return Value < 0 ? "-" + Hex(uint64_t(-Value)) : Hex32(uint64_t(Value)); }

// A volume of the mapped part lies where its images were linked for.
void CheckVolumePlaced(std::span<const uint8_t> Bytes, const FirmwareVolume& Fv, const FlashMapping& Map,
                       const std::string& Name) {
  const auto Linked = FirstLinkedImage(Bytes, Fv, Name);
  const int64_t Mapped = int64_t(Map.Origin() + Fv.Offset);
  if (!Linked || Linked->VolumeAddress == Mapped) return;
  std::string Problem = "volume linked for " + SignedHex(Linked->VolumeAddress) + " (by its image at offset " +
                        Hex(Linked->Section->DataOffset()) + ") lies at " + Hex32(uint64_t(Mapped)) + " on the map (" +
                        Map.How + "); nothing is moved";
  const int64_t Origin = Linked->VolumeAddress - int64_t(Fv.Offset);
  if (Origin >= 0 && Origin % memmap::kPageSize == 0 && uint64_t(Origin) + Bytes.size() <= kAddressSpaceEnd)
    Problem += ": --flash-base " + Hex32(uint64_t(Origin)) + " puts the dump where this volume was linked for";
  Fail(Name, Fv.Offset, Problem);
}

// The volume headers of the mapped part, walked as the volume scan walks
// them: there is one, and each volume ends inside the part.
void CheckVolumesInMappedPart(std::span<const uint8_t> Bytes, const FlashMapping& Map, const std::string& Name) {
  const uint64_t End = Map.DumpOffset + Map.Size;
  bool Found = false;
  for (uint64_t At = AlignUp(Map.DumpOffset, kFileAlignment); At + kFvBlockMap <= End;) {
    if (Get32(Bytes, At + kFvSignature) != kFvSignatureValue) {
      At += kFileAlignment;
      continue;
    }
    Found = true;
    const uint64_t Length = Get64(Bytes, At + kFvLength);
    if (Length > End - At)
      Fail(Name, At, "volume of " + Hex(Length) + " bytes runs past the end of the mapped part at " + Hex(End) + " (" +
                         Map.How + ")");
    At += AlignUp(std::max<uint64_t>(Length, kFileAlignment), kFileAlignment);
  }
  if (!Found)
    Fail(Name, Map.DumpOffset, "no firmware volume (\"_FVH\" signature) in the mapped part " + Hex(Map.DumpOffset) +
                                   ".." + Hex(End - 1) + " (" + Map.How + ")");
}

FlashLayout FromFlashImage(std::span<const uint8_t> Bytes, const std::string& Name, const FlashMapping& Map) {
  // Volumes are looked for in the mapped part only (not in the descriptor,
  // management-engine or other regions); the copy keeps the dump's offsets.
  std::vector<uint8_t> Seen;
  std::span<const uint8_t> Scanned = Bytes;
  if (Map.DumpOffset != 0 || Map.Size != Bytes.size()) {
    CheckVolumesInMappedPart(Bytes, Map, Name);
    Seen.assign(Bytes.size(), kErasedByte);
    std::copy_n(Bytes.begin() + static_cast<std::ptrdiff_t>(Map.DumpOffset), Map.Size,
                Seen.begin() + static_cast<std::ptrdiff_t>(Map.DumpOffset));
    Scanned = Seen;
  }
  const auto Volumes = ScanFlashImage(Scanned, Name);
  for (const FirmwareVolume& Fv : Volumes) CheckVolumePlaced(Scanned, Fv, Map, Name);
  FlashLayout Flash;
  Flash.Base = Map.Address;
  const auto Mapped = Bytes.subspan(Map.DumpOffset, Map.Size);
  Flash.Bytes.assign(Mapped.begin(), Mapped.end());
  AddPeims(Flash, Scanned, Volumes, Map.Origin(), "on the map (" + Map.How + ")", Name);
  return Flash;
}

}  // namespace

FirmwareInputKind DetectFirmwareInput(std::span<const uint8_t> Bytes) {
  if (Bytes.size() >= 2 && Get16(Bytes, 0) == kDosSignature) return FirmwareInputKind::Pe32;
  if (Bytes.size() >= 2 && Get16(Bytes, 0) == kTeSignature) return FirmwareInputKind::Te;
  // A volume at 0 that is not the whole file starts a flash image (the NV
  // volume at the bottom of one, say).
  if (StartsWithVolume(Bytes))
    return Get64(Bytes, kFvLength) == Bytes.size() ? FirmwareInputKind::Volume : FirmwareInputKind::FlashImage;
  if (LooksLikeFfsFile(Bytes)) return FirmwareInputKind::FfsFile;
  return FirmwareInputKind::FlashImage;
}

const char* FirmwareInputKindName(FirmwareInputKind Kind) {
  switch (Kind) {
    case FirmwareInputKind::Pe32: return "PE32 image";
    case FirmwareInputKind::Te: return "TE image";
    case FirmwareInputKind::FfsFile: return "FFS file";
    case FirmwareInputKind::Volume: return "firmware volume";
    case FirmwareInputKind::FlashImage: return "flash image";
  }
  return "?";
}

FlashMapping MapFlashImage(std::span<const uint8_t> Bytes, const std::string& Name, std::optional<uint32_t> FlashBase) {
  if (FlashBase) return AtGivenBase(Bytes, Name, *FlashBase);
  if (HasFlashDescriptor(Bytes)) return BiosRegion(Bytes, Name);
  return WholeDump(Bytes, Name);
}

LoadedFirmware LoadFirmware(std::span<const uint8_t> Bytes, const std::string& Name, std::optional<uint32_t> Base) {
  LoadedFirmware Loaded;
  Loaded.Kind = DetectFirmwareInput(Bytes);
  switch (Loaded.Kind) {
    case FirmwareInputKind::Pe32:
    case FirmwareInputKind::Te: Loaded.Flash = LoneImage(Bytes, Name, Base); break;
    case FirmwareInputKind::FfsFile: {
      const uint32_t VolumeBase = Base.value_or(memmap::kDefaultFlashBase);
      const auto Volume = BuildFirmwareVolume({{Name, std::vector<uint8_t>(Bytes.begin(), Bytes.end())}}, VolumeBase);
      Loaded.Flash = FromVolume(Volume, Name + " (in a volume at " + Hex(VolumeBase) + ")", VolumeBase);
      break;
    }
    case FirmwareInputKind::Volume: Loaded.Flash = FromVolume(Bytes, Name, Base); break;
    case FirmwareInputKind::FlashImage:
      Loaded.Mapping = MapFlashImage(Bytes, Name, Base);
      Loaded.Flash = FromFlashImage(Bytes, Name, *Loaded.Mapping);
      break;
  }
  return Loaded;
}

FlashLayout LoadFirmwareInput(std::span<const uint8_t> Bytes, const std::string& Name, std::optional<uint32_t> Base) {
  return LoadFirmware(Bytes, Name, Base).Flash;
}

}  // namespace pei
