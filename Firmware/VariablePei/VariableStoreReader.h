// Checked reading of the variable store in the flash's NV-storage volume:
// the volume and store headers, the walk over the variables in store order,
// and the choice of each variable's live instance. The rules are those of the
// host tool's NVRAM reader (Tool/Variables/VariableStoreDump.cpp), so the
// firmware serves the very variables `pei-emu run --varstore` serves. Every
// read lies inside the store, and offsets never wrap.
#pragma once
#include <Uefi.h>

// Where the fields of a variable header lie in the store's format.
struct VARIABLE_LAYOUT {
  UINT32 HeaderSize;
  UINT32 NameSizeOffset;
  UINT32 DataSizeOffset;
  UINT32 VendorGuidOffset;
};

// A store whose headers passed the checks: its first byte, its Size (all
// within the volume), and the header layout of its format.
struct VARIABLE_STORE {
  const UINT8* Base;
  UINT32 Size;
  BOOLEAN Authenticated;
  VARIABLE_LAYOUT Layout;
};

// Why a volume holds no usable store; Sound when it does.
enum class STORE_CHECK : UINT8 {
  Sound,
  NoVolumeSignature,
  NotNvStorage,
  VolumeLength,
  VolumeHeaderLength,
  VolumeChecksum,
  StoreSignature,
  StoreSize,
  StoreNotFormatted,
  StoreNotHealthy,
};

// Checks the NV-storage volume at Volume, which may span at most Room bytes
// (at least a volume header), and the variable store at its HeaderLength.
STORE_CHECK OpenVariableStore(const VOID* Volume, UINT32 Room, VARIABLE_STORE* Store);

// One variable as the walk found it. Name, Data and VendorGuid point into the
// store; the variable lies wholly inside it.
struct STORED_VARIABLE {
  UINT32 Offset;      // of its header, from the store's start
  UINT32 Next;        // where the walk goes on (4-byte aligned)
  UINT8 State;
  UINT32 Attributes;
  const UINT8* Name;  // UCS-2; NameChars characters before the NUL
  UINT32 NameChars;
  const UINT8* Data;
  UINT32 DataSize;
  const UINT8* VendorGuid;
};

// The walk's starting cursor: the first variable behind the store header.
inline constexpr UINT32 kVariableWalkStart = 0;

// The variable at *Cursor, and *Cursor moved past it. EFI_NOT_FOUND where the
// walk ends: past the store, at erased space, or at a header that is not a
// sound variable (StartId other than 0x55AA, header, name or data past the
// store's end, NameSize odd or below 2, a written variable's name without
// its NUL).
EFI_STATUS NextStoredVariable(const VARIABLE_STORE* Store, UINT32* Cursor, STORED_VARIABLE* Variable);

// The live instance of the variable Name (UCS-2, NUL-terminated) of vendor
// Guid: the first one in store order whose state is added (0x3F), else the
// first one in deleted transition (0x3E). FALSE when there is none.
BOOLEAN FindLiveVariable(const VARIABLE_STORE* Store, const VOID* Name, const EFI_GUID* Guid,
                         STORED_VARIABLE* Live);

// TRUE when Variable (from the walk) is the live instance of its name and GUID.
BOOLEAN IsLiveVariable(const VARIABLE_STORE* Store, const STORED_VARIABLE* Variable);
