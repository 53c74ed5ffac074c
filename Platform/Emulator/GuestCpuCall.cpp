// Calls from the host into the guest: cdecl frames that nest, the service
// calls at the thunks on the way, and the checks of the callee-saved state at
// each return.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <string>
#include <utility>

#include "ByteOrder.h"
#include "GuestCpu.h"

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

}  // namespace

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
