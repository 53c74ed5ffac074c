// The flash image builder: the boot firmware volume with its top file, the
// reset vector's slots patched, the NV-storage volume below it.
#include "FlashImage.h"

#include <algorithm>

#include "../../Firmware/Include/FlashLayout.h"
#include "FfsFormat.h"

namespace pei {

using namespace ffs;

namespace {

// The words of the reset vector blob that the builder fills, as distances
// from the blob's end (4 GiB).
constexpr uint32_t kSecEntrySlotFromEnd = 0u - flash_layout::kSecEntrySlotAddress;
constexpr uint32_t kBfvBaseSlotFromEnd = 0u - flash_layout::kBfvBaseSlotAddress;
constexpr uint32_t kMinResetVectorSize = kSecEntrySlotFromEnd;

std::vector<uint8_t> RawSection(size_t SectionSize) {
  return MakeSection(kSectionRaw, std::vector<uint8_t>(SectionSize - kSectionHeaderSize, 0));
}

void CheckResetVector(const std::vector<uint8_t>& Blob) {
  if (Blob.size() < kMinResetVectorSize || Blob.size() % 4 != 0)
    Fail("reset vector", "blob of " + Hex(Blob.size()) + " bytes is not a multiple of 4 of at least " +
                                Hex(kMinResetVectorSize));
  for (uint32_t From : {kSecEntrySlotFromEnd, kBfvBaseSlotFromEnd})
    if (Get32(Blob, Blob.size() - From) != 0)
      Fail("reset vector", Blob.size() - From, "slot is not 0: the blob is not the one the builder patches");
}

// The SEC core as the volume top file: a RAW pad, the PE32 image, its name,
// a RAW pad, and the reset vector blob last, so that the blob ends with the
// file. The pads make the file a multiple of 8 bytes and put the image's
// RVA 0 on its section alignment once the file ends at a 4 KiB boundary.
std::vector<uint8_t> SecCoreFile(const FirmwareComponent& Sec, const std::vector<uint8_t>& Blob) {
  if (Sec.Image.Format != ImageFormat::Pe32) Fail(Sec.UiName, "the SEC core must be a PE32 image");
  const uint32_t Alignment = std::max<uint32_t>(Sec.Image.SectionAlignment, kFileAlignment);
  const auto Ui = MakeUserInterfaceSection(Sec.UiName);
  const auto Image = MakeSection(kSectionPe32, Sec.Image.File);
  for (uint32_t Lead = 0; Lead < Alignment; Lead += kSectionAlignment) {
    for (uint32_t Gap = 0; Gap < Alignment; Gap += kSectionAlignment) {
      std::vector<std::vector<uint8_t>> Sections;
      if (Lead != 0) Sections.push_back(RawSection(Lead));
      Sections.push_back(Image);
      Sections.push_back(Ui);
      if (Gap != 0) Sections.push_back(RawSection(Gap));
      Sections.push_back(MakeSection(kSectionRaw, Blob));
      auto File = AssembleFfsFile(guids::VolumeTopFile, kTypeSecCore, Sections);
      const uint64_t ImageOffset = kFileHeaderSize + Lead + kSectionHeaderSize;
      if (File.size() % kFileAlignment == 0 && (File.size() - ImageOffset) % Alignment == 0) return File;
    }
  }
  Fail(Sec.UiName, "the SEC core cannot be aligned to " + Hex(Alignment) + " in the volume top file");
}

FfsInput InPlaceFile(const FirmwareComponent& C, uint8_t Type) {
  FfsBuildOptions O;
  O.FileName = C.FileName;
  O.UiName = C.UiName;
  O.Type = Type;
  return {C.UiName, BuildFfsFile(C.Image, O), true};
}

const FfsFile& TopFile(const FirmwareVolume& Fv) {
  for (const FfsFile& F : Fv.Files)
    if (F.End() == Fv.Offset + Fv.Length && !F.Deleted && F.Type != kTypePad) return F;
  Fail("boot firmware volume", Fv.Offset, "no file ends at the volume's end");
}

// Fills the reset vector's slots: the SEC entry point and the BFV base.
void PatchResetVector(std::vector<uint8_t>& Bfv) {
  const FirmwareVolume Fv = ParseFirmwareVolume(Bfv, 0, "boot firmware volume");
  const FfsFile& Top = TopFile(Fv);
  const FfsSection* S = Top.FindSection(kSectionPe32);
  if (S == nullptr) Fail("boot firmware volume", Top.Offset, "the volume top file holds no PE32 image");
  const PeImage Sec = ParseImage(std::span(Bfv).subspan(S->DataOffset(), S->DataSize()), "SEC core");
  Put32(Bfv, Bfv.size() - kSecEntrySlotFromEnd, Sec.ImageBase + Sec.EntryPointRva);
  Put32(Bfv, Bfv.size() - kBfvBaseSlotFromEnd, flash_layout::kBfvBase);
  RefreshFileChecksum(Bfv, Top);
}

}  // namespace

std::vector<uint8_t> BuildFlashImage(const FlashImageParts& Parts) {
  CheckResetVector(Parts.ResetVector);
  if (Parts.NvStorage.size() > flash_layout::kNvStorageSize)
    Fail("NV-storage volume", "volume of " + Hex(Parts.NvStorage.size()) + " bytes is larger than its region (" +
                                      Hex(flash_layout::kNvStorageSize) + " bytes)");
  std::vector<FfsInput> Files = {InPlaceFile(Parts.PeiCore, kTypePeiCore), InPlaceFile(Parts.VariablePei, kTypePeim)};
  for (const FfsInput& P : Parts.Peims) Files.push_back({P.Name, P.Bytes, false});
  VolumeShape Shape;
  Shape.Base = flash_layout::kBfvBase;
  Shape.Length = flash_layout::kBfvSize;
  Shape.TopFile = {Parts.SecCore.UiName, SecCoreFile(Parts.SecCore, Parts.ResetVector), true};
  auto Bfv = BuildFirmwareVolume(Files, Shape);
  PatchResetVector(Bfv);

  std::vector<uint8_t> Flash(flash_layout::kFlashSize, 0xFF);
  std::copy(Parts.NvStorage.begin(), Parts.NvStorage.end(), Flash.begin() + flash_layout::kNvStorageOffset);
  std::copy(Bfv.begin(), Bfv.end(), Flash.begin() + flash_layout::kBfvOffset);
  return Flash;
}

std::vector<FlashImageEntry> ListFlashImages(std::span<const uint8_t> Flash, const std::string& Name) {
  if (Flash.size() > 0x100000000ull) Fail(Name, "larger than 4 GiB");
  const uint64_t Base = 0x100000000ull - Flash.size();
  std::vector<FlashImageEntry> Images;
  for (const FirmwareVolume& Fv : ScanFlashImage(Flash, Name))
    for (const FfsFile& F : Fv.Files) {
      const FfsSection* S = F.ImageSection();
      if (F.Deleted || S == nullptr) continue;
      const PeImage Image = ParseImage(Flash.subspan(S->DataOffset(), S->DataSize()), Name);
      FlashImageEntry E;
      E.FileName = F.Name;
      E.FileType = F.Type;
      if (const FfsSection* Ui = F.FindSection(kSectionUserInterface)) {
        const std::string Quoted = SectionText(Flash, *Ui);  // "Name"
        E.UiName = Quoted.substr(1, Quoted.size() - 2);
      }
      E.Rva0Address = static_cast<uint32_t>(Base + S->DataOffset() - Image.RvaToFileDelta());
      E.LinkBase = Image.ImageBase;
      Images.push_back(E);
    }
  return Images;
}

}  // namespace pei
