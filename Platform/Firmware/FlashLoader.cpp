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

// Held in 64 bits because the exclusive end, 2^32, does not fit a uint32_t; a range may end
// exactly here.
constexpr uint64_t kAddressSpaceEnd = uint64_t(1) << 32;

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

// Lead is the distance from RVA 0 to the file's first byte. With an RvaToFileDelta of 0x1D0, the
// file starts at Base + 0x1D0 and RVA 0 falls on Base.
FlashLayout LoneImage(std::span<const uint8_t> Bytes, const std::string& Name, std::optional<uint32_t> Given) {
  const PeImage Image = ParseImage(Bytes, Name);
  // A TE image's RVA 0 lies before its first byte: start the image behind
  // erased flash so that RVA 0 falls on the (page-aligned) base.
  const uint32_t Lead = static_cast<uint32_t>(std::max<int64_t>(0, Image.RvaToFileDelta()));
  // By default at kDefaultFlashBase, or as high as an image too large for the
  // megabyte above it fits.
  const uint64_t Needed =
      AlignUp(std::max<uint64_t>(uint64_t(Lead) + Bytes.size(), Image.SizeOfImage), memmap::kPageSize);
  // The inner min keeps the subtraction from wrapping. An image needing 0x180000 bytes gets
  // Highest = 0xFFE80000 and so ends exactly at 4 GiB.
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
  Flash.Bytes.assign(Lead, 0xFF);
  Flash.Bytes.insert(Flash.Bytes.end(), Placed.begin(), Placed.end());
  // Sections can reach further in memory than the file does, so the rest of SizeOfImage is filled
  // as erased flash. The max keeps resize from cutting off placed bytes.
  Flash.Bytes.resize(std::max<size_t>(Flash.Bytes.size(), Image.SizeOfImage), 0xFF);
  // Checked only now because the final size is known only after padding; this also covers a base
  // given by the caller, which was taken unchecked above.
  CheckInFlashWindow(Base, Flash.Bytes.size(), Name);
  // The image address is that of the file's first byte, not of RVA 0, as it is for the PEIMs of a
  // volume.
  Flash.Peims.push_back({Name, Base + Lead, memmap::kDefaultFileHandle, std::nullopt, ""});
  return Flash;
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
void CheckRunsAt(std::span<const uint8_t> Bytes, const FfsSection& Section, uint64_t FlashBase,
                 const std::string& Peim, const std::string& Name) {
  const PeImage Image = ParseImage(Bytes.subspan(Section.DataOffset(), Section.DataSize()), Name);
  if (!RunsInPlace(Image))
    Fail(Name, Section.DataOffset(),
         "PEIM " + Peim + ": its sections do not lie at their RVAs in the file, it cannot run in place");
  // The relation BaseOfFirstImage solves for the base, here solved for the address of RVA 0. It
  // therefore catches a given base that does not fit and PEIMs rebased for different flash
  // addresses.
  const int64_t RvaZero = int64_t(FlashBase + Section.DataOffset()) - Image.RvaToFileDelta();
  if (Image.ImageBase != RvaZero)
    Fail(Name, Section.DataOffset(), "PEIM " + Peim + ": image linked for " + Hex(Image.ImageBase) + " lies at " +
                                         Hex(RvaZero) + " in a flash at " + Hex(FlashBase) +
                                         ", its relocations do not match");
}

std::string PeimName(std::span<const uint8_t> Bytes, const FfsFile& F) {
  if (const FfsSection* Ui = F.FindSection(kSectionUserInterface)) {
    std::string Text = SectionText(Bytes, *Ui);
    return Text.substr(1, Text.size() - 2);  // without the quotes
  }
  return F.Name.ToString();
}

FlashLayout FromVolumes(std::span<const uint8_t> Bytes, const std::string& Name, std::optional<uint32_t> Base) {
  const auto Volumes = ScanFlashImage(Bytes, Name);
  uint64_t FlashBase = 0;
  // A given base wins, then the one the first image implies. Without any image the default is
  // used, or, for input too large for it, the base that makes the flash end at 4 GiB.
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
  // The layout needs its own copy: for an FFS file, Bytes view a volume local to
  // LoadFirmwareInput.
  Flash.Bytes.assign(Bytes.begin(), Bytes.end());
  for (const FirmwareVolume& Fv : Volumes)
    for (const FfsFile& F : Fv.Files) {
      // Skipped files stay in the mapped bytes; they only get no entry in Peims.
      if (F.Deleted || F.Type != kTypePeim) continue;
      const FfsSection* Image = F.ImageSection();
      if (Image == nullptr) Fail(Name, F.Offset, "PEIM file " + F.Name.ToString() + " has no TE or PE32 section");
      FlashPeim P;
      P.Name = PeimName(Bytes, F);
      CheckRunsAt(Bytes, *Image, FlashBase, P.Name, Name);
      P.ImageAddress = static_cast<uint32_t>(FlashBase + Image->DataOffset());
      P.FileHandle = static_cast<uint32_t>(FlashBase + F.Offset);
      // Without a depex section Depex stays unset, which remains distinct from a section that is
      // present but empty.
      if (const FfsSection* Depex = F.FindSection(kSectionPeiDepex))
        P.Depex.emplace(Bytes.begin() + Depex->DataOffset(), Bytes.begin() + Depex->DataOffset() + Depex->DataSize());
      Flash.Peims.push_back(std::move(P));
    }
  return Flash;
}

}  // namespace

// The order matters: the specific signatures are tried first, and FlashImage is only what is left
// over. Input of no known kind is thus refused later, when ScanFlashImage finds no volume.
FirmwareInputKind DetectFirmwareInput(std::span<const uint8_t> Bytes) {
  if (Bytes.size() >= 2 && Get16(Bytes, 0) == kDosSignature) return FirmwareInputKind::Pe32;
  if (Bytes.size() >= 2 && Get16(Bytes, 0) == kTeSignature) return FirmwareInputKind::Te;
  if (StartsWithVolume(Bytes)) return FirmwareInputKind::Volume;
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

FlashLayout LoadFirmwareInput(std::span<const uint8_t> Bytes, const std::string& Name, std::optional<uint32_t> Base) {
  switch (DetectFirmwareInput(Bytes)) {
    case FirmwareInputKind::Pe32:
    case FirmwareInputKind::Te: return LoneImage(Bytes, Name, Base);
    case FirmwareInputKind::FfsFile: {
      // Resolved once, so that the volume is built for and read back at the same address.
      const uint32_t VolumeBase = Base.value_or(memmap::kDefaultFlashBase);
      const auto Volume = BuildFirmwareVolume({{Name, std::vector<uint8_t>(Bytes.begin(), Bytes.end())}}, VolumeBase);
      // Offsets in messages now count from the start of the built volume, not of the user's file,
      // so the name says so.
      return FromVolumes(Volume, Name + " (in a volume at " + Hex(VolumeBase) + ")", VolumeBase);
    }
    case FirmwareInputKind::Volume:
    case FirmwareInputKind::FlashImage: return FromVolumes(Bytes, Name, Base);
  }
  return {};
}

}  // namespace pei
