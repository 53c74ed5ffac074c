// UEFI variables as they lie in flash: the variable store at the start of
// the NV-storage volume's data, and the header in front of each variable, in
// the normal and in the authenticated format. A variable is its header, its
// UCS-2 name with the NUL (NameSize bytes), then its data (DataSize bytes);
// the next header starts 4-byte aligned, counted from the store's start.
#pragma once
#include <Uefi.h>

// Store signatures: they say which variable header format the store uses.
inline constexpr EFI_GUID EFI_VARIABLE_STORE_NORMAL_GUID = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};
inline constexpr EFI_GUID EFI_VARIABLE_STORE_AUTHENTICATED_GUID = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};

inline constexpr UINT8 VARIABLE_STORE_FORMATTED = 0x5A;
inline constexpr UINT8 VARIABLE_STORE_HEALTHY = 0xFE;

struct VARIABLE_STORE_HEADER {
  EFI_GUID Signature;
  UINT32 Size;  // the whole store, this header included
  UINT8 Format;
  UINT8 State;
  UINT16 Reserved;
  UINT32 Reserved1;
};

// Every variable header starts with this StartId; erased flash reads 0xFFFF.
inline constexpr UINT16 VARIABLE_START_ID = 0x55AA;
inline constexpr UINT32 VARIABLE_ALIGNMENT = 4;

// Variable states. Flash bits only go from 1 to 0, so a variable's State
// loses bits as it goes through its life: header written, then added, then
// (0x01 cleared) in deletion while its new copy is written, then (0x02
// cleared) deleted.
inline constexpr UINT8 VARIABLE_STATE_ERASED = 0xFF;
inline constexpr UINT8 VARIABLE_STATE_HEADER_VALID_ONLY = 0x7F;
inline constexpr UINT8 VARIABLE_STATE_ADDED = 0x3F;
inline constexpr UINT8 VARIABLE_STATE_IN_DELETED_TRANSITION = 0x3E;
inline constexpr UINT8 VARIABLE_STATE_DELETED = 0x3D;
inline constexpr UINT8 VARIABLE_STATE_DELETED_IN_TRANSITION = 0x3C;

// Variable attributes.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020;
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040;

// The header of a store with the normal signature.
struct VARIABLE_HEADER {
  UINT16 StartId;
  UINT8 State;
  UINT8 Reserved;
  UINT32 Attributes;
  UINT32 NameSize;  // bytes, the NUL included
  UINT32 DataSize;
  EFI_GUID VendorGuid;
};

// A calendar time as authenticated variables carry it.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};

// The header of a store with the authenticated signature. Byte-packed: its
// 0x3C bytes are not a multiple of the 64-bit counter's alignment, and the
// next field after it lies at 0x3C in flash.
struct __attribute__((packed)) AUTHENTICATED_VARIABLE_HEADER {
  UINT16 StartId;
  UINT8 State;
  UINT8 Reserved;
  UINT32 Attributes;
  UINT64 MonotonicCount;
  EFI_TIME TimeStamp;
  UINT32 PubKeyIndex;
  UINT32 NameSize;
  UINT32 DataSize;
  EFI_GUID VendorGuid;
};

static_assert(sizeof(VARIABLE_STORE_HEADER) == 0x1C);
static_assert(__builtin_offsetof(VARIABLE_STORE_HEADER, Signature) == 0x00);
static_assert(__builtin_offsetof(VARIABLE_STORE_HEADER, Size) == 0x10);
static_assert(__builtin_offsetof(VARIABLE_STORE_HEADER, Format) == 0x14);
static_assert(__builtin_offsetof(VARIABLE_STORE_HEADER, State) == 0x15);
static_assert(sizeof(VARIABLE_HEADER) == 0x20);
static_assert(__builtin_offsetof(VARIABLE_HEADER, StartId) == 0x00);
static_assert(__builtin_offsetof(VARIABLE_HEADER, State) == 0x02);
static_assert(__builtin_offsetof(VARIABLE_HEADER, Reserved) == 0x03);
static_assert(__builtin_offsetof(VARIABLE_HEADER, Attributes) == 0x04);
static_assert(__builtin_offsetof(VARIABLE_HEADER, NameSize) == 0x08);
static_assert(__builtin_offsetof(VARIABLE_HEADER, DataSize) == 0x0C);
static_assert(__builtin_offsetof(VARIABLE_HEADER, VendorGuid) == 0x10);
static_assert(sizeof(EFI_TIME) == 0x10);
static_assert(__builtin_offsetof(EFI_TIME, Nanosecond) == 0x08);
static_assert(__builtin_offsetof(EFI_TIME, TimeZone) == 0x0C);
static_assert(__builtin_offsetof(EFI_TIME, Daylight) == 0x0E);
static_assert(sizeof(AUTHENTICATED_VARIABLE_HEADER) == 0x3C);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, StartId) == 0x00);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, State) == 0x02);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, Attributes) == 0x04);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, MonotonicCount) == 0x08);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, TimeStamp) == 0x10);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, PubKeyIndex) == 0x20);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, NameSize) == 0x24);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, DataSize) == 0x28);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, VendorGuid) == 0x2C);
