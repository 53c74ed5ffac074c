// GUIDs moved and compared as two unaligned 64-bit halves.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

// Handles a GUID as two 8-byte halves, at offsets 0 and 8, through the unaligned accessors, so
// neither pointer needs alignment.
EFI_GUID* CopyGuidValue(EFI_GUID* Destination, const EFI_GUID* Source) {
  UINT8* To = reinterpret_cast<UINT8*>(Destination);
  const UINT8* From = reinterpret_cast<const UINT8*>(Source);
  WriteQwordUnaligned(To, ReadQwordUnaligned(From));
  WriteQwordUnaligned(To + 8, ReadQwordUnaligned(From + 8));
  return Destination;
}

// Both halves must match. All four are read before the compare, so an early difference does not
// shorten the work.
BOOLEAN GuidsEqual(const EFI_GUID* GuidA, const EFI_GUID* GuidB) {
  const UINT8* A = reinterpret_cast<const UINT8*>(GuidA);
  const UINT8* B = reinterpret_cast<const UINT8*>(GuidB);
  UINT64 LowA = ReadQwordUnaligned(A);
  UINT64 LowB = ReadQwordUnaligned(B);
  UINT64 HighA = ReadQwordUnaligned(A + 8);
  UINT64 HighB = ReadQwordUnaligned(B + 8);
  return (LowA == LowB && HighA == HighB) ? TRUE : FALSE;
}
