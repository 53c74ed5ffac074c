// The emulated processor, its guards and the nesting host-to-guest calls.
#include "GuestCpu.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "ByteOrder.h"
#include "MemoryMap.h"

namespace pei {
namespace {

// EFLAGS: bit 1 always reads 1; DF (bit 10) must be clear across calls.
constexpr uint32_t kInitialEflags = 0x00000002;
constexpr uint32_t kDirectionFlag = 0x00000400;

// Values the callee-saved registers hold at a top-level call, so that any
// change shows.
constexpr uint32_t kSentinelEbx = 0xEB000EB0;
constexpr uint32_t kSentinelEsi = 0xE5100E51;
constexpr uint32_t kSentinelEdi = 0xED100ED1;
constexpr uint32_t kSentinelEbp = 0xEB900EB9;

// Bytes left unused above the first frame at the top of the stack.
constexpr uint32_t kTopSlack = 16;

// The longest IA32 instruction.
constexpr size_t kMaxInstructionLength = 15;

// Watched instructions at most this many bytes apart share one hook: a few
// compares in a row (a GUID's parts), not ones whose hook would make the
// engine call out for the many instructions between.
constexpr uint32_t kWatchGap = 16;

// Consecutive identical writes (a loop storing to one variable) are kept
// once; beyond this many records the recording stops growing.
constexpr size_t kMaxRecordedWrites = 1u << 20;

const int kSavedRegisters[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                               UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP,
                               UC_X86_REG_EIP, UC_X86_REG_EFLAGS};

// The engine calls these C functions: nothing may unwind through it. An
// exception of the host side inside one ends the run as a guard does.
template <typename Step>
void Bridge(void* User, Step&& S) noexcept {
  auto* Cpu = static_cast<GuestCpu*>(User);
  try {
    S(*Cpu);
  } catch (const std::exception& E) {
    Cpu->OnHostFailure(&E);
  } catch (...) {
    Cpu->OnHostFailure(nullptr);
  }
}

void CodeHook(uc_engine*, uint64_t Address, uint32_t Size, void* User) {
  Bridge(User, [&](GuestCpu& Cpu) { Cpu.OnCode(static_cast<uint32_t>(Address), Size); });
}

void WatchHook(uc_engine*, uint64_t Address, uint32_t Size, void* User) {
  Bridge(User, [&](GuestCpu& Cpu) { Cpu.OnWatched(static_cast<uint32_t>(Address), Size); });
}

void BlockHook(uc_engine*, uint64_t Address, uint32_t Size, void* User) {
  Bridge(User, [&](GuestCpu& Cpu) { Cpu.OnBlock(static_cast<uint32_t>(Address), Size); });
}

void WriteHook(uc_engine*, uc_mem_type, uint64_t Address, int Size, int64_t, void* User) {
  Bridge(User, [&](GuestCpu& Cpu) { Cpu.OnWrite(static_cast<uint32_t>(Address), Size); });
}

void ReadHook(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}

bool InvalidHook(uc_engine*, uc_mem_type Type, uint64_t Address, int Size, int64_t, void* User) {
  bool Handled = false;  // not handled: the engine stops
  Bridge(User, [&](GuestCpu& Cpu) { Handled = Cpu.OnInvalid(Type, static_cast<uint32_t>(Address), Size); });
  return Handled;
}

void InterruptHook(uc_engine*, uint32_t Number, void* User) {
  Bridge(User, [&](GuestCpu& Cpu) { Cpu.OnInterrupt(Number); });
}

}  // namespace

// Guest loads and stores of data memory, on its host buffer (Offset lies in
// the region: the engine only calls these for mapped bytes). Plain copies,
// which cannot throw.
uint64_t GuestCpu::DataRead(uc_struct*, uint64_t Offset, unsigned Size, void* User) {
  uint64_t Value = 0;
  std::memcpy(&Value, static_cast<Region*>(User)->Host.get() + Offset, Size);
  return Value;
}

void GuestCpu::DataWrite(uc_struct*, uint64_t Offset, unsigned Size, uint64_t Value, void* User) {
  std::memcpy(static_cast<Region*>(User)->Host.get() + Offset, &Value, Size);
}

namespace {

void ObservedAccessCallback(uc_engine*, uc_mem_type Type, uint64_t Address, int Size, int64_t, void* User) {
  Bridge(User, [&](GuestCpu& Cpu) {
    Cpu.OnObservedAccess(static_cast<uint32_t>(Address), static_cast<uint32_t>(Size), Type == UC_MEM_WRITE);
  });
}

// "mov dword ptr [eax], 0"
std::string InstructionText(const cs_insn& Insn) {
  return Insn.op_str[0] == '\0' ? std::string(Insn.mnemonic) : std::string(Insn.mnemonic) + " " + Insn.op_str;
}

bool WantsInstructions(const std::vector<RunObserver*>& Watchers) {
  return std::any_of(Watchers.begin(), Watchers.end(), [](RunObserver* O) { return O->WantsInstructions(); });
}

bool WantsMemoryAccesses(const std::vector<RunObserver*>& Watchers) {
  return std::any_of(Watchers.begin(), Watchers.end(), [](RunObserver* O) { return O->WantsMemoryAccesses(); });
}

// Every instruction some observer watches, ascending, each once.
std::vector<uint32_t> WatchedInstructions(const std::vector<RunObserver*>& Watchers) {
  std::vector<uint32_t> All;
  for (RunObserver* O : Watchers) {
    const auto Mine = O->WatchedInstructions();
    All.insert(All.end(), Mine.begin(), Mine.end());
  }
  std::sort(All.begin(), All.end());
  All.erase(std::unique(All.begin(), All.end()), All.end());
  return All;
}

bool Watches(const RunObserver& O, uint32_t Address) {
  const auto Mine = O.WatchedInstructions();
  return std::binary_search(Mine.begin(), Mine.end(), Address);
}

// Every Unicorn call goes through here: an engine error is a fault of the
// host side, never silently dropped (inside a callback, the bridge makes it a
// guard stop).
void CheckEngine(uc_err Error, const char* What) {
  if (Error != UC_ERR_OK) throw std::runtime_error(std::string("Unicorn: ") + What + ": " + uc_strerror(Error));
}

}  // namespace

void GuestCpu::EngineCloser::operator()(uc_struct* Engine) const { uc_close(Engine); }

void GuestCpu::DisassemblerCloser::operator()(size_t* Handle) const {
  cs_close(Handle);
  delete Handle;
}

GuestCpu::ScopedHook::~ScopedHook() {
  if (Engine != nullptr) uc_hook_del(Engine, Handle);
}

void GuestCpu::PageFree::operator()(uint8_t* Host) const { ::operator delete(Host, std::align_val_t(memmap::kPageSize)); }

void GuestCpu::ContextCloser::operator()(uc_context* Context) const { uc_context_free(Context); }

GuestCpu::GuestCpu() {
  uc_struct* Engine = nullptr;
  CheckEngine(uc_open(UC_ARCH_X86, UC_MODE_32, &Engine), "open the engine");
  Uc.reset(Engine);
  auto Handle = std::make_unique<size_t>(0);
  if (cs_open(CS_ARCH_X86, CS_MODE_32, Handle.get()) != CS_ERR_OK)
    throw std::runtime_error("cannot open the Capstone disassembler");
  Capstone.reset(Handle.release());
  if (cs_option(*Capstone, CS_OPT_DETAIL, CS_OPT_ON) != CS_ERR_OK)
    throw std::runtime_error("cannot turn on the Capstone instruction details");
}

GuestCpu::~GuestCpu() = default;

// Called from the engine's callbacks, which must not throw: a failure to stop
// leaves the budget guard to end the run.
void GuestCpu::StopEngine() { (void)uc_emu_stop(Uc.get()); }

void GuestCpu::AddHook(int Type, void* Callback, uint64_t Begin, uint64_t End) {
  ScopedHook& Hook = Hooks.emplace_back();
  CheckEngine(uc_hook_add(Uc.get(), &Hook.Handle, Type, Callback, this, Begin, End), "add a hook");
  Hook.Engine = Uc.get();
}

// The hooks of the mode, added at the first call (the thunk page is known by
// then). Each bridges to a member through the user-data pointer.
void GuestCpu::Arm() {
  if (Armed && Rearm && NeedsRearming()) Disarm();
  Rearm = false;
  if (Armed) return;
  Exact = Mode == EngineMode::Instructions || WantsInstructions(Watchers);
  Accesses = WantsMemoryAccesses(Watchers);
  Watched = WatchedInstructions(Watchers);
  if (Exact) {
    AddHook(UC_HOOK_CODE, reinterpret_cast<void*>(CodeHook));
  } else {
    AddHook(UC_HOOK_CODE, reinterpret_cast<void*>(CodeHook), ThunkBegin, ThunkEnd - 1);
    // Hooks over the watched instructions, those a few bytes apart under one:
    // the engine calls out only there, but walks all its code hooks at each
    // call, so fewer hooks cost less than the few calls for instructions
    // between (which OnWatched passes over).
    WatchedMap.assign(Watched.empty() ? 0 : Watched.back() - Watched.front() + 1, false);
    for (uint32_t Address : Watched) WatchedMap[Address - Watched.front()] = true;
    for (size_t First = 0, Last = 0; First < Watched.size(); First = ++Last) {
      while (Last + 1 < Watched.size() && Watched[Last + 1] - Watched[Last] <= kWatchGap) ++Last;
      AddHook(UC_HOOK_CODE, reinterpret_cast<void*>(WatchHook), Watched[First], Watched[Last]);
    }
  }
  AddHook(UC_HOOK_BLOCK, reinterpret_cast<void*>(BlockHook));
  AddHook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(WriteHook));
  // A read hook (on one never-mapped byte) makes the engine keep EIP exact
  // at every load, so a faulting read names its own instruction.
  AddHook(UC_HOOK_MEM_READ, reinterpret_cast<void*>(ReadHook), 0, 0);
  AddHook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(InvalidHook));
  AddHook(UC_HOOK_INTR, reinterpret_cast<void*>(InterruptHook));
  if (Accesses) AddHook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(ObservedAccessCallback));
  InHookedBlock = Exact;
  Armed = true;
}

