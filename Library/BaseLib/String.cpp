// ASCII string length.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

UINTN AsciiLength(const CHAR8* String) {
  if (!CHECK_ASSERT(String != NULL, "String != ((void *) 0)")) {
    return 0;
  }
  // No character counted while the count is at most the threshold is
  // reported: those are scanned at once. Each one counted beyond is reported,
  // with the always-false condition; counting never stops early, so the full
  // length is returned.
  UINTN Count = ScanToNul(String, kAsciiLengthReportThreshold + 1);
  while (String[Count] != 0) {
    CHECK_ASSERT(FALSE, "((BOOLEAN)(0==1))");
    Count++;
  }
  return Count;
}
