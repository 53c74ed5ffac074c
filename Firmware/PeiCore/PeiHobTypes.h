// The HOB records the PEI core writes itself: the hand-off information table
// (PHIT) that opens the list, the memory allocation record of an image it
// loaded into RAM, and the memory pool a PEIM's AllocatePool gets.
#pragma once
#include <PiPei.h>

inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;

inline constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;

// The first HOB of every list: what the phase has of memory and where the
// list ends. The free range [EfiFreeMemoryBottom, EfiFreeMemoryTop) is where
// HOBs grow up and allocations grow down.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  UINT64 EfiMemoryTop;
  UINT64 EfiMemoryBottom;
  UINT64 EfiFreeMemoryTop;
  UINT64 EfiFreeMemoryBottom;
  UINT64 EfiEndOfHobList;  // the address of the end-of-list HOB
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 0x38);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, Version) == 0x08);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 0x0C);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 0x10);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom) == 0x18);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop) == 0x20);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) == 0x28);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 0x30);

// Memory type of the pages of a PEIM loaded into RAM: code that lives as
// long as the boot services do.
inline constexpr UINT32 EfiBootServicesCode = 3;

// Names the memory allocation record of a loaded module (the variant that
// carries the module's file name and entry point).
inline constexpr EFI_GUID EFI_HOB_MEMORY_ALLOC_MODULE_GUID = {
    0xF8E21975, 0x0899, 0x4F58, {0xA4, 0xBE, 0x55, 0x25, 0xA9, 0xC6, 0xD7, 0x7A}};

struct EFI_HOB_MEMORY_ALLOCATION_HEADER {
  EFI_GUID Name;
  UINT64 MemoryBaseAddress;
  UINT64 MemoryLength;
  UINT32 MemoryType;
  UINT8 Reserved[4];
};

struct EFI_HOB_MEMORY_ALLOCATION_MODULE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER MemoryAllocationHeader;
  EFI_GUID ModuleName;  // the FFS file's name
  UINT64 EntryPoint;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_HEADER) == 0x28);
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE) == 0x48);
static_assert(__builtin_offsetof(EFI_HOB_MEMORY_ALLOCATION_MODULE, MemoryAllocationHeader) == 0x08);
static_assert(__builtin_offsetof(EFI_HOB_MEMORY_ALLOCATION_MODULE, ModuleName) == 0x30);
static_assert(__builtin_offsetof(EFI_HOB_MEMORY_ALLOCATION_MODULE, EntryPoint) == 0x40);
static_assert(__builtin_offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryBaseAddress) == 0x10);
static_assert(__builtin_offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryLength) == 0x18);
static_assert(__builtin_offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryType) == 0x20);

// The smallest and largest whole HOB; lengths are kept multiples of 8.
inline constexpr UINT16 kHobAlignment = 8;
inline constexpr UINT16 kMinHobLength = sizeof(EFI_HOB_GENERIC_HEADER);
inline constexpr UINT16 kMaxHobLength = 0xFFF8;
