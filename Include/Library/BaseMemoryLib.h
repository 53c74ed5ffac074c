// Memory primitives: checked, overlap-safe byte copy and 16-byte GUID moves.
#pragma once
#include <Uefi.h>

VOID* CopyBytes(VOID* DestinationBuffer, const VOID* SourceBuffer, UINTN Length);
VOID* MoveBytes(VOID* DestinationBuffer, const VOID* SourceBuffer, UINTN Length);
EFI_GUID* CopyGuidValue(EFI_GUID* Destination, const EFI_GUID* Source);
BOOLEAN GuidsEqual(const EFI_GUID* GuidA, const EFI_GUID* GuidB);
