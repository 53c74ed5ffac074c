// 64-bit values at any byte address, little-endian: two 32-bit accesses,
// the low half at the lower address.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

UINT64 ReadQwordUnaligned(const VOID* Buffer) {
  if (!CHECK_ASSERT(Buffer != NULL, "Buffer != ((void *) 0)")) {
    return 0;
  }
  const UNALIGNED_UINT32* Halves = static_cast<const UNALIGNED_UINT32*>(Buffer);
  return (static_cast<UINT64>(Halves[1]) << 32) | Halves[0];
}

VOID WriteQwordUnaligned(VOID* Buffer, UINT64 QwordValue) {
  if (!CHECK_ASSERT(Buffer != NULL, "Buffer != ((void *) 0)")) {
    return;
  }
  UNALIGNED_UINT32* Halves = static_cast<UNALIGNED_UINT32*>(Buffer);
  Halves[0] = static_cast<UINT32>(QwordValue);
  Halves[1] = static_cast<UINT32>(QwordValue >> 32);
}
