// The emulated processor, its guards and the nesting host-to-guest calls.
#include "GuestCpu.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>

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

// Consecutive identical writes (a loop storing to one variable) are kept
// once; beyond this many records the recording stops growing.
constexpr size_t kMaxRecordedWrites = 1u << 20;

const int kSavedRegisters[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                               UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP,
                               UC_X86_REG_EIP, UC_X86_REG_EFLAGS};

void CodeHook(uc_engine*, uint64_t Address, uint32_t, void* User) {
  static_cast<GuestCpu*>(User)->OnCode(static_cast<uint32_t>(Address));
}

void WriteHook(uc_engine*, uc_mem_type, uint64_t Address, int Size, int64_t, void* User) {
  static_cast<GuestCpu*>(User)->OnWrite(static_cast<uint32_t>(Address), Size);
}

bool InvalidHook(uc_engine*, uc_mem_type Type, uint64_t Address, int Size, int64_t, void* User) {
  return static_cast<GuestCpu*>(User)->OnInvalid(Type, static_cast<uint32_t>(Address), Size);
}

void InterruptHook(uc_engine*, uint32_t Number, void* User) { static_cast<GuestCpu*>(User)->OnInterrupt(Number); }

void BlockCallback(uc_engine*, uint64_t Address, uint32_t Size, void* User) {
  static_cast<GuestCpu*>(User)->OnBlock(static_cast<uint32_t>(Address), Size);
}

void ObservedCodeCallback(uc_engine*, uint64_t Address, uint32_t Size, void* User) {
  static_cast<GuestCpu*>(User)->OnObservedInstruction(static_cast<uint32_t>(Address), Size);
}

void ObservedAccessCallback(uc_engine*, uc_mem_type Type, uint64_t Address, int Size, int64_t, void* User) {
  static_cast<GuestCpu*>(User)->OnObservedAccess(static_cast<uint32_t>(Address), static_cast<uint32_t>(Size),
                                                  Type == UC_MEM_WRITE);
}

// Unicorn's ids of the registers a debugger sees, in GuestRegister order.
constexpr int kDebuggerRegisters[kGuestRegisterCount] = {
    UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX, UC_X86_REG_ESP,    UC_X86_REG_EBP,
    UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EIP, UC_X86_REG_EFLAGS, UC_X86_REG_CS, UC_X86_REG_SS,
    UC_X86_REG_DS,  UC_X86_REG_ES,  UC_X86_REG_FS,  UC_X86_REG_GS};

// "mov dword ptr [eax], 0"
std::string InstructionText(const cs_insn& Insn) {
  return Insn.op_str[0] == '\0' ? std::string(Insn.mnemonic) : std::string(Insn.mnemonic) + " " + Insn.op_str;
}

// Every Unicorn call outside the engine's own callbacks goes through here: an
// engine error is a fault of the host side, never silently dropped.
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

GuestCpu::GuestCpu() {
  uc_struct* Engine = nullptr;
  CheckEngine(uc_open(UC_ARCH_X86, UC_MODE_32, &Engine), "open the engine");
  Uc.reset(Engine);
  auto Handle = std::make_unique<size_t>(0);
  if (cs_open(CS_ARCH_X86, CS_MODE_32, Handle.get()) != CS_ERR_OK)
    throw std::runtime_error("cannot open the Capstone disassembler");
  Capstone.reset(Handle.release());
  // The hooks cover the whole address space; each bridges to a member
  // through the user-data pointer.
  AddHook(UC_HOOK_CODE, reinterpret_cast<void*>(CodeHook));
  AddHook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(WriteHook));
  AddHook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(InvalidHook));
  AddHook(UC_HOOK_INTR, reinterpret_cast<void*>(InterruptHook));
}

GuestCpu::~GuestCpu() = default;

// Called from the engine's callbacks, which must not throw: a failure to stop
// leaves the budget guard to end the run.
void GuestCpu::StopEngine() { (void)uc_emu_stop(Uc.get()); }

void GuestCpu::AddHook(int Type, void* Callback) {
  ScopedHook& Hook = Hooks.emplace_back();
  CheckEngine(uc_hook_add(Uc.get(), &Hook.Handle, Type, Callback, this, 1, 0), "add a hook");
  Hook.Engine = Uc.get();
}

std::unique_ptr<GuestCpu::ScopedHook> GuestCpu::MakeHook(int Type, void* Callback) {
  auto Hook = std::make_unique<ScopedHook>();
  CheckEngine(uc_hook_add(Uc.get(), &Hook->Handle, Type, Callback, this, 1, 0), "add a hook");
  Hook->Engine = Uc.get();
  return Hook;
}

void GuestCpu::AddObserver(RunObserver* Observer) {
  if (std::find(Watchers.begin(), Watchers.end(), Observer) == Watchers.end()) Watchers.push_back(Observer);
  UpdateObserverHooks();
}

void GuestCpu::RemoveObserver(RunObserver* Observer) {
  std::erase(Watchers, Observer);
  UpdateObserverHooks();
}

