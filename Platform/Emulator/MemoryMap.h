// The guest address space of the emulated PEI phase (IA32, flat 32-bit, 4 KiB
// pages). Everything not listed here is unmapped, so a stray access faults.
#pragma once
#include <cstdint>

namespace pei::memmap {

inline constexpr uint32_t kPageSize = 0x1000;

// 0 .. 0xFFFF stays unmapped: a null (or near-null) pointer faults at once.
inline constexpr uint32_t kLowestMapped = 0x00010000;

// The IDT page. The IDT itself starts a little into the page so that the
// 32-bit word just below its base (the PEI services pointer) lies in the same
// mapped page. 256 empty gates; the module only reads IDTR, never vectors.
inline constexpr uint32_t kIdtPage = 0x00010000;
inline constexpr uint32_t kIdtBase = kIdtPage + 0x100;
inline constexpr uint32_t kIdtLimit = 256 * 8 - 1;
inline constexpr uint32_t kServicesPointerWord = kIdtBase - 4;

// Data of the emulated PEI Foundation, read-write for the guest.
inline constexpr uint32_t kCoreData = 0x00020000;
inline constexpr uint32_t kCoreDataSize = 0x00010000;
inline constexpr uint32_t kServicesTable = kCoreData + 0x0000;        // EFI_PEI_SERVICES
inline constexpr uint32_t kPeiServicesCell = kCoreData + 0x0100;      // the pointer to the table
inline constexpr uint32_t kVariablePpi = kCoreData + 0x0200;          // EFI_PEI_READ_ONLY_VARIABLE2_PPI
inline constexpr uint32_t kVariablePpiGuid = kCoreData + 0x0210;      // its GUID
inline constexpr uint32_t kVariablePpiDescriptor = kCoreData + 0x0220;  // its EFI_PEI_PPI_DESCRIPTOR
inline constexpr uint32_t kDefaultFileHandle = kCoreData + 0x0300;    // a zeroed FFS file header
inline constexpr uint32_t kFileHandleSize = 0x18;

// Service thunks, read+execute. Each services-table slot, PPI member and the
// return point of host-made calls is a distinct thunk address; the host
// takes over when the guest reaches one.
inline constexpr uint32_t kThunkPage = 0x00030000;
inline constexpr uint32_t kThunkSpacing = 8;

// Scratch memory that tests and the tool allocate guest buffers from.
inline constexpr uint32_t kScratchBase = 0x00100000;
inline constexpr uint32_t kScratchSize = 0x00100000;

// The HOB list: PHIT first. Its size is a scenario option, up to the maximum.
inline constexpr uint32_t kHobBase = 0x00200000;
inline constexpr uint32_t kMaxHobRegionSize = 0x00100000;

// The stack grows down from kStackTop; its size is a scenario option. The page
// below the stack is never mapped: reaching it is a stack overflow.
inline constexpr uint32_t kStackTop = 0x00800000;
inline constexpr uint32_t kMaxStackSize = 0x00400000;

// Flash: the top 16 MiB of the address space, read+execute only. A lone
// image is placed at kDefaultFlashBase, its flash reaching up to 4 GiB.
inline constexpr uint32_t kFlashWindowBase = 0xFF000000;
inline constexpr uint64_t kFlashWindowEnd = 0x100000000ull;
inline constexpr uint32_t kDefaultFlashBase = 0xFFF00000;

}  // namespace pei::memmap