// Drops every hook and every translation (they carry the hooks' calls), so
// the next call arms the engine afresh. Code runs only from the executable
// regions: dropping what was translated from them is enough, and far cheaper
// than a flush of the engine's whole code buffer (which touches all of it,
// about 1 GiB).
void GuestCpu::Disarm() {
  if (!Armed) return;
  HookedRanges.clear();
  BlockHooks.clear();
  Hooks.clear();
  Blocks.clear();
  ForgetBlocks();
  for (const Region& R : Regions)
    if (R.Perms & Execute)
      CheckEngine(uc_ctl_remove_cache(Uc.get(), uint64_t(R.Begin), uint64_t(R.Begin) + R.Size),
                  "drop the translated code");
  Armed = false;
}

void GuestCpu::SetMode(EngineMode M) {
  if (M == Mode) return;
  Disarm();
  Mode = M;
}

bool GuestCpu::NeedsRearming() const {
  return Exact != (Mode == EngineMode::Instructions || WantsInstructions(Watchers)) ||
         Accesses != WantsMemoryAccesses(Watchers) || Watched != WatchedInstructions(Watchers);
}

// Hooks are compiled into the translated code: when the observers' needs
// change, the engine is armed afresh, at the next call. Not at once: hooks
// must not be pulled from under guest code that runs, and a run that ends
// with the removal of an observer (a debugger, a profiler) has nothing left
// to translate.
void GuestCpu::AddObserver(RunObserver* Observer) {
  if (std::find(Watchers.begin(), Watchers.end(), Observer) == Watchers.end()) Watchers.push_back(Observer);
  if (Armed && NeedsRearming()) Rearm = true;
}

