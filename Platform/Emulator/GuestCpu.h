// The emulated IA32 processor: a Unicorn engine in flat 32-bit mode with the
// platform's guards, and cdecl calls from the host into the guest that nest
// (a service can call back into the guest while the guest waits for it).
//
// Control returns to the host when the guest reaches a thunk address: the
// return thunk ends a host-made call, any other thunk is a service call that
// the ThunkHandler performs before the platform emulates the `ret`.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform.h"

struct uc_struct;

namespace pei {

// A service call as the guest made it: ESP points at the return address, the
// cdecl arguments follow.
struct ServiceCall {
  uint32_t Thunk = 0;
  uint32_t Esp = 0;
  uint32_t ReturnAddress = 0;
};

class GuestCpu {
 public:
  enum Access : uint32_t { Read = 1, WriteAccess = 2, Execute = 4 };  // matches UC_PROT_*

  GuestCpu();
  ~GuestCpu();
  GuestCpu(const GuestCpu&) = delete;
  GuestCpu& operator=(const GuestCpu&) = delete;

  void Map(uint32_t Address, uint32_t Size, uint32_t Perms);
  void SetIdtr(uint32_t Base, uint16_t Limit);

  // Where code may run and what the guards know about.
  void AddImageRange(uint32_t Begin, uint32_t Size);
  void AddFlashRange(uint32_t Begin, uint32_t Size);
  void SetThunks(uint32_t Begin, uint32_t Size, uint32_t ReturnThunk);
  void SetStack(uint32_t Bottom, uint32_t Top);  // mapped [Bottom, Top); the page below is the guard
  // The instruction budget of the whole run: every call, nested or not, counts
  // against it from the first instruction on.
  void SetBudget(uint64_t Instructions) { Budget = Instructions; }
  using ThunkHandler = std::function<uint32_t(const ServiceCall&)>;  // returns EAX
  void SetThunkHandler(ThunkHandler H) { Handler = std::move(H); }

  // Host access; the Try forms report unmapped bytes, the others throw GuestFault.
  bool TryRead(uint32_t Address, void* Out, size_t Length) const;
  bool TryWrite(uint32_t Address, const void* Data, size_t Length);
  void ReadOrFault(uint32_t Address, void* Out, size_t Length, const std::string& What) const;
  void WriteOrFault(uint32_t Address, const void* Data, size_t Length, const std::string& What);
  uint32_t Read32(uint32_t Address, const std::string& What) const;
  void Write32(uint32_t Address, uint32_t Value, const std::string& What);

  // A cdecl call of Address with 32-bit Args; What names it in fault messages.
  CallResult Call(uint32_t Address, std::span<const uint32_t> Args, const std::string& What);
  bool InCall() const { return !Frames.empty(); }
  size_t Depth() const { return Frames.size(); }  // host-to-guest calls in progress

  // Stops the run for a bound that a service call reached: names the calling
  // instruction and the call in progress (throws GuestFault).
  [[noreturn]] void StopAtCallSite(const std::string& Problem) const;
  std::string CallSite() const { return At(LastPc); }  // "0x...: insn" of the last guest instruction

  std::string Disassemble(uint32_t Address) const;
  std::vector<GuestInstruction> DisassembleBlock(uint32_t Address, uint32_t Size) const;

  // Observers of executed code (see RunObserver): the block hook, and the
  // instruction hook when one of them wants instructions, exist only while
  // they are attached.
  void AddObserver(RunObserver* Observer);
  void RemoveObserver(RunObserver* Observer);
  const std::vector<RunObserver*>& Observers() const { return Watchers; }

  // For a debugger stopped in an observer's callback (see Platform).
  uint32_t ReadRegister(GuestRegister R) const;
  void WriteRegister(GuestRegister R, uint32_t Value);
  void StopRun(const std::string& Problem);

  std::vector<GuestWrite> Writes;

  // Called by the engine's hooks while guest code runs.
  void OnCode(uint32_t Address);
  void OnWrite(uint32_t Address, int Size);
  bool OnInvalid(int Type, uint32_t Address, int Size);
  void OnInterrupt(uint32_t Number);
  void OnBlock(uint32_t Address, uint32_t Size);
  void OnObservedInstruction(uint32_t Address, uint32_t Size);
  void OnObservedAccess(uint32_t Address, uint32_t Size, bool Write);

 private:
  struct Frame {
    std::string What;
    uint32_t EntryEsp = 0;
    uint32_t Ebx = 0, Esi = 0, Edi = 0, Ebp = 0;
    uint64_t StartInstructions = 0;
    uint32_t SavedMinStack = 0;
  };
  struct Registers {
    uint32_t Values[10];
  };

  uint32_t Reg(int Id) const;
  void SetReg(int Id, uint32_t Value);
  Registers SaveRegisters() const;
  void RestoreRegisters(const Registers& R);
  void RunUntilReturn(const Frame& F);
  void CheckReturn(const Frame& F);
  [[noreturn]] void StoppedOutsideAThunk(uint32_t Eip) const;
  [[noreturn]] void Fault(const std::string& Problem, uint32_t Pc) const;
  std::string At(uint32_t Pc) const;  // "0x...: insn"
  bool InImage(uint32_t Address) const;
  bool InRange(const std::vector<std::pair<uint32_t, uint64_t>>& Ranges, uint32_t Address) const;

  // RAII owners: the engine, the disassembler and the hooks (removed before
  // the engine closes, as members are destroyed in reverse order).
  struct EngineCloser {
    void operator()(uc_struct* Engine) const;
  };
  struct DisassemblerCloser {
    void operator()(size_t* Handle) const;
  };
  struct ScopedHook {
    ScopedHook() = default;
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;
    ~ScopedHook();
    uc_struct* Engine = nullptr;
    size_t Handle = 0;
  };
  void AddHook(int Type, void* Callback);
  std::unique_ptr<ScopedHook> MakeHook(int Type, void* Callback);
  void UpdateObserverHooks();
  void StopEngine();

  std::unique_ptr<uc_struct, EngineCloser> Uc;
  std::unique_ptr<size_t, DisassemblerCloser> Capstone;
  std::list<ScopedHook> Hooks;
  std::vector<RunObserver*> Watchers;
  std::unique_ptr<ScopedHook> BlockHook, InstructionHook, AccessHook;  // present while observers need them
  ThunkHandler Handler;
  std::vector<std::pair<uint32_t, uint64_t>> Images, Flash;  // [begin, end)
  uint32_t ThunkBegin = 0, ThunkEnd = 0, ReturnThunk = 0;
  uint32_t StackBottom = 0, StackTop = 0;
  uint64_t Budget = 0;

  // State of the run in progress.
  std::vector<Frame> Frames;
  uint64_t Instructions = 0;  // executed since the engine was made
  uint32_t MinStack = 0;
  uint32_t LastPc = 0;
  std::optional<uint32_t> StoppedAt;
  std::optional<std::string> PendingFault;
};

}  // namespace pei
