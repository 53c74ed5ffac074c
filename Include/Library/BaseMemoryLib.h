// Memory primitives: checked, overlap-safe byte copy and 16-byte GUID moves.
#pragma once
#include <Uefi.h>

VOID* CopyBytes(VOID* DestinationBuffer, const VOID* SourceBuffer, UINTN Length);
VOID* MoveBytes(VOID* DestinationBuffer, const VOID* SourceBuffer, UINTN Length);
EFI_GUID* CopyGuidValue(EFI_GUID* Destination, const EFI_GUID* Source);
BOOLEAN GuidsEqual(const EFI_GUID* GuidA, const EFI_GUID* GuidB);

// Clears Count 32-bit units upward from Buffer with the processor's string
// store; the direction flag is clear on every call, so the store ascends.
inline VOID ClearDwords(VOID* Buffer, UINTN Count) {
  __asm__ volatile("rep stosl" : "+D"(Buffer), "+c"(Count) : "a"(0) : "memory");
}