void GuestCpu::RemoveObserver(RunObserver* Observer) {
  std::erase(Watchers, Observer);
  if (Armed && NeedsRearming()) Rearm = true;
}

void GuestCpu::OnObservedAccess(uint32_t Address, uint32_t Size, bool Write) {
  for (RunObserver* O : Watchers)
    if (O->WantsMemoryAccesses()) O->OnMemoryAccess(Address, Size, Write);
}

// Code lives in RAM the engine maps (flash, thunks). Data memory is mapped
// as memory-mapped I/O onto the same kind of host buffer: Unicorn 2.0.1 sends
// every store to RAM through its code-invalidation path (notdirty_write,
// page_collection_lock), while an I/O store is one callback, about 40% less
// per loop of loads and stores. The write hooks see I/O accesses as well.
void GuestCpu::Map(uint32_t Address, uint32_t Size, uint32_t Perms) {
  Region& R = Regions.emplace_back();
  R.Begin = Address;
  R.Size = Size;
  R.Perms = Perms;
  R.Host.reset(static_cast<uint8_t*>(::operator new(Size, std::align_val_t(memmap::kPageSize))));
  std::memset(R.Host.get(), 0, Size);
  R.Dirty.assign(Size / memmap::kPageSize, false);
  const std::string What = "map guest memory at " + Hex32(Address);
  const uc_err E = (Perms & Execute) ? uc_mem_map_ptr(Uc.get(), Address, Size, Perms, R.Host.get())
                                     : uc_mmio_map(Uc.get(), Address, Size, DataRead, &R, DataWrite, &R);
  if (E != UC_ERR_OK) Regions.pop_back();
  CheckEngine(E, What.c_str());
  StackRegion = nullptr;
}

