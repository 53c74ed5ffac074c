// The overlap-safe copy beneath CopyBytes, on the processor's string moves.
#include <Library/BaseMemoryLib.h>

VOID* MoveBytes(VOID* DestinationBuffer, const VOID* SourceBuffer, UINTN Length) {
  UINT8* Destination = static_cast<UINT8*>(DestinationBuffer);
  const UINT8* Source = static_cast<const UINT8*>(SourceBuffer);
  UINTN LastSource = (UINTN)Source + Length - 1;
  // The source lies below the destination and reaches into it: copy from the
  // top down, one byte at a time, so no source byte is overwritten before it
  // is read. The descending direction holds for this one move only.
  if ((UINTN)Source < (UINTN)Destination && LastSource >= (UINTN)Destination) {
    const UINT8* From = Source + Length - 1;
    UINT8* To = Destination + Length - 1;
    __asm__ volatile("std\n\trep movsb\n\tcld" : "+S"(From), "+D"(To), "+c"(Length) : : "memory", "cc");
    return DestinationBuffer;
  }
  // Upward: the four-byte units, then the remaining bytes one at a time.
  UINTN Units = Length / 4;
  UINTN Rest = Length % 4;
  __asm__ volatile("rep movsl" : "+S"(Source), "+D"(Destination), "+c"(Units) : : "memory");
  __asm__ volatile("rep movsb" : "+S"(Source), "+D"(Destination), "+c"(Rest) : : "memory");
  return DestinationBuffer;
}
