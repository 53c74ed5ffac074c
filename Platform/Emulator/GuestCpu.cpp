// The emulated processor: the engine and the hooks of its mode, the run
// observers, the guest's registers and the instruction a message names. The
// other parts: GuestCpuMemory.cpp (guest memory), GuestCpuSnapshot.cpp
// (snapshot and restore), GuestCpuBlocks.cpp (blocks and their decode),
// GuestCpuGuards.cpp (the guards) and GuestCpuCall.cpp (calls from the host).
#include "GuestCpu.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "ByteOrder.h"
#include "GuestCpuEngine.h"
#include "MemoryMap.h"

namespace pei {
namespace {

// The longest IA32 instruction.
constexpr size_t kMaxInstructionLength = 15;

// Watched instructions at most this many bytes apart share one hook: a few
// compares in a row (a GUID's parts), not ones whose hook would make the
// engine call out for the many instructions between.
constexpr uint32_t kWatchGap = 16;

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

}  // namespace

void CodeHook(uc_engine*, uint64_t Address, uint32_t Size, void* User) {
  Bridge(User, [&](GuestCpu& Cpu) { Cpu.OnCode(static_cast<uint32_t>(Address), Size); });
}

namespace {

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

}  // namespace

// Every Unicorn call goes through here: an engine error is a fault of the
// host side, never silently dropped (inside a callback, the bridge makes it a
// guard stop).
void CheckEngine(uc_err Error, const char* What) {
  if (Error != UC_ERR_OK) throw std::runtime_error(std::string("Unicorn: ") + What + ": " + uc_strerror(Error));
}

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

}  // namespace pei