GuestCpu::Region* GuestCpu::FindRegion(uint32_t Address) {
  for (Region& R : Regions)
    if (R.Contains(Address)) return &R;
  return nullptr;
}

const GuestCpu::Region* GuestCpu::FindRegion(uint32_t Address) const {
  for (const Region& R : Regions)
    if (R.Contains(Address)) return &R;
  return nullptr;
}

void GuestCpu::SetIdtr(uint32_t Base, uint16_t Limit) {
  uc_x86_mmr Idtr{0, Base, Limit, 0};
  CheckEngine(uc_reg_write(Uc.get(), UC_X86_REG_IDTR, &Idtr), "load IDTR");
}

void GuestCpu::AddImageRange(uint32_t Begin, uint32_t Size) { Images.emplace_back(Begin, uint64_t(Begin) + Size); }
void GuestCpu::AddFlashRange(uint32_t Begin, uint32_t Size) { Flash.emplace_back(Begin, uint64_t(Begin) + Size); }

void GuestCpu::SetThunks(uint32_t Begin, uint32_t Size, uint32_t Return) {
  ThunkBegin = Begin;
  ThunkEnd = Begin + Size;
  ReturnThunk = Return;
}

void GuestCpu::SetStack(uint32_t Bottom, uint32_t Top) {
  StackBottom = Bottom;
  StackTop = Top;
}

// --- Snapshot and restore -----------------------------------------------------------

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
    std::fill(R.Dirty.begin(), R.Dirty.end(), false);
    R.DirtyPages.clear();
  }
  Tracking = true;
  SnapshotFill = StackFill;
  SnapshotWrittenFrom = StackWrittenFrom;
}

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

// --- Blocks -------------------------------------------------------------------------

namespace {

// How an instruction moves ESP, when that is known before it runs.
std::optional<int32_t> EspDelta(const cs_insn& I) {
  const cs_x86& X = I.detail->x86;
  const bool Is32 = X.prefix[2] != 0x66;  // no operand-size prefix
  auto IsEsp = [&](int N) { return X.op_count > N && X.operands[N].type == X86_OP_REG && X.operands[N].reg == X86_REG_ESP; };
  switch (I.id) {
    case X86_INS_PUSH: return Is32 ? std::optional<int32_t>(-4) : std::nullopt;
    case X86_INS_POP: return Is32 && !IsEsp(0) ? std::optional<int32_t>(4) : std::nullopt;
    case X86_INS_PUSHFD: return -4;
    case X86_INS_POPFD: return 4;
    case X86_INS_PUSHAL: return -32;
    case X86_INS_POPAL: return 32;
    case X86_INS_CALL: return -4;
    case X86_INS_ADD:
    case X86_INS_SUB:
      if (IsEsp(0) && X.op_count == 2 && X.operands[1].type == X86_OP_IMM) {
        const int64_t V = X.operands[1].imm;
        return static_cast<int32_t>(I.id == X86_INS_ADD ? V : -V);
      }
      break;
    case X86_INS_LEA:
      if (IsEsp(0) && X.operands[1].type == X86_OP_MEM && X.operands[1].mem.base == X86_REG_ESP &&
          X.operands[1].mem.index == X86_REG_INVALID && X.operands[1].mem.segment == X86_REG_INVALID)
        return static_cast<int32_t>(X.operands[1].mem.disp);
      break;
    default: break;
  }
  return std::nullopt;
}

bool WritesEsp(size_t Handle, const cs_insn& I) {
  cs_regs Read, Written;
  uint8_t ReadCount = 0, WrittenCount = 0;
  if (cs_regs_access(Handle, &I, Read, &ReadCount, Written, &WrittenCount) != CS_ERR_OK) return true;
  return std::find(Written, Written + WrittenCount, X86_REG_ESP) != Written + WrittenCount;
}

bool SoftwareInterrupt(const cs_insn& I) {
  return I.id == X86_INS_INT || I.id == X86_INS_INT3 || I.id == X86_INS_INTO || I.id == X86_INS_INT1;
}

}  // namespace

