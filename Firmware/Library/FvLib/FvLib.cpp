// Checked reading of an FFS2 (or FFS3) firmware volume in memory. Every
// position is an offset from the volume's base, and every size is compared
// with what is left of the volume (or of the file) before a byte behind it is
// read, so a damaged header ends the walk with EFI_VOLUME_CORRUPTED instead
// of sending it outside the volume. Sums are taken in 64 bits: a volume may
// end exactly at 4 GiB.
#include <Library/FvLib.h>

namespace {

constexpr UINT32 kFileAlignment = 8;
constexpr UINT32 kSectionAlignment = 4;
// A section whose 24-bit size reads 0xFFFFFF carries its size in the 32-bit
// field behind its header.
constexpr UINT32 kExtendedSectionSizeMark = 0x00FFFFFFu;
// The state bits the standard defines; anything above them is damage.
constexpr UINT8 kDefinedStateBits = 0x3F;
// The header checksum leaves these two bytes out (taken as 0).
constexpr UINT32 kFileChecksumOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, FileChecksum);
constexpr UINT32 kStateOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, State);

constexpr UINT64 AlignUp(UINT64 Value, UINT32 Alignment) { return (Value + Alignment - 1) & ~UINT64(Alignment - 1); }

constexpr UINT32 Read24(const UINT8 Bytes[3]) {
  return UINT32(Bytes[0]) | (UINT32(Bytes[1]) << 8) | (UINT32(Bytes[2]) << 16);
}

const UINT8* VolumeBytes(const EFI_FIRMWARE_VOLUME_HEADER* Volume) { return reinterpret_cast<const UINT8*>(Volume); }

BOOLEAN ErasePolarityIsOne(const EFI_FIRMWARE_VOLUME_HEADER* Volume) {
  return (Volume->Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
}

BOOLEAN HoldsFfs(const EFI_FIRMWARE_VOLUME_HEADER* Volume) {
  constexpr EFI_GUID kFfs3 = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};
  return FvGuidsEqual(&Volume->FileSystemGuid, &EFI_FIRMWARE_FILE_SYSTEM2_GUID) ||
         FvGuidsEqual(&Volume->FileSystemGuid, &kFfs3);
}

// The header's 16-bit words sum to 0. HeaderLength is even and within the
// volume (checked by the caller).
BOOLEAN HeaderChecksumHolds(const EFI_FIRMWARE_VOLUME_HEADER* Volume) {
  const UINT8* Bytes = VolumeBytes(Volume);
  UINT16 Sum = 0;
  for (UINT32 Offset = 0; Offset < Volume->HeaderLength; Offset += 2) {
    Sum = static_cast<UINT16>(Sum + (Bytes[Offset] | (Bytes[Offset + 1] << 8)));
  }
  return Sum == 0;
}

// Where the first file may lie: behind the header, or behind the extended
// header when there is one; 8-byte aligned. 0 when the extended header does
// not fit the volume.
UINT32 FirstFileOffset(const EFI_FIRMWARE_VOLUME_HEADER* Volume) {
  UINT64 Start = Volume->HeaderLength;
  if (Volume->ExtHeaderOffset != 0) {
    const UINT64 Ext = Volume->ExtHeaderOffset;
    if (Ext < Volume->HeaderLength || Ext % 4 != 0 || Ext + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > Volume->FvLength) {
      return 0;
    }
    const auto* ExtHeader = reinterpret_cast<const EFI_FIRMWARE_VOLUME_EXT_HEADER*>(VolumeBytes(Volume) + Ext);
    if (ExtHeader->ExtHeaderSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) ||
        Ext + ExtHeader->ExtHeaderSize > Volume->FvLength) {
      return 0;
    }
    Start = Ext + ExtHeader->ExtHeaderSize;
  }
  return static_cast<UINT32>(AlignUp(Start, kFileAlignment));
}

// What the walk learns of the header-sized slot at one offset.
enum class SlotKind {
  FreeSpace,    // erased bytes (or too little room for a header): no more files
  Untrusted,    // header never completed or marked invalid: its size means nothing
  Skipped,      // a sound header of a file that is not (or no longer) valid
  ValidFile,    // a sound header of a valid file
};

struct FILE_SLOT {
  SlotKind Kind;
  UINT32 Size;  // the whole file, when its header is sound
};

BOOLEAN IsErased(const UINT8* Bytes, UINT32 Length, UINT8 Erased) {
  for (UINT32 Index = 0; Index < Length; ++Index) {
    if (Bytes[Index] != Erased) return FALSE;
  }
  return TRUE;
}