// Hooks are compiled into the translated code, so code translated before a
// hook came or went is dropped from the engine's cache.
void GuestCpu::UpdateObserverHooks() {
  const bool Blocks = !Watchers.empty();
  const bool Each = std::any_of(Watchers.begin(), Watchers.end(), [](RunObserver* O) { return O->WantsInstructions(); });
  const bool Data = std::any_of(Watchers.begin(), Watchers.end(), [](RunObserver* O) { return O->WantsMemoryAccesses(); });
  if (Blocks == (BlockHook != nullptr) && Each == (InstructionHook != nullptr) && Data == (AccessHook != nullptr))
    return;
  BlockHook = Blocks ? MakeHook(UC_HOOK_BLOCK, reinterpret_cast<void*>(BlockCallback)) : nullptr;
  InstructionHook = Each ? MakeHook(UC_HOOK_CODE, reinterpret_cast<void*>(ObservedCodeCallback)) : nullptr;
  AccessHook = Data ? MakeHook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(ObservedAccessCallback))
                    : nullptr;
  for (const auto& [Begin, End] : Images)
    CheckEngine(uc_ctl_remove_cache(Uc.get(), Begin, End), "drop translated code");
}

void GuestCpu::Map(uint32_t Address, uint32_t Size, uint32_t Perms) {
  CheckEngine(uc_mem_map(Uc.get(), Address, Size, Perms), ("map guest memory at " + Hex32(Address)).c_str());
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

bool GuestCpu::TryRead(uint32_t Address, void* Out, size_t Length) const {
  if (Length == 0) return true;
  if (uint64_t(Address) + Length > memmap::kFlashWindowEnd) return false;
  return uc_mem_read(Uc.get(), Address, Out, Length) == UC_ERR_OK;
}

bool GuestCpu::TryWrite(uint32_t Address, const void* Data, size_t Length) {
  if (Length == 0) return true;
  if (uint64_t(Address) + Length > memmap::kFlashWindowEnd) return false;
  return uc_mem_write(Uc.get(), Address, Data, Length) == UC_ERR_OK;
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

void GuestCpu::OnCode(uint32_t Address) {
  if (Address >= ThunkBegin && Address < ThunkEnd) {
    for (RunObserver* O : Watchers) O->OnThunk(Address, Address == ReturnThunk);
    StoppedAt = Address;
    StopEngine();
    return;
  }
  if (!InImage(Address)) {
    PendingFault = "execution outside the images at " + At(Address) + ", reached from " + At(LastPc);
    StopEngine();
    return;
  }
  LastPc = Address;
  if (Instructions >= Budget) {
    PendingFault = "instruction budget of " + std::to_string(Budget) + " exhausted (the whole run; a hang?) at " +
                   At(Address);
    StopEngine();
    return;
  }
  ++Instructions;
  const uint32_t Esp = Reg(UC_X86_REG_ESP);
  if (Esp < StackBottom + 4 || Esp > StackTop) {
    PendingFault = std::string(Esp < StackBottom + 4 ? "stack overflow: ESP reached the guard page, "
                                                     : "stack pointer above the stack, ") +
                   "ESP " + Hex32(Esp) + ", stack " + Hex32(StackBottom) + ".." + Hex32(StackTop) + ", at " + At(Address);
    StopEngine();
    return;
  }
  MinStack = std::min(MinStack, Esp);
}

// Only code inside the images is observed (an instruction a guard stops ends
// the engine's round of hooks, so observers do not see it).
void GuestCpu::OnBlock(uint32_t Address, uint32_t Size) {
  if (!InImage(Address)) return;
  for (RunObserver* O : Watchers) O->OnBlock(Address, Size);
}

void GuestCpu::OnObservedInstruction(uint32_t Address, uint32_t Size) {
  if (!InImage(Address)) return;
  for (RunObserver* O : Watchers)
    if (O->WantsInstructions()) O->OnInstruction(Address, Size);
}

void GuestCpu::OnObservedAccess(uint32_t Address, uint32_t Size, bool Write) {
  for (RunObserver* O : Watchers)
    if (O->WantsMemoryAccesses()) O->OnMemoryAccess(Address, Size, Write);
}

uint32_t GuestCpu::ReadRegister(GuestRegister R) const { return Reg(kDebuggerRegisters[static_cast<int>(R)]); }

void GuestCpu::WriteRegister(GuestRegister R, uint32_t Value) { SetReg(kDebuggerRegisters[static_cast<int>(R)], Value); }

// Ends the run as a guard would: the engine stops, and the call in progress
// throws GuestFault with Problem.
void GuestCpu::StopRun(const std::string& Problem) {
  PendingFault = Problem + " at " + At(LastPc);
  StopEngine();
}

void GuestCpu::OnWrite(uint32_t Address, int Size) {
  if (Address >= StackBottom && Address < StackTop) MinStack = std::min(MinStack, Address);
  const GuestWrite W{Address, static_cast<uint32_t>(Size), LastPc};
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
  PendingFault = Problem + " by the instruction at " + At(Reg(UC_X86_REG_EIP));
  return false;
}

void GuestCpu::OnInterrupt(uint32_t Number) {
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
    const uc_err E = uc_emu_start(Uc.get(), Reg(UC_X86_REG_EIP), 0, 0, 0);
    if (PendingFault) {
      std::string Problem = *PendingFault;
      PendingFault.reset();
      throw GuestFault(Problem + " (in " + Frames.back().What + ")");
    }
    const uint32_t Eip = Reg(UC_X86_REG_EIP);
    if (E != UC_ERR_OK) Fault(std::string("emulation stopped: ") + uc_strerror(E), Eip);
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