// The block's instruction count and stack-pointer deltas. A block is hooked
// for good when a delta before its last instruction is not known, when it
// leaves the images, or when it raises a software interrupt (the guards
// name the exact instruction there).
GuestCpu::Block GuestCpu::Decode(uint32_t Address, uint32_t Size) const {
  Block B;
  B.Size = Size;
  std::vector<uint8_t> Bytes(Size);
  if (Size == 0 || !TryRead(Address, Bytes.data(), Size)) {
    B.Static = true;
    return B;
  }
  cs_insn* Insns = nullptr;
  const size_t Count = cs_disasm(*Capstone, Bytes.data(), Size, Address, 0, &Insns);
  uint64_t Decoded = 0;
  int32_t Delta = 0;
  bool Known = true;
  for (size_t I = 0; I < Count; ++I) {
    const cs_insn& Insn = Insns[I];
    Decoded += Insn.size;
    if (!Known) B.Static = true;  // an instruction starts at an ESP not known before the block runs
    if (!InImage(static_cast<uint32_t>(Insn.address)) || SoftwareInterrupt(Insn)) B.Static = true;
    B.MinDelta = std::min(B.MinDelta, Delta);
    B.MaxDelta = std::max(B.MaxDelta, Delta);
    B.Last = static_cast<uint32_t>(Insn.address);
    if (const auto D = EspDelta(Insn))
      Delta += *D;
    else if (WritesEsp(*Capstone, Insn))
      Known = false;
  }
  cs_free(Insns, Count);
  B.Count = static_cast<uint32_t>(Count);
  if (Count == 0 || Decoded != Size) B.Static = true;
  return B;
}

// Hooks every instruction of [Begin, End) not hooked yet and drops the
// code translated from it; true when a hook was added.
bool GuestCpu::HookRange(uint32_t Begin, uint32_t End, bool Static) {
  bool Added = false;
  for (uint32_t From = Begin; From < End;) {
    auto Next = HookedRanges.upper_bound(From);
    if (Next != HookedRanges.begin()) {
      auto Prev = std::prev(Next);
      if (From < Prev->second.End) {  // covered already
        From = Prev->second.End;
        continue;
      }
    }
    const uint32_t To = Next == HookedRanges.end() ? End : std::min(End, Next->first);
    ScopedHook& Hook = BlockHooks.emplace_back();
    if (uc_hook_add(Uc.get(), &Hook.Handle, UC_HOOK_CODE, reinterpret_cast<void*>(CodeHook), this, From,
                    uint64_t(To) - 1) != UC_ERR_OK ||
        uc_ctl_remove_cache(Uc.get(), uint64_t(From), uint64_t(To)) != UC_ERR_OK) {
      BlockHooks.pop_back();
      PendingFault = "cannot hook the instructions at " + Hex32(From);
      return Added;
    }
    Hook.Engine = Uc.get();
    HookedRanges[From] = {To, Static, std::prev(BlockHooks.end())};
    Added = true;
    From = To;
  }
  return Added;
}

// Hooks every instruction of the block; true when its current translation
// lacks the hooks (the engine must stop before it and run it again).
bool GuestCpu::HookBlock(uint32_t Address, Block& B) {
  B.Hooked = true;
  return HookRange(Address, Address + B.Size, B.Static);
}

// The blocks hooked for one run only (a bound crossed) go back to counting
// per block; the blocks hooked for good keep all their instructions hooked.
void GuestCpu::UnhookDynamicBlocks() {
  bool Removed = false;
  for (auto It = HookedRanges.begin(); It != HookedRanges.end();) {
    if (It->second.Static) {
      ++It;
      continue;
    }
    BlockHooks.erase(It->second.Hook);
    CheckEngine(uc_ctl_remove_cache(Uc.get(), uint64_t(It->first), uint64_t(It->second.End)),
                "drop translated code");
    It = HookedRanges.erase(It);
    Removed = true;
  }
  if (!Removed) return;
  for (auto& [Address, B] : Blocks) {
    if (!B.Hooked) continue;
    if (B.Static)
      HookRange(Address, Address + B.Size, true);
    else
      B.Hooked = false;
  }
}

// Code written from the host (a debugger's patch, a restore): the engine
// drops what it translated from those bytes and the block engine its decode
// of the blocks over them; a run waiting in a callback restarts at EIP, so
// that even the block running now is translated afresh.
void GuestCpu::CodeChanged(uint32_t Address, size_t Length) {
  const uint64_t End = uint64_t(Address) + Length;
  CheckEngine(uc_ctl_remove_cache(Uc.get(), uint64_t(Address), End), "drop translated code");
  std::erase_if(Blocks, [&](const auto& B) { return B.first < End && uint64_t(B.first) + B.second.Size > Address; });
  ForgetBlocks();
  if (Emulating) Resync = true;
}

