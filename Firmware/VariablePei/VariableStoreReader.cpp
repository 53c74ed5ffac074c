// The variable store in the NV-storage volume, read with every size checked
// before it is used (see VariableStoreReader.h).
#include "VariableStoreReader.h"

#include <Pi/PiFirmwareVolume.h>
#include <Pi/PiVariableStore.h>

namespace {

// Little-endian fields at any byte address: flash is read a byte at a time,
// so a header that is only 2-byte aligned reads the same.
UINT16 Read16(const UINT8* At) { return static_cast<UINT16>(At[0] | (At[1] << 8)); }
UINT32 Read32(const UINT8* At) { return Read16(At) | (static_cast<UINT32>(Read16(At + 2)) << 16); }

BOOLEAN SameGuid(const UINT8* A, const UINT8* B) {
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (A[Index] != B[Index]) return FALSE;
  }
  return TRUE;
}

const UINT8* GuidBytes(const EFI_GUID* Guid) { return reinterpret_cast<const UINT8*>(Guid); }

constexpr UINT32 kStoreHeaderSize = sizeof(VARIABLE_STORE_HEADER);
// The fixed volume header and the block map's {0, 0} end: the least the host
// reader takes as HeaderLength.
constexpr UINT32 kMinimumVolumeHeaderLength =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);

constexpr VARIABLE_LAYOUT kNormalLayout = {
    sizeof(VARIABLE_HEADER),
    __builtin_offsetof(VARIABLE_HEADER, NameSize),
    __builtin_offsetof(VARIABLE_HEADER, DataSize),
    __builtin_offsetof(VARIABLE_HEADER, VendorGuid),
};
constexpr VARIABLE_LAYOUT kAuthenticatedLayout = {
    sizeof(AUTHENTICATED_VARIABLE_HEADER),
    __builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, NameSize),
    __builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, DataSize),
    __builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, VendorGuid),
};
// Fields every variable header has at the same place.
constexpr UINT32 kStartIdOffset = __builtin_offsetof(VARIABLE_HEADER, StartId);
constexpr UINT32 kStateOffset = __builtin_offsetof(VARIABLE_HEADER, State);
constexpr UINT32 kAttributesOffset = __builtin_offsetof(VARIABLE_HEADER, Attributes);
static_assert(kStateOffset == __builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, State));
static_assert(kAttributesOffset == __builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, Attributes));

// The volume header's 16-bit words, HeaderLength bytes of them, sum to 0.
BOOLEAN VolumeChecksumHolds(const UINT8* Volume, UINT32 HeaderLength) {
  UINT16 Sum = 0;
  for (UINT32 At = 0; At < HeaderLength; At += 2) Sum = static_cast<UINT16>(Sum + Read16(Volume + At));
  return Sum == 0;
}

// Checks the volume header; *StoreOffset and *VolumeLength tell where the
// store lies and how far it may reach.
STORE_CHECK CheckVolume(const UINT8* Volume, UINT32 Room, UINT32* StoreOffset, UINT32* VolumeLength) {
  if (Read32(Volume + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE)
    return STORE_CHECK::NoVolumeSignature;
  if (!SameGuid(Volume + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid),
                GuidBytes(&EFI_SYSTEM_NV_DATA_FV_GUID)))
    return STORE_CHECK::NotNvStorage;
  const UINT8* LengthField = Volume + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength);
  const UINT32 Length = Read32(LengthField);
  const UINT32 HeaderLength = Read16(Volume + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  if (Read32(LengthField + 4) != 0 || Length > Room) return STORE_CHECK::VolumeLength;
  if (HeaderLength < kMinimumVolumeHeaderLength || HeaderLength % 2 != 0) return STORE_CHECK::VolumeHeaderLength;
  if (Length < HeaderLength + kStoreHeaderSize) return STORE_CHECK::VolumeLength;
  if (!VolumeChecksumHolds(Volume, HeaderLength)) return STORE_CHECK::VolumeChecksum;
  *StoreOffset = HeaderLength;
  *VolumeLength = Length;
  return STORE_CHECK::Sound;
}

// Checks the store header at Base, which may reach Limit bytes.
STORE_CHECK CheckStore(const UINT8* Base, UINT32 Limit, VARIABLE_STORE* Store) {
  const UINT8* Signature = Base + __builtin_offsetof(VARIABLE_STORE_HEADER, Signature);
  if (SameGuid(Signature, GuidBytes(&EFI_VARIABLE_STORE_NORMAL_GUID))) {
    Store->Authenticated = FALSE;
    Store->Layout = kNormalLayout;
  } else if (SameGuid(Signature, GuidBytes(&EFI_VARIABLE_STORE_AUTHENTICATED_GUID))) {
    Store->Authenticated = TRUE;
    Store->Layout = kAuthenticatedLayout;
  } else {
    return STORE_CHECK::StoreSignature;
  }
  const UINT32 Size = Read32(Base + __builtin_offsetof(VARIABLE_STORE_HEADER, Size));
  if (Size < kStoreHeaderSize || Size > Limit) return STORE_CHECK::StoreSize;
  if (Base[__builtin_offsetof(VARIABLE_STORE_HEADER, Format)] != VARIABLE_STORE_FORMATTED)
    return STORE_CHECK::StoreNotFormatted;
  if (Base[__builtin_offsetof(VARIABLE_STORE_HEADER, State)] != VARIABLE_STORE_HEALTHY)
    return STORE_CHECK::StoreNotHealthy;
  Store->Base = Base;
  Store->Size = Size;
  return STORE_CHECK::Sound;
}

