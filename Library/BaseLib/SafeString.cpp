// Bounded length and the checked copy of a format string into the 104-byte
// format area of a debug message record.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

UINTN AsciiLengthBounded(const CHAR8* String, UINTN Bound) {
  if (String == NULL) {
    return 0;
  }
  return ScanToNul(String, Bound);
}

// Start plus size wraps modulo 2^32; ranges that only touch do not overlap.
BOOLEAN RangesOverlap(UINTN StartA, UINTN SizeA, UINTN StartB, UINTN SizeB) {
  if (StartA >= StartB && StartA < StartB + SizeB) {
    return TRUE;
  }
  if (StartB >= StartA && StartB < StartA + SizeA) {
    return TRUE;
  }
  return FALSE;
}

EFI_STATUS AsciiCopyChecked(CHAR8* Destination, const CHAR8* Source) {
  constexpr UINTN DestMax = kAsciiCopyDestMax;
  if (!CHECK_ASSERT(Destination != NULL, "(Destination != ((void *) 0))")) {
    return EFI_INVALID_PARAMETER;
  }
  if (!CHECK_ASSERT(Source != NULL, "(Source != ((void *) 0))")) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN SourceLen = AsciiLengthBounded(Source, DestMax);
  if (!CHECK_ASSERT(DestMax > SourceLen, "(DestMax > SourceLen)")) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // The whole destination area takes part, not only the bytes written.
  if (!CHECK_ASSERT(!RangesOverlap((UINTN)Destination, DestMax, (UINTN)Source, SourceLen + 1),
                    "InternalSafeStringNoAsciiStrOverlap (Destination, DestMax, (CHAR8 *)Source, SourceLen + 1)")) {
    return EFI_ACCESS_DENIED;
  }
  // The characters one at a time with the string move, then the NUL.
  CHAR8* To = Destination;
  const CHAR8* From = Source;
  UINTN Left = SourceLen;
  __asm__ volatile("rep movsb" : "+D"(To), "+S"(From), "+c"(Left) : : "memory");
  *To = 0;
  return EFI_SUCCESS;
}
