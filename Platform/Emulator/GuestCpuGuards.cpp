// The guards of a run: the engine's callbacks that count instructions, keep
// the stack in its bounds, track and record writes, and name the instruction
// of a bad access, an interrupt or a run out of its budget.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <string>

#include "ByteOrder.h"
#include "GuestCpu.h"
#include "MemoryMap.h"

namespace pei {
namespace {

// Consecutive identical writes (a loop storing to one variable) are kept
// once; beyond this many records the recording stops growing.
constexpr size_t kMaxRecordedWrites = 1u << 20;

bool Watches(const RunObserver& O, uint32_t Address) {
  const auto Mine = O.WatchedInstructions();
  return std::binary_search(Mine.begin(), Mine.end(), Address);
}

}  // namespace

void GuestCpu::OnCode(uint32_t Address, uint32_t Size) {
  const bool Again = Replay == Address;  // restarted here after a debugger's change
  if (Again) Replay.reset();
  if (InThunks(Address)) {
    if (!Again)
      for (RunObserver* O : Watchers) O->OnThunk(Address, Address == ReturnThunk);
    if (Redirect) {  // a debugger moved EIP away from the thunk
      RestartAfterDebugger(Address);
      return;
    }
    Resync = false;  // the engine stops here anyway
    StoppedAt = Address;
    StopEngine();
    return;
  }
  // The block engine counts an instruction here only inside a hooked block;
  // a block translated over part of a hooked one was counted whole.
  if (!InHookedBlock) return;
  if (!InImage(Address)) {
    PendingFault = "execution outside the images at " + At(Address) + ", reached from " + At(LastPc);
    StopEngine();
    return;
  }
  LastPc = Address;
  if (!Again && Instructions >= Budget) {
    PendingFault = "instruction budget of " + std::to_string(Budget) + " exhausted (the whole run; a hang?) at " +
                   At(Address);
    StopEngine();
    return;
  }
  if (!Again) ++Instructions;
  const uint32_t Esp = Reg(UC_X86_REG_ESP);
  if (Esp < StackBottom + 4 || Esp > StackTop) {
    PendingFault = std::string(Esp < StackBottom + 4 ? "stack overflow: ESP reached the guard page, "
                                                     : "stack pointer above the stack, ") +
                   "ESP " + Hex32(Esp) + ", stack " + Hex32(StackBottom) + ".." + Hex32(StackTop) + ", at " + At(Address);
    StopEngine();
    return;
  }
  MinStack = std::min(MinStack, Esp);
  if (Exact && !Again)
    for (RunObserver* O : Watchers)
      if (O->WantsInstructions() || Watches(*O, Address)) O->OnInstruction(Address, Size);
  RestartAfterDebugger(Address);
}

// A watched instruction in the block engine, about to run (the instruction
// engine reaches the observers from OnCode).
void GuestCpu::OnWatched(uint32_t Address, uint32_t Size) {
  if (!WatchedMap[Address - Watched.front()]) return;  // between two watched ones
  if (Replay == Address) return;  // shown before the debugger's restart
  for (RunObserver* O : Watchers)
    if (Watches(*O, Address)) O->OnInstruction(Address, Size);
}

// The block engine's step: the whole block at once when nothing in it can
// cross a bound, else its instructions one by one (OnCode) through a hook.
void GuestCpu::OnBlock(uint32_t Address, uint32_t Size) {
  if (Replay == Address) return;  // the block the engine restarted in after a debugger's change: seen
  if (Exact) {  // OnCode counts and guards
    if (InImage(Address))
      for (RunObserver* O : Watchers) O->OnBlock(Address, Size);
    return;
  }
  if (InThunks(Address)) return;  // the thunk hook stops there
  if (!InImage(Address)) {
    PendingFault = "execution outside the images at " + At(Address) + ", reached from " + At(LastPc);
    StopEngine();
    return;
  }
  Block& B = FindBlock(Address, Size);
  const uint32_t Esp = Reg(UC_X86_REG_ESP);
  if (!B.Hooked) {
    const bool Crosses = B.Static || Instructions + B.Count > Budget ||
                         int64_t(Esp) + B.MinDelta < int64_t(StackBottom) + 4 || int64_t(Esp) + B.MaxDelta > StackTop;
    if (Crosses && HookBlock(Address, B)) {
      // Stopped before its first instruction: it runs again, hooked.
      Rerun = true;
      RerunAt = Address;
      StopEngine();
      return;
    }
  }
  if (!B.Hooked) {
    Instructions += B.Count;
    MinStack = std::min<uint32_t>(MinStack, static_cast<uint32_t>(int64_t(Esp) + B.MinDelta));
    LastPc = B.Last;
  }
  InHookedBlock = B.Hooked;
  for (RunObserver* O : Watchers) O->OnBlock(Address, Size);
}

void GuestCpu::OnWrite(uint32_t Address, int Size) {
  if (Address >= StackBottom && Address < StackTop) {
    MinStack = std::min(MinStack, Address);
    StackWrittenFrom = std::min(StackWrittenFrom, Address);
  }
  if (Tracking) {
    if (StackRegion == nullptr || !StackRegion->Contains(Address)) {
      if (Region* R = FindRegion(Address); R != nullptr && (R->Perms & WriteAccess)) {
        if (Address >= StackBottom && Address < StackTop) StackRegion = R;
        SavePages(*R, Address - R->Begin, static_cast<size_t>(Size));
      }
    } else {
      SavePages(*StackRegion, Address - StackRegion->Begin, static_cast<size_t>(Size));
    }
  }
  if (!RecordWrites) return;
  const GuestWrite W{Address, static_cast<uint32_t>(Size), InHookedBlock ? LastPc : Reg(UC_X86_REG_EIP)};
  if (!Writes.empty() && Writes.back().Address == W.Address && Writes.back().Size == W.Size &&
      Writes.back().Pc == W.Pc)
    return;
  if (Writes.size() < kMaxRecordedWrites) Writes.push_back(W);
}

bool GuestCpu::OnInvalid(int Type, uint32_t Address, int Size) {
  const std::string Span = Hex32(Address) + " (" + std::to_string(Size) + " bytes)";
  const bool Guard = Address < StackBottom && Address + 0ull + memmap::kPageSize >= StackBottom;
  std::string Problem;
  switch (Type) {
    case UC_MEM_WRITE_PROT:
      Problem = InRange(Flash, Address) ? "write to flash at " + Span
                : (Address >= ThunkBegin && Address < ThunkEnd) ? "write to the service thunks at " + Span
                                                                 : "write to read-only memory at " + Span;
      break;
    case UC_MEM_WRITE_UNMAPPED:
      Problem = Guard ? "stack overflow: write to the guard page at " + Span : "write to unmapped memory at " + Span;
      break;
    case UC_MEM_READ_UNMAPPED:
      Problem = Guard ? "stack overflow: read of the guard page at " + Span : "read of unmapped memory at " + Span;
      break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      PendingFault = "execution outside the images at " + Hex32(Address) + ", reached from " + At(LastPc);
      return false;
    default:
      Problem = "access of protected memory at " + Span;
  }
  // Hooked instruction by instruction, LastPc names it; inside a block counted
  // whole, EIP does (the engine keeps it exact at every access).
  PendingFault = Problem + " by the instruction at " + At(InHookedBlock ? LastPc : Reg(UC_X86_REG_EIP));
  return false;
}

void GuestCpu::OnInterrupt(uint32_t Number) {
  // Inside a block counted whole, the faulting instruction is where EIP points.
  if (!InHookedBlock) LastPc = Reg(UC_X86_REG_EIP);
  PendingFault = "processor exception or interrupt " + std::to_string(Number) + " (no handler in PEI) near " +
                 At(LastPc);
  StopEngine();
}

}  // namespace pei
