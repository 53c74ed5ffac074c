// The emulated IA32 processor: a Unicorn engine in flat 32-bit mode with the
// platform's guards, and cdecl calls from the host into the guest that nest
// (a service can call back into the guest while the guest waits for it).
//
// Control returns to the host when the guest reaches a thunk address: the
// return thunk ends a host-made call, any other thunk is a service call that
// the ThunkHandler performs before the platform emulates the `ret`.
//
// Two ways to watch the guest give the same figures and guard stops. The
// block engine (the default) counts instructions per translated block from a
// cached decode of the block, checks the budget and the stack bounds per
// block from the block's static stack-pointer deltas, and hooks single
// instructions only on the thunk page and in the few blocks whose stack use
// cannot be known before they run (or that would cross a bound this time).
// The instruction engine hooks every instruction: the reference the block
// engine is held to, and what an observer that wants every instruction gets.
//
// Guest RAM lives in host buffers mapped into the engine, so a snapshot and
// its restore are plain copies; flash is never written by the guest, so the
// translated code survives a reset.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform.h"

struct uc_struct;
struct uc_context;

namespace pei {

// Blocks: instructions counted per block; Instructions: every instruction
// hooked (the reference).
enum class EngineMode { Blocks, Instructions };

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

  // Maps host-backed guest memory; Size a multiple of the page size.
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
  // How guest code is watched; Writes is kept only with RecordWrites.
  void SetMode(EngineMode M);
  void SetRecordWrites(bool On) { RecordWrites = On; }
  bool RecordsWrites() const { return RecordWrites; }

  // Takes the state every Restore returns to: RAM, registers and IDTR.
  // Restore copies back only what was written since (the stack from its
  // low-water mark, the pages written elsewhere) and clears the run state.
  void Snapshot();
  void Restore();

  // Fills the stack with Value: only what was written since the last fill
  // with the same value (the guest's writes and the host's), else all of it.
  void FillStack(uint8_t Value);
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

  // Observers of executed code (see RunObserver). Blocks reach them from the
  // block engine's own hook; an observer that wants instructions switches
  // the engine to hooking every instruction while it is attached.
  void AddObserver(RunObserver* Observer);
  void RemoveObserver(RunObserver* Observer);
  const std::vector<RunObserver*>& Observers() const { return Watchers; }

  // For a debugger stopped in an observer's callback (see Platform). A write
  // made while the guest waits in a callback takes effect when the callback
  // returns: the engine stops and runs on from EIP (or from where the write
  // moved it), translating afresh, so the change holds from the instruction
  // at EIP on. The instruction it stopped at is not counted twice.
  uint32_t ReadRegister(GuestRegister R) const;
  bool RegisterWritable(GuestRegister R, uint32_t Value) const;
  bool WriteRegister(GuestRegister R, uint32_t Value);  // false: refused, nothing written
  void StopRun(const std::string& Problem);

  std::vector<GuestWrite> Writes;

  // Called by the engine's hooks while guest code runs.
  void OnBlock(uint32_t Address, uint32_t Size);
  void OnCode(uint32_t Address, uint32_t Size);
  void OnWatched(uint32_t Address, uint32_t Size);
  void OnWrite(uint32_t Address, int Size);
  bool OnInvalid(int Type, uint32_t Address, int Size);
  void OnInterrupt(uint32_t Number);
  void OnObservedAccess(uint32_t Address, uint32_t Size, bool Write);
  // An exception that reached the bridge of one of those hooks: the run
  // stops as a guard would, naming it (nothing unwinds through the engine).
  void OnHostFailure(const std::exception* Failure) noexcept;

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
  // Guest memory backed by a host buffer. After Snapshot, each page is
  // copied to Saved before its first write, so Restore copies back only the
  // pages written.
  struct PageFree {
    void operator()(uint8_t* Host) const;
  };
  struct Region {
    uint32_t Begin = 0, Size = 0, Perms = 0;
    std::unique_ptr<uint8_t, PageFree> Host;  // page-aligned
    std::vector<uint8_t> Saved;
    std::vector<bool> Dirty;  // per page
    std::vector<uint32_t> DirtyPages;
    bool Contains(uint32_t A) const { return A >= Begin && A - Begin < Size; }
  };
  // What the block engine knows of a block from its decode.
  struct Block {
    uint32_t Size = 0;
    uint32_t Count = 0;       // instructions
    uint32_t Last = 0;        // address of the last instruction
    int32_t MinDelta = 0;     // lowest ESP at an instruction start, relative to the block's entry ESP
    int32_t MaxDelta = 0;     // highest
    bool Hooked = false;      // every instruction hooked (OnCode counts it)
    bool Static = false;      // hooked for good: its stack use is not known before it runs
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
  bool InThunks(uint32_t Address) const { return Address >= ThunkBegin && Address < ThunkEnd; }
  static uint64_t DataRead(uc_struct*, uint64_t Offset, unsigned Size, void* User);
  static void DataWrite(uc_struct*, uint64_t Offset, unsigned Size, uint64_t Value, void* User);
  Region* FindRegion(uint32_t Address);
  const Region* FindRegion(uint32_t Address) const;
  Block Decode(uint32_t Address, uint32_t Size) const;
  bool HookBlock(uint32_t Address, Block& B);
  bool HookRange(uint32_t Begin, uint32_t End, bool Static);
  void UnhookDynamicBlocks();
  void Arm();
  void Disarm();
  bool NeedsRearming() const;
  // After a debugger's change made in a callback: stops the engine to run on
  // from EIP or the new EIP; true when it will.
  bool RestartAfterDebugger(uint32_t Address);
  void CodeChanged(uint32_t Address, size_t Length);
  void SavePages(Region& R, uint32_t Offset, size_t Length);
  bool InRange(const std::vector<std::pair<uint32_t, uint64_t>>& Ranges, uint32_t Address) const;

