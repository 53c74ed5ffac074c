// Base UEFI types for IA32 as the module uses them: explicit-width scalars,
// EFI_STATUS with its values, EFI_GUID, and the calling convention.
// Freestanding: no system header is included.
#pragma once

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef signed char INT8;
typedef short INT16;
typedef int INT32;
typedef long long INT64;
typedef UINT32 UINTN;
typedef INT32 INTN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef UINT8 BOOLEAN;
typedef void VOID;

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8);
static_assert(sizeof(CHAR16) == 2 && sizeof(BOOLEAN) == 1);
#if defined(__i386__)
// IA32: pointers and UINTN are 32 bits wide.
static_assert(sizeof(UINTN) == 4 && sizeof(void*) == 4);
#endif

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

// The IA32 calling convention of every PI interface: cdecl.
#if defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#else
#define EFIAPI
#endif

typedef UINTN EFI_STATUS;

// The top bit marks an error; anything else, warnings included, is success.
constexpr EFI_STATUS kEfiErrorBit = 0x80000000u;
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & kEfiErrorBit) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = 0x80000002u;
constexpr EFI_STATUS EFI_UNSUPPORTED = 0x80000003u;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = 0x80000005u;
constexpr EFI_STATUS EFI_NOT_READY = 0x80000006u;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = 0x80000009u;
constexpr EFI_STATUS EFI_NOT_FOUND = 0x8000000Eu;
constexpr EFI_STATUS EFI_ACCESS_DENIED = 0x8000000Fu;
// PI: the status-code service has no listener yet.
constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = 0xA0000002u;

// 16 bytes: a 32-bit, a 16-bit and a 16-bit field, little-endian, then 8
// bytes. Never assumed aligned beyond its fields' natural alignment; the
// module's code moves GUIDs with unaligned 64-bit accesses.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(__builtin_offsetof(EFI_GUID, Data1) == 0);
static_assert(__builtin_offsetof(EFI_GUID, Data2) == 4);
static_assert(__builtin_offsetof(EFI_GUID, Data3) == 6);
static_assert(__builtin_offsetof(EFI_GUID, Data4) == 8);
// GUID constants of the headers are inline variables: every source file that
// names one refers to the same single copy in the image's read-only data.

#define NULL nullptr
