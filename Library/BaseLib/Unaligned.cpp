// 64-bit values at any byte address, little-endian.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

UINT64 ReadQwordUnaligned(const VOID* Buffer) {
  if (!CHECK_ASSERT(Buffer != NULL, "Buffer != ((void *) 0)")) {
    return 0;
  }
  const UINT8* Bytes = static_cast<const UINT8*>(Buffer);
  UINT64 Value = 0;
  for (UINTN Index = 8; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }
  return Value;
}

VOID WriteQwordUnaligned(VOID* Buffer, UINT64 QwordValue) {
  if (!CHECK_ASSERT(Buffer != NULL, "Buffer != ((void *) 0)")) {
    return;
  }
  UINT8* Bytes = static_cast<UINT8*>(Buffer);
  for (UINTN Index = 0; Index < 8; Index++) {
    Bytes[Index] = static_cast<UINT8>(QwordValue >> (8 * Index));
  }
}