// Host access goes straight to the host buffers; a range may span adjacent
// regions. Writes to executable memory go through the engine, which drops
// code translated from it.
bool GuestCpu::TryRead(uint32_t Address, void* Out, size_t Length) const {
  if (Length == 0) return true;
  if (uint64_t(Address) + Length > memmap::kFlashWindowEnd) return false;
  auto* To = static_cast<uint8_t*>(Out);
  while (Length > 0) {
    const Region* R = FindRegion(Address);
    if (R == nullptr) return false;
    const size_t Piece = std::min<size_t>(Length, R->Begin + uint64_t(R->Size) - Address);
    std::memcpy(To, R->Host.get() + (Address - R->Begin), Piece);
    To += Piece;
    Address += static_cast<uint32_t>(Piece);
    Length -= Piece;
  }
  return true;
}

bool GuestCpu::TryWrite(uint32_t Address, const void* Data, size_t Length) {
  if (Length == 0) return true;
  if (uint64_t(Address) + Length > memmap::kFlashWindowEnd) return false;
  for (uint64_t A = Address; A < uint64_t(Address) + Length;) {  // all of it mapped, or nothing written
    const Region* R = FindRegion(static_cast<uint32_t>(A));
    if (R == nullptr) return false;
    A = R->Begin + uint64_t(R->Size);
  }
  auto* From = static_cast<const uint8_t*>(Data);
  while (Length > 0) {
    Region& R = *FindRegion(Address);
    const uint32_t Offset = Address - R.Begin;
    const size_t Piece = std::min<size_t>(Length, R.Size - Offset);
    SavePages(R, Offset, Piece);
    if (Address < StackTop && Address + Piece > StackBottom) StackWrittenFrom = std::min(StackWrittenFrom, std::max(Address, StackBottom));
    if (R.Perms & Execute) {
      CheckEngine(uc_mem_write(Uc.get(), Address, From, Piece), "write guest memory");
      CodeChanged(Address, Piece);
    } else {
      std::memcpy(R.Host.get() + Offset, From, Piece);
    }
    From += Piece;
    Address += static_cast<uint32_t>(Piece);
    Length -= Piece;
  }
  return true;
}

void GuestCpu::ReadOrFault(uint32_t Address, void* Out, size_t Length, const std::string& What) const {
  if (!TryRead(Address, Out, Length))
    throw GuestFault(What + ": " + std::to_string(Length) + " bytes at " + Hex32(Address) +
                     " are not readable guest memory" + (InCall() ? " (called from " + At(LastPc) + ")" : ""));
}

void GuestCpu::WriteOrFault(uint32_t Address, const void* Data, size_t Length, const std::string& What) {
  if (!TryWrite(Address, Data, Length))
    throw GuestFault(What + ": " + std::to_string(Length) + " bytes at " + Hex32(Address) +
                     " are not writable guest memory" + (InCall() ? " (called from " + At(LastPc) + ")" : ""));
}

uint32_t GuestCpu::Read32(uint32_t Address, const std::string& What) const {
  uint8_t B[4];
  ReadOrFault(Address, B, 4, What);
  return Get32(B, 0);
}

void GuestCpu::Write32(uint32_t Address, uint32_t Value, const std::string& What) {
  const uint8_t B[4] = {uint8_t(Value), uint8_t(Value >> 8), uint8_t(Value >> 16), uint8_t(Value >> 24)};
  WriteOrFault(Address, B, 4, What);
}

uint32_t GuestCpu::Reg(int Id) const {
  uint32_t V = 0;
  CheckEngine(uc_reg_read(Uc.get(), Id, &V), "read a register");
  return V;
}

void GuestCpu::SetReg(int Id, uint32_t Value) { CheckEngine(uc_reg_write(Uc.get(), Id, &Value), "write a register"); }

GuestCpu::Registers GuestCpu::SaveRegisters() const {
  Registers R;
  for (size_t I = 0; I < std::size(kSavedRegisters); ++I) R.Values[I] = Reg(kSavedRegisters[I]);
  return R;
}

void GuestCpu::RestoreRegisters(const Registers& R) {
  for (size_t I = 0; I < std::size(kSavedRegisters); ++I) SetReg(kSavedRegisters[I], R.Values[I]);
}

std::string GuestCpu::Disassemble(uint32_t Address) const {
  uint8_t Bytes[kMaxInstructionLength];
  size_t Length = 0;
  while (Length < kMaxInstructionLength && TryRead(Address + static_cast<uint32_t>(Length), Bytes + Length, 1)) ++Length;
  if (Length == 0) return "(unreadable)";
  cs_insn* Insn = nullptr;
  const size_t Count = cs_disasm(*Capstone, Bytes, Length, Address, 1, &Insn);
  if (Count == 0) return "(undecodable)";
  std::string Text = InstructionText(Insn[0]);
  cs_free(Insn, Count);
  return Text;
}

