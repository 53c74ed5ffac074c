// PE32 and TE images of IA32: header checks, running in place, loading into
// RAM with base relocations. Both forms are read into one layout (where the
// headers go, where each section's bytes lie in the image as given), checked
// once against the image's size and SizeOfImage, then used by the loader
// without further guessing. Sums that could pass 4 GiB are taken in 64 bits.
#include <Library/PeImageLib.h>
#include <Pi/PiFirmwareVolume.h>

#include "PeCoffFormat.h"

using namespace pe_coff;

namespace {

constexpr UINT32 kTeHeaderSize = sizeof(TE_HEADER);
// The largest alignment a TE image is taken to need (it does not record its
// section alignment; see TeSectionAlignment).
constexpr UINT32 kMaxTeSectionAlignment = 0x1000;

// An image as the checks found it.
struct IMAGE_LAYOUT {
  PE_IMAGE_INFO Info;
  const SECTION_HEADER* Sections;
  UINT32 NumberOfSections;
  UINT32 HeaderSize;     // header bytes at the image's start that are copied when it is loaded
  UINT32 HeaderRva;      // where they go (TE: behind the stripped part)
  UINT32 RawAdjustment;  // subtracted from PointerToRawData gives an offset in the image as given
  DATA_DIRECTORY Relocations;
  UINT32 ImageBaseOffset;  // the header's ImageBase field, as an offset from the image's start
};

constexpr BOOLEAN IsPowerOfTwo(UINT32 Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

UINT32 Read32(const UINT8* Bytes) {
  return UINT32(Bytes[0]) | (UINT32(Bytes[1]) << 8) | (UINT32(Bytes[2]) << 16) | (UINT32(Bytes[3]) << 24);
}

VOID Write32(UINT8* Bytes, UINT32 Value) {
  for (UINT32 Index = 0; Index < 4; ++Index) Bytes[Index] = static_cast<UINT8>(Value >> (8 * Index));
}

VOID CopyBytes(UINT8* Destination, const UINT8* Source, UINT32 Length) {
  for (UINT32 Index = 0; Index < Length; ++Index) Destination[Index] = Source[Index];
}

VOID ZeroBytes(UINT8* Destination, UINT32 Length) {
  for (UINT32 Index = 0; Index < Length; ++Index) Destination[Index] = 0;
}

// A section's size in memory: VirtualSize, or the raw size for linkers that
// leave VirtualSize 0.
UINT32 MemorySize(const SECTION_HEADER* Section) {
  return Section->VirtualSize != 0 ? Section->VirtualSize : Section->SizeOfRawData;
}

// The bytes of a section that come from the image; the rest up to its
// memory size is zero.
UINT32 RawCopySize(const SECTION_HEADER* Section) {
  const UINT32 Memory = MemorySize(Section);
  return Section->SizeOfRawData < Memory ? Section->SizeOfRawData : Memory;
}

// A TE image keeps no section alignment: take the largest power of two that
// every section's RVA is a multiple of, which is at least the alignment the
// image was linked with, capped at a page.
UINT32 TeSectionAlignment(const SECTION_HEADER* Sections, UINT32 Count) {
  UINT32 Rvas = 0;
  for (UINT32 Index = 0; Index < Count; ++Index) Rvas |= Sections[Index].VirtualAddress;
  const UINT32 Lowest = Rvas & (0u - Rvas);
  return Lowest == 0 || Lowest > kMaxTeSectionAlignment ? kMaxTeSectionAlignment : Lowest;
}

EFI_STATUS ReadPe32(const UINT8* Image, UINT32 Size, IMAGE_LAYOUT* Layout) {
  if (Size < sizeof(DOS_HEADER)) return EFI_UNSUPPORTED;
  const auto* Dos = reinterpret_cast<const DOS_HEADER*>(Image);
  const UINT32 Nt = Dos->NewHeaderOffset;
  if (Dos->Magic != kDosSignature || Nt % 4 != 0 || UINT64(Nt) + sizeof(PE32_HEADERS) > Size) return EFI_UNSUPPORTED;
  const auto* Headers = reinterpret_cast<const PE32_HEADERS*>(Image + Nt);
  const OPTIONAL_HEADER32& Optional = Headers->Optional;
  if (Headers->Signature != kPeSignature || Headers->File.Machine != kMachineIa32 || Optional.Magic != kPe32Magic) {
    return EFI_UNSUPPORTED;
  }
  const UINT32 OptionalSize = Headers->File.SizeOfOptionalHeader;
  if (OptionalSize < sizeof(OPTIONAL_HEADER32) ||
      UINT64(Optional.NumberOfRvaAndSizes) * sizeof(DATA_DIRECTORY) > OptionalSize - sizeof(OPTIONAL_HEADER32)) {
    return EFI_UNSUPPORTED;
  }
  const UINT64 Table = UINT64(Nt) + __builtin_offsetof(PE32_HEADERS, Optional) + OptionalSize;
  const UINT32 Count = Headers->File.NumberOfSections;
  if (Table % 4 != 0 || Table + UINT64(Count) * sizeof(SECTION_HEADER) > Optional.SizeOfHeaders ||
      Optional.SizeOfHeaders > Size || Optional.SizeOfHeaders > Optional.SizeOfImage ||
      !IsPowerOfTwo(Optional.SectionAlignment)) {
    return EFI_UNSUPPORTED;
  }
  const auto* Directories = reinterpret_cast<const DATA_DIRECTORY*>(&Optional + 1);
  Layout->Relocations = Optional.NumberOfRvaAndSizes > kBaseRelocationDirectory
                            ? Directories[kBaseRelocationDirectory]
                            : DATA_DIRECTORY{0, 0};
  Layout->Sections = reinterpret_cast<const SECTION_HEADER*>(Image + Table);
  Layout->NumberOfSections = Count;
  Layout->HeaderSize = Optional.SizeOfHeaders;
  Layout->HeaderRva = 0;
  Layout->RawAdjustment = 0;
  Layout->ImageBaseOffset = Nt + __builtin_offsetof(PE32_HEADERS, Optional) + __builtin_offsetof(OPTIONAL_HEADER32, ImageBase);
  PE_IMAGE_INFO& Info = Layout->Info;
  Info.ImageBase = Optional.ImageBase;
  Info.SizeOfImage = Optional.SizeOfImage;
  Info.EntryPointRva = Optional.AddressOfEntryPoint;
  Info.SectionAlignment = Optional.SectionAlignment;
  Info.IsTe = FALSE;
  Info.HeaderAddress = reinterpret_cast<UINTN>(Image);
  Info.Rva0Address = reinterpret_cast<UINTN>(Image);
  return EFI_SUCCESS;
}

EFI_STATUS ReadTe(const UINT8* Image, UINT32 Size, IMAGE_LAYOUT* Layout) {
  if (Size < kTeHeaderSize) return EFI_UNSUPPORTED;
  const auto* Te = reinterpret_cast<const TE_HEADER*>(Image);
  const UINT32 Count = Te->NumberOfSections;
  const UINT64 HeaderSize = kTeHeaderSize + UINT64(Count) * sizeof(SECTION_HEADER);
  // The stripped part held at least what the TE header stands for.
  if (Te->Signature != kTeSignature || Te->Machine != kMachineIa32 || Te->StrippedSize < kTeHeaderSize ||
      Te->ImageBaseHigh != 0 || HeaderSize > Size) {
    return EFI_UNSUPPORTED;
  }
  Layout->Sections = reinterpret_cast<const SECTION_HEADER*>(Image + kTeHeaderSize);
  Layout->NumberOfSections = Count;
  Layout->HeaderSize = static_cast<UINT32>(HeaderSize);
  Layout->HeaderRva = Te->StrippedSize - kTeHeaderSize;
  Layout->RawAdjustment = Te->StrippedSize - kTeHeaderSize;
  Layout->Relocations = Te->BaseRelocation;
  Layout->ImageBaseOffset = __builtin_offsetof(TE_HEADER, ImageBaseLow);
  // SizeOfImage: up to the end of the headers or of the last section.
  UINT64 End = Layout->HeaderRva + HeaderSize;
  for (UINT32 Index = 0; Index < Count; ++Index) {
    const UINT64 SectionEnd = UINT64(Layout->Sections[Index].VirtualAddress) + MemorySize(&Layout->Sections[Index]);
    if (SectionEnd > End) End = SectionEnd;
  }
  if (End > 0xFFFFFFFFull) return EFI_UNSUPPORTED;
  PE_IMAGE_INFO& Info = Layout->Info;
  Info.ImageBase = Te->ImageBaseLow;
  Info.SizeOfImage = static_cast<UINT32>(End);
  Info.EntryPointRva = Te->AddressOfEntryPoint;
  Info.SectionAlignment = TeSectionAlignment(Layout->Sections, Count);
  Info.IsTe = TRUE;
  Info.HeaderAddress = reinterpret_cast<UINTN>(Image);
  Info.Rva0Address = reinterpret_cast<UINTN>(Image) - Layout->RawAdjustment;
  return EFI_SUCCESS;
}

// Checks what both forms share: every section inside SizeOfImage behind the
// headers with its bytes inside the image as given, the entry point inside a
// section, the relocations inside the image; and notes whether every
// section already lies at its RVA.
EFI_STATUS CheckLayout(UINT32 Size, IMAGE_LAYOUT* Layout) {
  PE_IMAGE_INFO& Info = Layout->Info;
  const UINT64 HeaderEnd = UINT64(Layout->HeaderRva) + Layout->HeaderSize;
  if (HeaderEnd > Info.SizeOfImage) return EFI_UNSUPPORTED;
  BOOLEAN EntryInSection = FALSE;
  Info.SectionsInPlace = TRUE;
  for (UINT32 Index = 0; Index < Layout->NumberOfSections; ++Index) {
    const SECTION_HEADER* Section = &Layout->Sections[Index];
    const UINT64 Start = Section->VirtualAddress;
    const UINT64 End = Start + MemorySize(Section);
    if (Start < HeaderEnd || End > Info.SizeOfImage) return EFI_UNSUPPORTED;
    const UINT32 Copy = RawCopySize(Section);
    if (Copy != 0) {
      if (Section->PointerToRawData < Layout->RawAdjustment) return EFI_UNSUPPORTED;
      const UINT64 FileOffset = Section->PointerToRawData - Layout->RawAdjustment;
      if (FileOffset + Copy > Size) return EFI_UNSUPPORTED;
    }
    if (Section->PointerToRawData != Section->VirtualAddress || Copy != MemorySize(Section)) {
      Info.SectionsInPlace = FALSE;
    }
    if (Info.EntryPointRva >= Start && Info.EntryPointRva < End) EntryInSection = TRUE;
  }
  if (!EntryInSection) return EFI_UNSUPPORTED;
  const DATA_DIRECTORY& Relocations = Layout->Relocations;
  if (Relocations.Size != 0 &&
      (Relocations.VirtualAddress < HeaderEnd ||
       UINT64(Relocations.VirtualAddress) + Relocations.Size > Info.SizeOfImage)) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadLayout(const VOID* Image, UINT32 Size, UINT8 SectionType, IMAGE_LAYOUT* Layout) {
  if (Image == NULL || Layout == NULL) return EFI_INVALID_PARAMETER;
  // The headers are read as records: the image lies 4-byte aligned, as
  // every section's data does.
  if (reinterpret_cast<UINTN>(Image) % 4 != 0) return EFI_UNSUPPORTED;
  const UINT8* Bytes = static_cast<const UINT8*>(Image);
  EFI_STATUS Status = EFI_UNSUPPORTED;
  if (SectionType == EFI_SECTION_PE32) Status = ReadPe32(Bytes, Size, Layout);
  if (SectionType == EFI_SECTION_TE) Status = ReadTe(Bytes, Size, Layout);
  if (EFI_ERROR(Status)) return Status;
  return CheckLayout(Size, Layout);
}

// Applies the base relocations of the image loaded at Destination for a
// move by Delta. The blocks are read from the loaded copy; a fixup must lie
// inside the image and outside the relocation data.
EFI_STATUS Relocate(UINT8* Destination, const IMAGE_LAYOUT* Layout, UINT32 Delta) {
  const UINT32 Start = Layout->Relocations.VirtualAddress;
  const UINT32 End = Start + Layout->Relocations.Size;  // checked inside SizeOfImage
  UINT32 Offset = Start;
  while (Offset < End) {
    if (End - Offset < sizeof(BASE_RELOCATION_BLOCK)) return EFI_UNSUPPORTED;
    const UINT32 Page = Read32(Destination + Offset);
    const UINT32 BlockSize = Read32(Destination + Offset + 4);
    if (BlockSize < sizeof(BASE_RELOCATION_BLOCK) || BlockSize % 2 != 0 || BlockSize > End - Offset) {
      return EFI_UNSUPPORTED;
    }
    for (UINT32 Entry = Offset + sizeof(BASE_RELOCATION_BLOCK); Entry < Offset + BlockSize; Entry += 2) {
      const UINT16 Value = static_cast<UINT16>(Destination[Entry] | (Destination[Entry + 1] << 8));
      const UINT16 Type = Value >> 12;
      if (Type == kRelocationAbsolute) continue;
      if (Type != kRelocationHighLow) return EFI_UNSUPPORTED;
      const UINT64 Target = UINT64(Page) + (Value & 0x0FFFu);
      if (Target + 4 > Layout->Info.SizeOfImage || (Target < End && Target + 4 > Start)) return EFI_UNSUPPORTED;
      UINT8* Word = Destination + Target;
      Write32(Word, Read32(Word) + Delta);
    }
    Offset += BlockSize;
  }
  return EFI_SUCCESS;
}

BOOLEAN SameImage(const PE_IMAGE_INFO* A, const PE_IMAGE_INFO* B) {
  return A->ImageBase == B->ImageBase && A->SizeOfImage == B->SizeOfImage && A->EntryPointRva == B->EntryPointRva &&
         A->SectionAlignment == B->SectionAlignment && A->IsTe == B->IsTe && A->HeaderAddress == B->HeaderAddress;
}

}  // namespace

EFI_STATUS PeImageGetInfo(const VOID* Image, UINT32 Size, UINT8 SectionType, PE_IMAGE_INFO* Info) {
  if (Info == NULL) return EFI_INVALID_PARAMETER;
  IMAGE_LAYOUT Layout;
  const EFI_STATUS Status = ReadLayout(Image, Size, SectionType, &Layout);
  if (EFI_ERROR(Status)) return Status;
  *Info = Layout.Info;
  return EFI_SUCCESS;
}

BOOLEAN PeImageRunsInPlace(const PE_IMAGE_INFO* Info) {
  return Info != NULL && Info->SectionsInPlace && Info->ImageBase == Info->Rva0Address;
}

EFI_STATUS PeImageLoad(const VOID* Image, UINT32 Size, const PE_IMAGE_INFO* Info, VOID* Destination,
                       UINT32* EntryPoint) {
  if (Info == NULL || Destination == NULL || EntryPoint == NULL) return EFI_INVALID_PARAMETER;
  IMAGE_LAYOUT Layout;
  const EFI_STATUS Status = ReadLayout(Image, Size, Info->IsTe ? EFI_SECTION_TE : EFI_SECTION_PE32, &Layout);
  if (EFI_ERROR(Status)) return Status;
  if (!SameImage(&Layout.Info, Info)) return EFI_INVALID_PARAMETER;
  // Room for SizeOfImage bytes below 4 GiB, aligned, not over the image.
  const UINT64 To = reinterpret_cast<UINTN>(Destination);
  const UINT64 From = reinterpret_cast<UINTN>(Image);
  const UINT32 ImageSize = Layout.Info.SizeOfImage;
  if (To % Layout.Info.SectionAlignment != 0 || To + ImageSize > 0x100000000ull ||
      (To < From + Size && From < To + ImageSize)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8* Loaded = static_cast<UINT8*>(Destination);
  const UINT8* Source = static_cast<const UINT8*>(Image);
  ZeroBytes(Loaded, ImageSize);
  CopyBytes(Loaded + Layout.HeaderRva, Source, Layout.HeaderSize);
  for (UINT32 Index = 0; Index < Layout.NumberOfSections; ++Index) {
    const SECTION_HEADER* Section = &Layout.Sections[Index];
    CopyBytes(Loaded + Section->VirtualAddress, Source + (Section->PointerToRawData - Layout.RawAdjustment),
              RawCopySize(Section));
  }
  const UINT32 Delta = static_cast<UINT32>(To) - Layout.Info.ImageBase;
  const EFI_STATUS Relocated = Relocate(Loaded, &Layout, Delta);
  if (EFI_ERROR(Relocated)) return Relocated;
  // The loaded headers say where the image now lies, so reading them again
  // finds an image that runs in place.
  Write32(Loaded + Layout.HeaderRva + Layout.ImageBaseOffset, static_cast<UINT32>(To));
  *EntryPoint = static_cast<UINT32>(To) + Layout.Info.EntryPointRva;
  return EFI_SUCCESS;
}

UINT32 PeImageEntryPoint(const PE_IMAGE_INFO* Info) { return Info->Rva0Address + Info->EntryPointRva; }