// A variable whose header has been written but whose name may not be yet:
// its name needs no NUL (it is never a live instance either).
BOOLEAN NameMayBeUnfinished(UINT8 State) {
  return State == VARIABLE_STATE_HEADER_VALID_ONLY || State == VARIABLE_STATE_ERASED;
}

// TRUE when Name (UCS-2, NUL-terminated) is Variable's name. Name is read
// no further than one character past the stored name's length.
BOOLEAN NameIs(const STORED_VARIABLE* Variable, const UINT8* Name) {
  for (UINT32 Index = 0; Index < Variable->NameChars; ++Index) {
    if (Read16(Name + 2 * Index) != Read16(Variable->Name + 2 * Index)) return FALSE;
  }
  return Read16(Name + 2 * Variable->NameChars) == 0;
}

BOOLEAN CanBeLive(UINT8 State) {
  return State == VARIABLE_STATE_ADDED || State == VARIABLE_STATE_IN_DELETED_TRANSITION;
}

// The live instance of Name and Guid (both as bytes): the first added one in
// store order, else the first one in deleted transition.
BOOLEAN FindLive(const VARIABLE_STORE* Store, const UINT8* Name, const UINT8* Guid, STORED_VARIABLE* Live) {
  BOOLEAN HaveTransition = FALSE;
  STORED_VARIABLE Transition;
  STORED_VARIABLE Variable;
  UINT32 Cursor = kVariableWalkStart;
  while (NextStoredVariable(Store, &Cursor, &Variable) == EFI_SUCCESS) {
    if (!CanBeLive(Variable.State) || !SameGuid(Variable.VendorGuid, Guid) || !NameIs(&Variable, Name)) continue;
    if (Variable.State == VARIABLE_STATE_ADDED) {
      *Live = Variable;
      return TRUE;
    }
    if (!HaveTransition) {
      Transition = Variable;
      HaveTransition = TRUE;
    }
  }
  if (HaveTransition) *Live = Transition;
  return HaveTransition;
}

}  // namespace

STORE_CHECK OpenVariableStore(const VOID* Volume, UINT32 Room, VARIABLE_STORE* Store) {
  if (Room < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return STORE_CHECK::VolumeLength;
  const UINT8* Bytes = static_cast<const UINT8*>(Volume);
  UINT32 StoreOffset = 0;
  UINT32 VolumeLength = 0;
  const STORE_CHECK Volumes = CheckVolume(Bytes, Room, &StoreOffset, &VolumeLength);
  if (Volumes != STORE_CHECK::Sound) return Volumes;
  return CheckStore(Bytes + StoreOffset, VolumeLength - StoreOffset, Store);
}

EFI_STATUS NextStoredVariable(const VARIABLE_STORE* Store, UINT32* Cursor, STORED_VARIABLE* Variable) {
  const VARIABLE_LAYOUT& Layout = Store->Layout;
  const UINT32 At = *Cursor < kStoreHeaderSize ? kStoreHeaderSize : *Cursor;
  if (At >= Store->Size || Store->Size - At < Layout.HeaderSize) return EFI_NOT_FOUND;
  const UINT8* Header = Store->Base + At;
  if (Read16(Header + kStartIdOffset) != VARIABLE_START_ID) return EFI_NOT_FOUND;

  // Name and data must fit in what is left of the store behind the header;
  // each size is compared with the room left, so nothing is added that could wrap.
  const UINT32 Room = Store->Size - At - Layout.HeaderSize;
  const UINT32 NameSize = Read32(Header + Layout.NameSizeOffset);
  const UINT32 DataSize = Read32(Header + Layout.DataSizeOffset);
  if (NameSize > Room || DataSize > Room - NameSize) return EFI_NOT_FOUND;
  if (NameSize < 2 || NameSize % 2 != 0) return EFI_NOT_FOUND;

  Variable->Offset = At;
  Variable->State = Header[kStateOffset];
  Variable->Attributes = Read32(Header + kAttributesOffset);
  Variable->VendorGuid = Header + Layout.VendorGuidOffset;
  Variable->Name = Header + Layout.HeaderSize;
  Variable->Data = Variable->Name + NameSize;
  Variable->DataSize = DataSize;
  // The name is what comes before its first NUL.
  const UINT32 MaxChars = NameSize / 2;
  UINT32 Chars = 0;
  while (Chars < MaxChars && Read16(Variable->Name + 2 * Chars) != 0) ++Chars;
  if (Chars == MaxChars && !NameMayBeUnfinished(Variable->State)) return EFI_NOT_FOUND;
  Variable->NameChars = Chars;

  // End is an offset within the store, at most its Size. Rounding it up to
  // the next header could wrap only for a Size within 3 bytes of 4 GiB;
  // that ends the walk.
  const UINT32 End = At + Layout.HeaderSize + NameSize + DataSize;
  Variable->Next = (End + (VARIABLE_ALIGNMENT - 1)) & ~(VARIABLE_ALIGNMENT - 1);
  if (Variable->Next < End) return EFI_NOT_FOUND;
  *Cursor = Variable->Next;
  return EFI_SUCCESS;
}

BOOLEAN FindLiveVariable(const VARIABLE_STORE* Store, const VOID* Name, const EFI_GUID* Guid,
                         STORED_VARIABLE* Live) {
  return FindLive(Store, static_cast<const UINT8*>(Name), GuidBytes(Guid), Live);
}

BOOLEAN IsLiveVariable(const VARIABLE_STORE* Store, const STORED_VARIABLE* Variable) {
  if (!CanBeLive(Variable->State)) return FALSE;
  // A live candidate's name has its NUL in the store (the walk checked it),
  // so it serves as the NUL-terminated name to look up.
  STORED_VARIABLE Live;
  return FindLive(Store, Variable->Name, Variable->VendorGuid, &Live) && Live.Offset == Variable->Offset;
}