std::vector<GuestInstruction> GuestCpu::DisassembleBlock(uint32_t Address, uint32_t Size) const {
  std::vector<uint8_t> Bytes(Size);
  if (!TryRead(Address, Bytes.data(), Bytes.size())) return {};
  cs_insn* Insn = nullptr;
  const size_t Count = cs_disasm(*Capstone, Bytes.data(), Bytes.size(), Address, 0, &Insn);
  std::vector<GuestInstruction> Block;
  for (size_t I = 0; I < Count; ++I) {
    Block.push_back({static_cast<uint32_t>(Insn[I].address), Insn[I].size, InstructionText(Insn[I])});
  }
  if (Count > 0) cs_free(Insn, Count);
  return Block;
}

std::string GuestCpu::At(uint32_t Pc) const { return Hex32(Pc) + ": " + Disassemble(Pc); }

void GuestCpu::Fault(const std::string& Problem, uint32_t Pc) const {
  std::string Where = Frames.empty() ? "" : " (in " + Frames.back().What + ")";
  throw GuestFault(Problem + " at " + At(Pc) + Where);
}

void GuestCpu::StopAtCallSite(const std::string& Problem) const {
  if (!InCall()) throw GuestFault(Problem + " (by a call from the host)");
  Fault(Problem, LastPc);
}

bool GuestCpu::InRange(const std::vector<std::pair<uint32_t, uint64_t>>& Ranges, uint32_t Address) const {
  return std::any_of(Ranges.begin(), Ranges.end(), [&](auto& R) { return Address >= R.first && Address < R.second; });
}

bool GuestCpu::InImage(uint32_t Address) const { return InRange(Images, Address); }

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

