// The guest as a debugger sees and changes it: the registers in the flat
// 32-bit model of this platform, changes made while the guest waits in an
// engine callback, and an end of the run on the debugger's request.
#include <unicorn/unicorn.h>

#include "GuestCpu.h"

namespace pei {
namespace {

// Unicorn's ids of the registers a debugger sees, in GuestRegister order.
constexpr int kDebuggerRegisters[kGuestRegisterCount] = {
    UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX, UC_X86_REG_ESP,    UC_X86_REG_EBP,
    UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EIP, UC_X86_REG_EFLAGS, UC_X86_REG_CS, UC_X86_REG_SS,
    UC_X86_REG_DS,  UC_X86_REG_ES,  UC_X86_REG_FS,  UC_X86_REG_GS};

// The EFLAGS bits a debugger may change: the arithmetic flags and the
// direction flag, the ones the module's own code changes (CF PF AF ZF SF DF
// OF). The system flags stay as the platform set them: TF would raise a
// debug exception that nothing handles in PEI, VM would leave protected mode,
// IF, IOPL, NT, RF, AC, VIF, VIP, ID and the reserved bits mean nothing to a
// PEIM.
constexpr uint32_t kDebuggerFlags = 0x00000CD5;

// The flat model: every segment register holds the selector the platform
// loaded, with base 0 and a 4 GiB limit. Loading any selector, even the same
// one, would take a descriptor the platform never set up.
bool IsSegmentRegister(GuestRegister R) { return R >= GuestRegister::Cs && R <= GuestRegister::Gs; }

}  // namespace

uint32_t GuestCpu::ReadRegister(GuestRegister R) const {
  if (R == GuestRegister::Eip && Redirect) return *Redirect;
  return Reg(kDebuggerRegisters[static_cast<int>(R)]);
}

// Segment registers are read-only; of EFLAGS, only the bits above change.
bool GuestCpu::RegisterWritable(GuestRegister R, uint32_t Value) const {
  const uint32_t Now = ReadRegister(R);
  if (IsSegmentRegister(R)) return Value == Now;
  if (R == GuestRegister::Eflags) return ((Value ^ Now) & ~kDebuggerFlags) == 0;
  return true;
}

// Inside a callback, EIP is kept here until the callback returns (the engine
// would take a new EIP there as a reason to run on and drop a stop asked for
// in the same callback); every other change makes the engine restart at EIP.
bool GuestCpu::WriteRegister(GuestRegister R, uint32_t Value) {
  if (!RegisterWritable(R, Value)) return false;
  if (Value == ReadRegister(R)) return true;  // nothing changes, nothing is loaded
  if (R == GuestRegister::Eip && Emulating) {
    Redirect = Value;
    return true;
  }
  if (uc_reg_write(Uc.get(), kDebuggerRegisters[static_cast<int>(R)], &Value) != UC_ERR_OK) return false;
  if (Emulating) Resync = true;
  return true;
}

// The engine stops after the callback and runs on from where the debugger
// left EIP. Restarted at the instruction it stopped at, the engine does not
// count it again nor show it to the observers again.
bool GuestCpu::RestartAfterDebugger(uint32_t Address) {
  if (!Redirect && !Resync) return false;
  const uint32_t At = Redirect.value_or(Address);
  Redirect.reset();
  Resync = false;
  if (PendingFault) return false;  // the run ends here
  Rerun = true;
  RerunAt = At;
  if (At == Address) PendingReplay = Address;
  StopEngine();
  return true;
}

// Ends the run as a guard would: the engine stops, and the call in progress
// throws GuestFault with Problem.
void GuestCpu::StopRun(const std::string& Problem) {
  PendingFault = Problem + " at " + At(LastPc);
  StopEngine();
}

void GuestCpu::OnHostFailure(const std::exception* Failure) noexcept {
  if (!PendingFault) {
    try {
      if (const auto* Guard = dynamic_cast<const GuestFault*>(Failure))
        PendingFault = Guard->what();
      else
        PendingFault = std::string("host failure inside the emulator (") +
                       (Failure ? Failure->what() : "an unknown exception") + ") at " + At(LastPc);
    } catch (...) {
      HostFailed = true;  // no room for the message
    }
  }
  StopEngine();
}

}  // namespace pei
