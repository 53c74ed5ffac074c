// The overlap-safe copy beneath CopyBytes.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

VOID* MoveBytes(VOID* DestinationBuffer, const VOID* SourceBuffer, UINTN Length) {
  UINT8* Destination = static_cast<UINT8*>(DestinationBuffer);
  const UINT8* Source = static_cast<const UINT8*>(SourceBuffer);
  UINTN LastSource = (UINTN)Source + Length - 1;
  // The source lies below the destination and reaches into it: copy from the
  // top down, one byte at a time, so no source byte is overwritten before it
  // is read.
  if ((UINTN)Source < (UINTN)Destination && LastSource >= (UINTN)Destination) {
    for (UINTN Index = Length; Index > 0; Index--) {
      Destination[Index - 1] = Source[Index - 1];
    }
    return DestinationBuffer;
  }
  UINTN Units = Length / 4;
  for (UINTN Unit = 0; Unit < Units; Unit++) {
    reinterpret_cast<UNALIGNED_UINT32*>(Destination)[Unit] = reinterpret_cast<const UNALIGNED_UINT32*>(Source)[Unit];
  }
  for (UINTN Index = Units * 4; Index < Length; Index++) {
    Destination[Index] = Source[Index];
  }
  return DestinationBuffer;
}
