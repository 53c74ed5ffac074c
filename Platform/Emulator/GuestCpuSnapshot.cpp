// Snapshot and restore of the guest: the pages written since the snapshot
// are saved on their first write and copied back at the restore, with the
// registers and the run's state.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "GuestCpu.h"
#include "GuestCpuEngine.h"
#include "MemoryMap.h"

namespace pei {

// Must run before the bytes change, with Length at least 1, since the last page comes from Offset
// + Length - 1; TryWrite and FillStack both rule out 0. Offset 0xFFE with Length 4 covers
// 0xFFE..0x1001, so pages 0 and 1 are saved.
void GuestCpu::SavePages(Region& R, uint32_t Offset, size_t Length) {
  if (!Tracking) return;
  const uint32_t First = Offset / memmap::kPageSize;
  const uint32_t Last = static_cast<uint32_t>((Offset + Length - 1) / memmap::kPageSize);
  for (uint32_t Page = First; Page <= Last; ++Page) {
    if (R.Dirty[Page]) continue;
    if (R.Saved.empty()) R.Saved.resize(R.Size);
    std::memcpy(R.Saved.data() + Page * memmap::kPageSize, R.Host.get() + Page * memmap::kPageSize, memmap::kPageSize);
    R.Dirty[Page] = true;
    R.DirtyPages.push_back(Page);
  }
}

void GuestCpu::FillStack(uint8_t Value) {
  Region* R = FindRegion(StackBottom);
  if (R == nullptr) throw std::logic_error("GuestCpu::FillStack before the stack is mapped");
  // With an unchanged fill value the bytes below StackWrittenFrom still hold it, so filling starts
  // there; a new value needs the whole stack.
  const uint32_t From = StackFill == Value ? std::max(StackWrittenFrom, StackBottom) : StackBottom;
  if (From < StackTop) {
    SavePages(*R, From - R->Begin, StackTop - From);
    std::memset(R->Host.get() + (From - R->Begin), Value, StackTop - From);
  }
  StackFill = Value;
  StackWrittenFrom = StackTop;
}

void GuestCpu::Snapshot() {
  if (!SavedContext) {
    uc_context* Context = nullptr;
    CheckEngine(uc_context_alloc(Uc.get(), &Context), "allocate a register context");
    SavedContext.reset(Context);
  }
  CheckEngine(uc_context_save(Uc.get(), SavedContext.get()), "save the registers");
  for (Region& R : Regions) {
    // Clearing the marks makes the next write to a page save it anew; the Saved buffers stay
    // allocated and are overwritten page by page.
    std::fill(R.Dirty.begin(), R.Dirty.end(), false);
    R.DirtyPages.clear();
  }
  Tracking = true;
  SnapshotFill = StackFill;
  SnapshotWrittenFrom = StackWrittenFrom;
}

// Tracking stays on and the marks are cleared, so the same snapshot can be restored again after
// the next run.
void GuestCpu::Restore() {
  if (!Tracking) throw std::logic_error("GuestCpu::Restore without a snapshot");
  for (Region& R : Regions) {
    for (uint32_t Page : R.DirtyPages) {
      const uint32_t Offset = Page * memmap::kPageSize;
      if (R.Perms & Execute) {
        CheckEngine(uc_mem_write(Uc.get(), R.Begin + Offset, R.Saved.data() + Offset, memmap::kPageSize),
                    "restore guest memory");
        CodeChanged(R.Begin + Offset, memmap::kPageSize);
      } else {
        std::memcpy(R.Host.get() + Offset, R.Saved.data() + Offset, memmap::kPageSize);
      }
      R.Dirty[Page] = false;
    }
    R.DirtyPages.clear();
  }
  CheckEngine(uc_context_restore(Uc.get(), SavedContext.get()), "restore the registers");
  // These two describe the stack bytes just copied back; stale values would make the next
  // FillStack skip bytes that need filling.
  StackFill = SnapshotFill;
  StackWrittenFrom = SnapshotWrittenFrom;
  UnhookDynamicBlocks();
  Frames.clear();
  Instructions = 0;
  MinStack = LastPc = 0;
  StoppedAt.reset();
  PendingFault.reset();
  Rerun = false;
  PendingReplay.reset();
  Writes.clear();
}

}  // namespace pei