// The block's decode, made when it is new or translated anew with other
// bounds; the cache answers for the blocks entered again.
GuestCpu::Block& GuestCpu::FindBlock(uint32_t Address, uint32_t Size) {
  auto& Cached = BlockCache[Address % kBlockCacheSize];
  if (Cached.second == nullptr || Cached.first != Address) {
    auto [It, New] = Blocks.try_emplace(Address);
    if (New) It->second = Decode(Address, Size);
    Cached = {Address, &It->second};
  }
  Block& B = *Cached.second;
  if (B.Size != Size) B = Decode(Address, Size);
  return B;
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

// The engine stops by itself at address 0 (its end address) before the
// instruction there runs, and after a hlt with EIP past it: either is named
// by the instruction that did it.
void GuestCpu::StoppedOutsideAThunk(uint32_t Eip) const {
  constexpr uint8_t kHltOpcode = 0xF4;
  uint8_t Opcode = 0;
  if (Eip == 0)
    throw GuestFault("execution outside the images at 0x00000000, reached from " + At(LastPc) + " (in " +
                     Frames.back().What + ")");
  if (TryRead(LastPc, &Opcode, 1) && Opcode == kHltOpcode)
    Fault("the processor halted (hlt; nothing wakes it in PEI)", LastPc);
  Fault("emulation stopped unexpectedly", Eip);
}

void GuestCpu::CheckReturn(const Frame& F) {
  const uint32_t Esp = Reg(UC_X86_REG_ESP);
  const std::string Call = "the call of " + F.What;
  if (Esp != F.EntryEsp + 4)
    throw GuestFault(Call + " returned with ESP " + Hex32(Esp) + " instead of " + Hex32(F.EntryEsp + 4) +
                     " (not a cdecl return), last instruction " + At(LastPc));
  if (Reg(UC_X86_REG_EFLAGS) & kDirectionFlag)
    throw GuestFault(Call + " returned with the direction flag set, last instruction " + At(LastPc));
  const struct {
    const char* Name;
    int Id;
    uint32_t Expected;
  } Saved[] = {{"EBX", UC_X86_REG_EBX, F.Ebx},
               {"ESI", UC_X86_REG_ESI, F.Esi},
               {"EDI", UC_X86_REG_EDI, F.Edi},
               {"EBP", UC_X86_REG_EBP, F.Ebp}};
  for (const auto& R : Saved) {
    const uint32_t Now = Reg(R.Id);
    if (Now != R.Expected)
      throw GuestFault(Call + " returned with " + R.Name + " changed from " + Hex32(R.Expected) + " to " + Hex32(Now) +
                       ", last instruction " + At(LastPc));
  }
}

void GuestCpu::RunUntilReturn(const Frame& F) {
  for (;;) {
    StoppedAt.reset();
    Rerun = false;
    Replay = std::exchange(PendingReplay, std::nullopt);
    Emulating = true;
    const uc_err E = uc_emu_start(Uc.get(), Reg(UC_X86_REG_EIP), 0, 0, 0);
    Emulating = false;
    Replay.reset();
    if (!Rerun) PendingReplay.reset();
    Redirect.reset();  // taken in the callback that made it, unless a guard ended the run there
    Resync = false;
    if (HostFailed) {
      HostFailed = false;
      throw GuestFault("host failure inside the emulator (out of memory) (in " + Frames.back().What + ")");
    }
    if (PendingFault) {
      std::string Problem = *PendingFault;
      PendingFault.reset();
      throw GuestFault(Problem + " (in " + Frames.back().What + ")");
    }
    const uint32_t Eip = Reg(UC_X86_REG_EIP);
    if (E != UC_ERR_OK) Fault(std::string("emulation stopped: ") + uc_strerror(E), Eip);
    if (Rerun) {  // the engine may name an instruction before the block: resume at the block
      SetReg(UC_X86_REG_EIP, RerunAt);
      continue;
    }
    if (!StoppedAt) StoppedOutsideAThunk(Eip);
    if (*StoppedAt == ReturnThunk) return CheckReturn(F);

    ServiceCall C{*StoppedAt, Reg(UC_X86_REG_ESP), 0};
    C.ReturnAddress = Read32(C.Esp, "service return address");
    if (Reg(UC_X86_REG_EFLAGS) & kDirectionFlag)
      throw GuestFault("a service was called with the direction flag set, from " + At(LastPc));
    const uint32_t Eax = Handler(C);
    SetReg(UC_X86_REG_EAX, Eax);
    SetReg(UC_X86_REG_ESP, C.Esp + 4);
    SetReg(UC_X86_REG_EIP, C.ReturnAddress);
  }
}

CallResult GuestCpu::Call(uint32_t Address, std::span<const uint32_t> Args, const std::string& What) {
  Arm();
  const bool Top = Frames.empty();
  const Registers Outer = SaveRegisters();
  uint32_t Esp = Top ? StackTop - kTopSlack : Reg(UC_X86_REG_ESP);
  const uint64_t Needed = 4ull * (Args.size() + 1);
  if (Esp < StackBottom + Needed)
    throw GuestFault("stack overflow: no room for the " + std::to_string(Args.size()) + " arguments of " + What);
  for (size_t I = Args.size(); I-- > 0;) Write32(Esp -= 4, Args[I], "call arguments");
  Write32(Esp -= 4, ReturnThunk, "call return address");

  if (Top) {
    SetReg(UC_X86_REG_EBX, kSentinelEbx);
    SetReg(UC_X86_REG_ESI, kSentinelEsi);
    SetReg(UC_X86_REG_EDI, kSentinelEdi);
    SetReg(UC_X86_REG_EBP, kSentinelEbp);
    SetReg(UC_X86_REG_EFLAGS, kInitialEflags);
    MinStack = Esp;
  }
  SetReg(UC_X86_REG_ESP, Esp);
  SetReg(UC_X86_REG_EIP, Address);
  SetReg(UC_X86_REG_EFLAGS, Reg(UC_X86_REG_EFLAGS) & ~kDirectionFlag);

  Frame F{What,
          Esp,
          Reg(UC_X86_REG_EBX),
          Reg(UC_X86_REG_ESI),
          Reg(UC_X86_REG_EDI),
          Reg(UC_X86_REG_EBP),
          Instructions,
          MinStack};
  MinStack = Esp;
  Frames.push_back(F);
  struct PopFrame {
    std::vector<Frame>& Frames;
    ~PopFrame() { Frames.pop_back(); }
  } Pop{Frames};

  if (!Top) {
    RunUntilReturn(F);
  } else {
    // Observers see a fault once, at the outermost call, with the guest
    // registers as the fault left them.
    try {
      RunUntilReturn(F);
    } catch (const GuestFault& Fault) {
      for (RunObserver* O : Watchers) O->OnFault(Fault.what());
      throw;
    }
  }

  CallResult Result;
  Result.Eax = Reg(UC_X86_REG_EAX);
  Result.Edx = Reg(UC_X86_REG_EDX);
  Result.Figures.Instructions = Instructions - F.StartInstructions;
  Result.Figures.StackBytes = F.EntryEsp - MinStack;
  MinStack = std::min(MinStack, F.SavedMinStack);
  if (!Top) RestoreRegisters(Outer);
  return Result;
}

}  // namespace pei