// The header's 8-bit sum, with the file checksum and the state taken as 0.
BOOLEAN FileHeaderChecksumHolds(const UINT8* Header, UINT32 HeaderSize) {
  UINT8 Sum = 0;
  for (UINT32 Index = 0; Index < HeaderSize; ++Index) {
    if (Index == kFileChecksumOffset || Index == kStateOffset) continue;
    Sum = static_cast<UINT8>(Sum + Header[Index]);
  }
  return Sum == 0;
}

// Reads and checks the file header at Offset (8-byte aligned, inside the
// volume). The state's meaning goes by its set bits, erase polarity undone:
// HEADER_INVALID or no HEADER_VALID leave the header untrusted; a sound
// header with DATA_VALID and without DELETED is a valid file.
EFI_STATUS ReadFileSlot(const EFI_FIRMWARE_VOLUME_HEADER* Volume, UINT32 Offset, FILE_SLOT* Slot) {
  const UINT64 Left = Volume->FvLength - Offset;
  const UINT8* Header = VolumeBytes(Volume) + Offset;
  const UINT8 Erased = ErasePolarityIsOne(Volume) ? 0xFF : 0x00;
  Slot->Size = 0;
  if (Left < sizeof(EFI_FFS_FILE_HEADER) || IsErased(Header, sizeof(EFI_FFS_FILE_HEADER), Erased)) {
    Slot->Kind = SlotKind::FreeSpace;
    return EFI_SUCCESS;
  }
  const auto* File = reinterpret_cast<const EFI_FFS_FILE_HEADER*>(Header);
  const UINT8 State = ErasePolarityIsOne(Volume) ? static_cast<UINT8>(~File->State) : File->State;
  if ((State & ~kDefinedStateBits) != 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  if ((State & EFI_FILE_HEADER_INVALID) != 0 || (State & EFI_FILE_HEADER_VALID) == 0) {
    Slot->Kind = SlotKind::Untrusted;
    return EFI_SUCCESS;
  }
  const UINT32 HeaderSize = FvFileHeaderSize(File);
  if (Left < HeaderSize || !FileHeaderChecksumHolds(Header, HeaderSize)) {
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT32 Size = FvFileSize(File);
  if (Size < HeaderSize || Size > Left) {
    return EFI_VOLUME_CORRUPTED;
  }
  Slot->Size = Size;
  const BOOLEAN Valid = (State & EFI_FILE_DATA_VALID) != 0 && (State & EFI_FILE_DELETED) == 0;
  Slot->Kind = Valid ? SlotKind::ValidFile : SlotKind::Skipped;
  return EFI_SUCCESS;
}

// The offset of the slot behind the one at Offset; an untrusted header is
// stepped over by its header size alone.
UINT64 NextSlotOffset(UINT32 Offset, const FILE_SLOT* Slot) {
  const UINT32 Step = Slot->Kind == SlotKind::Untrusted ? UINT32(sizeof(EFI_FFS_FILE_HEADER)) : Slot->Size;
  return AlignUp(UINT64(Offset) + Step, kFileAlignment);
}

BOOLEAN TypeMatches(EFI_FV_FILETYPE Wanted, EFI_FV_FILETYPE Type) {
  if (Wanted == EFI_FV_FILETYPE_ALL) return Type != EFI_FV_FILETYPE_FFS_PAD;
  return Type == Wanted;
}

// The offset to resume a walk at: the first file's for NULL, otherwise the
// slot behind the given file, which must be a valid file of this volume.
EFI_STATUS ResumeOffset(const EFI_FIRMWARE_VOLUME_HEADER* Volume, const EFI_FFS_FILE_HEADER* File, UINT64* Offset) {
  const UINT32 First = FirstFileOffset(Volume);
  if (First == 0) return EFI_VOLUME_CORRUPTED;
  if (File == NULL) {
    *Offset = First;
    return EFI_SUCCESS;
  }
  const UINTN Base = reinterpret_cast<UINTN>(Volume);
  const UINTN At = reinterpret_cast<UINTN>(File);
  if (At < Base || At - Base < First || At - Base >= Volume->FvLength || (At - Base) % kFileAlignment != 0) {
    return EFI_INVALID_PARAMETER;
  }
  FILE_SLOT Slot;
  const EFI_STATUS Status = ReadFileSlot(Volume, static_cast<UINT32>(At - Base), &Slot);
  if (EFI_ERROR(Status)) return Status;
  if (Slot.Kind != SlotKind::ValidFile) return EFI_INVALID_PARAMETER;
  *Offset = NextSlotOffset(static_cast<UINT32>(At - Base), &Slot);
  return EFI_SUCCESS;
}

}  // namespace

const EFI_FIRMWARE_VOLUME_HEADER* FvCheckVolume(const VOID* Base) {
  const UINTN Address = reinterpret_cast<UINTN>(Base);
  if (Base == NULL || Address % kFileAlignment != 0) return NULL;
  const auto* Volume = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(Base);
  if (Volume->Signature != EFI_FVH_SIGNATURE || Volume->Revision != EFI_FVH_REVISION) return NULL;
  // The header with at least one block-map entry and the map's {0, 0} end.
  constexpr UINT32 kMinimalHeader = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  const UINT64 Length = Volume->FvLength;
  if (Volume->HeaderLength < kMinimalHeader || Volume->HeaderLength % 2 != 0 || Volume->HeaderLength > Length) {
    return NULL;
  }
  if (Length > 0x100000000ull - Address) return NULL;  // ends at 4 GiB at the most
  if (!HeaderChecksumHolds(Volume)) return NULL;
  return Volume;
}

EFI_STATUS FvFindNextFile(const EFI_FIRMWARE_VOLUME_HEADER* Volume, EFI_FV_FILETYPE Type,
                          const EFI_FFS_FILE_HEADER** File) {
  if (File == NULL) return EFI_INVALID_PARAMETER;
  if (FvCheckVolume(Volume) == NULL) return EFI_VOLUME_CORRUPTED;
  if (!HoldsFfs(Volume)) return EFI_UNSUPPORTED;
  UINT64 Offset = 0;
  EFI_STATUS Status = ResumeOffset(Volume, *File, &Offset);
  if (EFI_ERROR(Status)) return Status;
  // Every step moves forward by at least a header, so the walk ends.
  while (Offset < Volume->FvLength) {
    FILE_SLOT Slot;
    Status = ReadFileSlot(Volume, static_cast<UINT32>(Offset), &Slot);
    if (EFI_ERROR(Status)) return Status;
    if (Slot.Kind == SlotKind::FreeSpace) break;
    const auto* Header = reinterpret_cast<const EFI_FFS_FILE_HEADER*>(VolumeBytes(Volume) + Offset);
    if (Slot.Kind == SlotKind::ValidFile && TypeMatches(Type, Header->Type)) {
      *File = Header;
      return EFI_SUCCESS;
    }
    Offset = NextSlotOffset(static_cast<UINT32>(Offset), &Slot);
  }
  return EFI_NOT_FOUND;
}

UINT32 FvFileSize(const EFI_FFS_FILE_HEADER* File) {
  if ((File->Attributes & FFS_ATTRIB_LARGE_FILE) == 0) return Read24(File->Size);
  const UINT64 Size = reinterpret_cast<const EFI_FFS_FILE_HEADER2*>(File)->ExtendedSize;
  return Size > 0xFFFFFFFFull ? 0 : static_cast<UINT32>(Size);
}

UINT32 FvFileHeaderSize(const EFI_FFS_FILE_HEADER* File) {
  return (File->Attributes & FFS_ATTRIB_LARGE_FILE) != 0 ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
}

EFI_STATUS FvFindSection(const EFI_FFS_FILE_HEADER* File, EFI_SECTION_TYPE Type, const VOID** Data,
                         UINT32* DataSize) {
  if (File == NULL || Data == NULL || DataSize == NULL) return EFI_INVALID_PARAMETER;
  const UINT8* Bytes = reinterpret_cast<const UINT8*>(File);
  const UINT64 FileSize = FvFileSize(File);
  UINT64 Offset = FvFileHeaderSize(File);
  if (FileSize < Offset) return EFI_VOLUME_CORRUPTED;
  // Fewer than a header's bytes at the end are the file's alignment tail.
  while (Offset + sizeof(EFI_COMMON_SECTION_HEADER) <= FileSize) {
    const auto* Section = reinterpret_cast<const EFI_COMMON_SECTION_HEADER*>(Bytes + Offset);
    UINT64 Size = Read24(Section->Size);
    UINT32 HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
    if (Size == kExtendedSectionSizeMark) {
      if (Offset + sizeof(EFI_COMMON_SECTION_HEADER2) > FileSize) return EFI_VOLUME_CORRUPTED;
      Size = reinterpret_cast<const EFI_COMMON_SECTION_HEADER2*>(Section)->ExtendedSize;
      HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    if (Size < HeaderSize || Size > FileSize - Offset) return EFI_VOLUME_CORRUPTED;
    if (Section->Type == Type) {
      *Data = Bytes + Offset + HeaderSize;
      *DataSize = static_cast<UINT32>(Size - HeaderSize);
      return EFI_SUCCESS;
    }
    Offset = AlignUp(Offset + Size, kSectionAlignment);
  }
  return EFI_NOT_FOUND;
}

BOOLEAN FvGuidsEqual(const EFI_GUID* A, const EFI_GUID* B) {
  const UINT8* Left = reinterpret_cast<const UINT8*>(A);
  const UINT8* Right = reinterpret_cast<const UINT8*>(B);
  for (UINT32 Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (Left[Index] != Right[Index]) return FALSE;
  }
  return TRUE;
}
