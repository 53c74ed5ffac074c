// Pieces of PrintLib shared by its sources: memory access for pointer
// arguments and the fixed-form texts of %g, %t and %r.
#pragma once
#include <Uefi.h>

// The byte at a 32-bit address of the flat memory the firmware runs in.
inline const UINT8* PrintAddress(UINT32 Address) {
  return reinterpret_cast<const UINT8*>(static_cast<__UINTPTR_TYPE__>(Address));
}

// An EFI_GUID's 16 bytes in upper-case registry form (36 characters) into
// Text; returns the count.
UINTN PrintGuidText(const UINT8* Guid, CHAR8* Text);
// An EFI_TIME's first bytes (Year u16, Month, Day, Hour, Minute) as
// "MM/DD/YYYY  HH:MM" (wider numbers take more digits; at most 23
// characters) into Text; returns the count.
UINTN PrintTimeText(const UINT8* Time, CHAR8* Text);
// A status by its EFI_ name, or as 0x%08X when it has none (at most 25
// characters), into Text; returns the count.
UINTN PrintStatusText(UINT32 Status, CHAR8* Text);
