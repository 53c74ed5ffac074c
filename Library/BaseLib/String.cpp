// ASCII string length.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

UINTN AsciiLength(const CHAR8* String) {
  if (!CHECK_ASSERT(String != NULL, "String != ((void *) 0)")) {
    return 0;
  }
  // Every character counted while the count is already above the threshold
  // is reported; counting never stops early, so the full length is returned.
  // No character up to the threshold can be reported: those are scanned at
  // once.
  UINTN Count = ScanToNul(String, kAsciiLengthReportThreshold + 1);
  while (String[Count] != 0) {
    CHECK_ASSERT(Count <= kAsciiLengthReportThreshold, "((BOOLEAN)(0==1))");
    Count++;
  }
  return Count;
}