  // RAII owners: the engine, the disassembler and the hooks (removed before
  // the engine closes, as members are destroyed in reverse order).
  struct EngineCloser {
    void operator()(uc_struct* Engine) const;
  };
  struct DisassemblerCloser {
    void operator()(size_t* Handle) const;
  };
  struct ContextCloser {
    void operator()(uc_context* Context) const;
  };
  struct ScopedHook {
    ScopedHook() = default;
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;
    ~ScopedHook();
    uc_struct* Engine = nullptr;
    size_t Handle = 0;
  };
  void AddHook(int Type, void* Callback, uint64_t Begin = 1, uint64_t End = 0);
  void StopEngine();

  std::unique_ptr<uc_struct, EngineCloser> Uc;
  std::unique_ptr<size_t, DisassemblerCloser> Capstone;
  std::list<ScopedHook> Hooks;            // the mode's hooks, added at the first call
  // Per-instruction hooks over the hooked blocks: disjoint ranges, so that no
  // instruction is hooked twice where blocks overlap.
  struct HookedRange {
    uint32_t End = 0;
    bool Static = false;
    std::list<ScopedHook>::iterator Hook;
  };
  std::list<ScopedHook> BlockHooks;
  std::map<uint32_t, HookedRange> HookedRanges;  // by first address
  std::deque<Region> Regions;  // stable addresses: the engine's I/O callbacks hold them
  std::unique_ptr<uc_context, ContextCloser> SavedContext;
  std::unordered_map<uint32_t, Block> Blocks;
  // The blocks entered last, by their address's low bits: the map's lookup
  // divides by its bucket count, at every block the guest enters. Map nodes
  // stay where they are until erased; whoever erases them clears this.
  static constexpr size_t kBlockCacheSize = 1024;
  std::array<std::pair<uint32_t, Block*>, kBlockCacheSize> BlockCache{};
  Block& FindBlock(uint32_t Address, uint32_t Size);
  void ForgetBlocks() { BlockCache.fill({0, nullptr}); }
  EngineMode Mode = EngineMode::Blocks;
  bool RecordWrites = false;
  bool Armed = false;
  bool Rearm = false;     // the observers' needs changed: armed afresh at the next call
  bool Exact = false;     // every instruction hooked
  bool Accesses = false;  // every data access reaches the observers
  std::vector<uint32_t> Watched;  // the observers' watched instructions, as armed
  std::vector<bool> WatchedMap;   // per address from the first of them: watched
  std::vector<RunObserver*> Watchers;
  ThunkHandler Handler;
  std::vector<std::pair<uint32_t, uint64_t>> Images, Flash;  // [begin, end)
  uint32_t ThunkBegin = 0, ThunkEnd = 0, ReturnThunk = 0;
  uint32_t StackBottom = 0, StackTop = 0;
  uint64_t Budget = 0;

  // State of the run in progress.
  std::vector<Frame> Frames;
  uint64_t Instructions = 0;  // executed since the engine was made or restored
  uint32_t MinStack = 0;
  uint32_t LastPc = 0;
  std::optional<uint32_t> StoppedAt;
  std::optional<std::string> PendingFault;
  bool Rerun = false;           // stopped before a block to hook it; run on from RerunAt
  uint32_t RerunAt = 0;
  bool InHookedBlock = true;    // LastPc names the instruction running now
  bool Emulating = false;       // inside uc_emu_start: host code runs in a callback
  // A debugger's change while the guest waits in a callback: the EIP it
  // wrote (not given to the engine there), or another register or code.
  std::optional<uint32_t> Redirect;
  bool Resync = false;
  // The instruction the engine restarts at after such a change, already
  // counted and shown to the observers (Replay: in the run now going).
  std::optional<uint32_t> PendingReplay, Replay;
  bool HostFailed = false;      // a host failure with no room left for its message
  bool Tracking = false;        // pages are saved before their first write
  Region* StackRegion = nullptr;
  uint32_t StackWrittenFrom = 0;  // lowest stack byte written since the last fill
  std::optional<uint8_t> StackFill;  // the value of the last fill
  uint32_t SnapshotWrittenFrom = 0;
  std::optional<uint8_t> SnapshotFill;
};

}  // namespace pei
