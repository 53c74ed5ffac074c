// The checked byte copy: both ranges must end at or below the top of the
// 32-bit address space.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

VOID* CopyBytes(VOID* DestinationBuffer, const VOID* SourceBuffer, UINTN Length) {
  // Both checks are made, in this order, before the same-buffer test. A range
  // that fails is not copied: it would run past the top of memory.
  bool InBounds = CHECK_ASSERT((Length - 1) <= (0xFFFFFFFFu - (UINTN)DestinationBuffer),
                               "(Length - 1) <= (0xFFFFFFFF - (UINTN)DestinationBuffer)");
  InBounds &= CHECK_ASSERT((Length - 1) <= (0xFFFFFFFFu - (UINTN)SourceBuffer),
                           "(Length - 1) <= (0xFFFFFFFF - (UINTN)SourceBuffer)");
  if (!InBounds || DestinationBuffer == SourceBuffer) {
    return DestinationBuffer;
  }
  return MoveBytes(DestinationBuffer, SourceBuffer, Length);
}
