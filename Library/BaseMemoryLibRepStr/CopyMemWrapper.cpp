// The checked byte copy: both ranges must end at or below the top of the
// 32-bit address space.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

namespace {

// Reports the failed range checks, in their order. Kept out of CopyBytes, so
// a copy within bounds saves no registers for the reports.
__attribute__((noinline)) void ReportRangeChecks(bool DestinationFits, bool SourceFits) {
  CHECK_ASSERT(DestinationFits, "(Length - 1) <= (0xFFFFFFFF - (UINTN)DestinationBuffer)");
  CHECK_ASSERT(SourceFits, "(Length - 1) <= (0xFFFFFFFF - (UINTN)SourceBuffer)");
}

}  // namespace

VOID* CopyBytes(VOID* DestinationBuffer, const VOID* SourceBuffer, UINTN Length) {
  // Both checks are made, in this order, before the same-buffer test. A range
  // that fails is not copied: it would run past the top of memory.
  bool DestinationFits = (Length - 1) <= (0xFFFFFFFFu - (UINTN)DestinationBuffer);
  bool SourceFits = (Length - 1) <= (0xFFFFFFFFu - (UINTN)SourceBuffer);
  if (!(DestinationFits && SourceFits)) {
    ReportRangeChecks(DestinationFits, SourceFits);
    return DestinationBuffer;
  }
  if (DestinationBuffer == SourceBuffer) {
    return DestinationBuffer;
  }
  return MoveBytes(DestinationBuffer, SourceBuffer, Length);
}
