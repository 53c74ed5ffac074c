// The emulated PEI phase: a PEI Foundation for IA32 on the Unicorn CPU
// emulator. It maps flash (read+execute only) holding one or more PEIMs that
// run in place, a stack with a guard page, a HOB list, the services table
// with its pointer below the IDT, and a read-only variable PPI; it dispatches
// the PEIMs with PI semantics and can call any image function by name.
//
// Guest misbehaviour (a guard firing) throws GuestFault naming the guest
// address and the instruction; bad input (image, map, flash layout) throws
// InputError. The memory map is in MemoryMap.h.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Error.h"
#include "Guid.h"
#include "Image/PeImage.h"
#include "StatusCodeRecord.h"
#include "VariableStore.h"

namespace pei {


// Status values the platform itself answers with.
namespace status {
inline constexpr uint32_t Success = 0;
inline constexpr uint32_t InvalidParameter = 0x80000002;
inline constexpr uint32_t Unsupported = 0x80000003;
inline constexpr uint32_t BufferTooSmall = 0x80000005;
inline constexpr uint32_t DeviceError = 0x80000007;
inline constexpr uint32_t OutOfResources = 0x80000009;
inline constexpr uint32_t NotFound = 0x8000000E;
inline constexpr uint32_t NotAvailableYet = 0xA0000002;
}  // namespace status

// Makes a service answer Status without doing its work. OutPointer, when
// given, is stored through the service's out-pointer argument (LocatePpi:
// *Ppi, GetHobList: *HobList, CreateHob: *Hob). The first AfterCalls calls are
// served normally; then Times calls are overridden; then normal again.
// Other services have no out-pointer, and an OutPointer for them is unused.
struct ServiceOverride {
  uint32_t Status = status::DeviceError;
  std::optional<uint32_t> OutPointer;
  uint32_t AfterCalls = 0;
  uint32_t Times = UINT32_MAX;
};

// The service has an out-pointer a ServiceOverride's OutPointer is stored through.
bool HasOutPointer(std::string_view Service);

// What fresh memory holds unless a scenario says otherwise: the stack before
// every top-level call and the body of every HOB CreateHob hands out. Real
// temporary RAM is not zeroed, so a byte the module should clear or copy and
// does not reads 0xA5, and a word read from it (0xA5A5A5A5) is unmapped.
inline constexpr uint8_t kDefaultMemoryFill = 0xA5;

// When the emulated variable PEIM installs the read-only variable PPI:
// before the first PEIM is dispatched, after the last one, or never.
enum class VariablePpiTiming { Before, After, Never };

// The deepest call nesting a scenario may allow: each level costs the host
// about 2 KiB of its own stack, and 1024 levels stay well inside the usual
// 8 MiB.
inline constexpr uint32_t kMaxCallDepthLimit = 1024;

struct Scenario {
  std::optional<VariableStore> Variables = VariableStore::Default();  // nullopt: empty store
  VariablePpiTiming VariablePpi = VariablePpiTiming::Before;
  // Keys: "InstallPpi", "LocatePpi", "NotifyPpi", "GetHobList", "CreateHob",
  // "ReportStatusCode", "GetVariable", "NextVariableName". Other keys are an
  // InputError.
  std::map<std::string, ServiceOverride> Overrides;
  bool ZeroServicesPointer = false;  // the word below the IDT holds 0 instead of PeiServices
  bool Listener = true;              // false: ReportStatusCode answers EFI_NOT_AVAILABLE_YET
  std::vector<std::vector<uint8_t>> ExtraHobs;  // whole HOBs, placed after the PHIT, verbatim
  uint32_t StackSize = 64 * 1024;               // multiple of 4 KiB, at most kMaxStackSize
  // Bounds on the whole run (all calls together, nested or not); reaching one
  // is a guard stop naming it, except for the status codes and the call log:
  // those past their bound are only counted.
  uint64_t InstructionBudget = 20'000'000;      // guest instructions
  uint32_t MaxNotifications = 10'000;           // registered; and, counted apart, run or queued to run
  uint32_t MaxCallDepth = 64;                   // host-to-guest calls nested in one another
  uint32_t MaxStatusCodes = 10'000;             // status codes kept in full
  uint32_t MaxLoggedServiceCalls = 100'000;     // service calls kept in the call log
  uint64_t MaxHostMemory = uint64_t(128) << 20;  // bytes the platform takes for the run's records and logs
  uint32_t HobRegionSize = 64 * 1024;           // multiple of 8, at most kMaxHobRegionSize
  // Written over the whole stack before each top-level call and over each new
  // HOB behind its 8-byte header; 0 for zero-filled memory.
  uint8_t MemoryFill = kDefaultMemoryFill;
  // How the engine watches the guest: per block (fast), or every instruction
  // hooked (the reference the per-block figures are held to).
  bool EveryInstructionHooked = false;
  // Keep every guest write for GuestWrites() (the write oracle).
  bool RecordWrites = false;
};

// One service call as the guest made it, in the order the calls began (a
// call made while another is served comes after it).
struct ServiceCallRecord {
  std::string Service;
  // Every argument word as passed, PeiServices (or the PPI's This) first; a
  // service the platform does not offer records PeiServices alone.
  std::vector<uint32_t> Arguments;
  // The size the caller passed in through its size pointer: *DataSize of
  // GetVariable, *VariableNameSize of NextVariableName; nullopt for the other
  // services or when the pointer is null or unreadable.
  std::optional<uint32_t> SizeIn;
  uint32_t ReturnAddress = 0;
  uint32_t Status = 0;          // the answer, the override's when one applied
  bool Overridden = false;      // a ServiceOverride answered it
};

// Measured per call: instructions executed inside the images (nested calls
// included) and the deepest stack use below the call's entry ESP, in bytes.
struct CallFigures {
  uint64_t Instructions = 0;
  uint32_t StackBytes = 0;
};

struct CallResult {
  uint32_t Eax = 0, Edx = 0;
  CallFigures Figures;
  uint64_t Value64() const { return (static_cast<uint64_t>(Edx) << 32) | Eax; }
};

// Status codes reported past the status-code bound: counted, not kept.
struct StatusCodesNotKept {
  uint64_t Count = 0;
  std::string FirstCallSite;  // "0x...: insn" of the call that reported the first of them
};

// One run of a notification function.
struct NotificationRun {
  uint32_t Descriptor = 0;  // guest address of the EFI_PEI_NOTIFY_DESCRIPTOR
  uint32_t Function = 0;    // its Notify member
  Guid Ppi;                 // the PPI it was registered for
  bool Callback = false;    // true: fired by InstallPpi/NotifyPpi; false: by the dispatcher
  uint32_t Status = 0;
  CallFigures Figures;
};

struct PeimRun {
  std::string Name;
  uint32_t EntryStatus = 0;
  CallFigures Entry;
  // Sizes of StatusCodes() and NotificationLog() when the entry point
  // returned: where the entry falls among the reports and notifications.
  size_t StatusCodesBefore = 0;
  size_t NotificationsBefore = 0;
};

struct DispatchResult {
  uint32_t EntryStatus = 0;  // of the first PEIM dispatched (the module in the one-image case)
  CallFigures Entry;
  std::vector<NotificationRun> Notifications;  // every run during Dispatch, in order
  std::vector<PeimRun> Peims;                  // in dispatch order
  std::vector<std::string> NotDispatched;      // PEIMs whose depex never held
};

// The dispatch order, one line per PEIM: "1. ErrorLevelPei: entry status
// 0x00000000", then "-. Name: not dispatched" for each PEIM left over.
std::string DescribeDispatchOrder(const DispatchResult& Result);

// A HOB of the list as it stands in guest memory.
struct Hob {
  uint32_t Address = 0;
  uint16_t Type = 0;
  uint16_t Length = 0;
  std::vector<uint8_t> Bytes;  // the whole HOB; empty when its length is malformed
  std::optional<Guid> Name() const;        // GUID-extension HOBs (type 4)
  std::span<const uint8_t> Payload() const;  // GUID HOB: from offset 0x18; others: after the header
};

namespace hobtype {
inline constexpr uint16_t Handoff = 0x0001;
inline constexpr uint16_t GuidExtension = 0x0004;
inline constexpr uint16_t EndOfHobList = 0xFFFF;
}  // namespace hobtype

// A whole HOB: header (Type, length = 8 + Body rounded up to 8) and Body.
std::vector<uint8_t> MakeHob(uint16_t Type, std::span<const uint8_t> Body);
// A whole GUID-extension HOB named Name carrying Payload (zero padded to 8).
std::vector<uint8_t> MakeGuidHob(const Guid& Name, std::span<const uint8_t> Payload);
// A HOB with the given header fields and bytes as they are (for broken lists).
std::vector<uint8_t> MakeRawHob(uint16_t Type, uint16_t Length, std::span<const uint8_t> Body);

// A guest write made while guest code ran: for oracles on what the module
// touched.
struct GuestWrite {
  uint32_t Address = 0;
  uint32_t Size = 0;
  uint32_t Pc = 0;  // the writing instruction
};

// A prepared flash: PEIMs lie in Bytes at their run-in-place addresses.
struct FlashPeim {
  std::string Name;                            // for messages
  uint32_t ImageAddress = 0;                   // guest address of 'MZ' (PE32) or 'VZ' (TE)
  uint32_t FileHandle = 0;                     // passed as FileHandle (the FFS file header)
  std::optional<std::vector<uint8_t>> Depex;   // PEI depex; nullopt: dispatchable at once
  std::string MapPath;                         // optional map file for Call() by name
};
struct FlashLayout {
  uint32_t Base = 0;
  std::vector<uint8_t> Bytes;
  std::vector<FlashPeim> Peims;
};

// Receives each status code during the ReportStatusCode call; the reader sees
// guest memory as it stands at that moment.
using StatusCodeListener = std::function<void(const StatusCodeRecord&, const GuestMemoryReader&)>;

// Watches a run from the host, for traces and coverage: each block of guest
// code as it starts inside the images (its address and size in bytes), each
// instruction when the observer asks for them, and every service call and its
// answer. The engine has hooks for observers only while one is attached, so a
// plain run pays nothing for them.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void OnBlock(uint32_t Address, uint32_t Size) {}
  virtual bool WantsInstructions() const { return false; }
  virtual void OnInstruction(uint32_t Address, uint32_t Size) {}
  // Instructions (ascending addresses) that reach OnInstruction, before they
  // run, without every instruction being hooked: the engine hooks just these.
  // Read when the observer is added; an observer that watches others is
  // removed and added again.
  virtual std::span<const uint32_t> WatchedInstructions() const { return {}; }
  // A service call as it is made (its Status not yet set) and as it returns;
  // calls made while it is served come between the two. A call the platform
  // ends with a GuestFault has no return.
  virtual void OnServiceCall(const ServiceCallRecord& Call) {}
  virtual void OnServiceReturn(const ServiceCallRecord& Call) {}
  // A PEIM's entry point and a notification function as the platform calls
  // them and once they have returned (a guard ends a call without a return);
  // what they call, callbacks included, comes between the two. A notification
  // as it begins has no Status or Figures yet.
  virtual void OnEntryPoint(const std::string& Peim) {}
  virtual void OnEntryReturn(const PeimRun& Run) {}
  virtual void OnNotification(const NotificationRun& Run) {}
  virtual void OnNotificationReturn(const NotificationRun& Run) {}
  // For a debugger: every guest read and write of data (before the write
  // lands) when the observer asks for them; the guest reaching a service
  // thunk or (ReturnPoint) the return point of a host-made call, EIP being
  // the thunk; and a guard firing, with the guest state at the fault, before
  // the run ends.
  virtual bool WantsMemoryAccesses() const { return false; }
  virtual void OnMemoryAccess(uint32_t Address, uint32_t Size, bool Write) {}
  virtual void OnThunk(uint32_t Address, bool ReturnPoint) {}
  virtual void OnFault(const std::string& Problem) {}
};

// The guest registers a debugger reads and writes, in gdb's i386 order.
enum class GuestRegister { Eax, Ecx, Edx, Ebx, Esp, Ebp, Esi, Edi, Eip, Eflags, Cs, Ss, Ds, Es, Fs, Gs };
inline constexpr int kGuestRegisterCount = 16;

// Counts the blocks a run executes, by address and size. A block counts once
// the guest has left it, for the next block or a service; the block a guard
// stopped is left out, as it may not have run to its end.
class BlockCounter : public RunObserver {
 public:
  void OnBlock(uint32_t Address, uint32_t Size) override {
    Commit();
    Pending = {Address, Size};
  }
  void OnThunk(uint32_t, bool) override { Commit(); }
  void OnFault(const std::string&) override { Pending.reset(); }
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> Counts;

 private:
  void Commit() {
    if (Pending) ++Counts[*Pending];
    Pending.reset();
  }
  std::optional<std::pair<uint32_t, uint32_t>> Pending;
};

// An image as it was loaded: the PEIM's name, the address of its RVA 0, its
// SizeOfImage, its entry point and the symbols of its map file (empty without
// one).
struct LoadedImageInfo {
  std::string Name;
  uint32_t Base = 0;
  uint32_t Size = 0;
  uint32_t Entry = 0;
  std::vector<MapSymbol> Symbols;
};

// A PPI as installed: its GUID, its descriptor and the PPI's address.
struct InstalledPpiInfo {
  Guid Name;
  uint32_t Descriptor = 0;
  uint32_t Ppi = 0;
};

// A notification as registered: the PPI it waits for, its descriptor, its
// function, and whether it is a callback (else a dispatch notification).
struct NotificationInfo {
  Guid Ppi;
  uint32_t Descriptor = 0;
  uint32_t Function = 0;
  bool Callback = false;
};

// One instruction: where it lies, its length and its disassembly.
struct GuestInstruction {
  uint32_t Address = 0;
  uint32_t Length = 0;
  std::string Text;
};

class Platform {
 public:
  // One PE32 image from a file, laid out at kDefaultFlashBase; its map file
  // (same path, extension .map) is read when present.
  explicit Platform(const std::string& ImagePath, Scenario S = {});
  // One PE32 or TE image from bytes (Name for messages, MapPath optional).
  Platform(std::span<const uint8_t> Image, const std::string& Name, const std::string& MapPath,
           Scenario S = {});
  // A prepared flash; each image must run in place at its address.
  explicit Platform(FlashLayout Flash, Scenario S = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Back to the state right after construction, for the next run on the
  // same engine: guest RAM and registers, PPIs, notifications, HOBs, status
  // codes, call counts and logs. Translated code and listeners stay.
  void Reset();
  // Reset, then run the next scenario: it may differ in everything but the
  // stack and HOB region sizes (an InputError otherwise).
  void Reset(Scenario Next);

  // The PEI dispatch: the variable PEIM (if "before"), the PEIMs in order in
  // passes while depexes hold, dispatch-level notifications after each entry
  // point, the variable PEIM (if "after") and its notifications.
  DispatchResult Dispatch();

  // Calls an image function by its map name (decorated, or the plain name when
  // exactly one symbol has it as base name; "Peim!Name" picks an image) or by
  // address, cdecl with 32-bit arguments. 64-bit results are in EDX:EAX.
  CallResult Call(std::string_view Function, const std::vector<uint32_t>& Args);
  CallResult CallAddress(uint32_t Address, const std::vector<uint32_t>& Args);
  uint32_t SymbolAddress(std::string_view Name) const;
  bool HasSymbol(std::string_view Name) const;

  // Scratch guest memory (read-write, never freed; throws when exhausted).
  uint32_t Alloc(uint32_t Size, uint32_t Align = 8);
  uint32_t AllocBytes(std::span<const uint8_t> Bytes);
  uint32_t AllocString(std::string_view Text);      // NUL added
  uint32_t AllocString16(std::u16string_view Text);  // UCS-2, NUL added
  uint32_t AllocGuid(const Guid& G);

  // Host access to guest memory (any mapped page, flash included). Throws
  // GuestFault for unmapped addresses.
  void Write(uint32_t Address, std::span<const uint8_t> Bytes);
  void Write32(uint32_t Address, uint32_t Value);
  std::vector<uint8_t> Read(uint32_t Address, uint32_t Size) const;
  // False, Out untouched, when not all of it is guest memory (no exception,
  // no allocation: for observers that read at every instruction they watch).
  bool TryRead(uint32_t Address, std::span<uint8_t> Out) const;
  uint32_t Read32(uint32_t Address) const;
  std::string ReadString(uint32_t Address, uint32_t Max = 4096) const;  // up to NUL
  GuestMemoryReader Reader() const;

  // Status codes kept by the recording listener.
  const std::vector<StatusCodeRecord>& StatusCodes() const;
  void ClearStatusCodes();
  const StatusCodesNotKept& DroppedStatusCodes() const;
  // Bytes the platform has taken for the run's records, logs and queues, as
  // checked against Scenario::MaxHostMemory.
  uint64_t HostMemoryTaken() const;
  void AddStatusCodeListener(StatusCodeListener Listener);

  // The HOB list from the PHIT, decoded up to and including the end marker
  // (or up to the first HOB whose length is malformed, returned with no bytes).
  std::vector<Hob> Hobs() const;
  // The HOBs CreateHob handed out, in order, as they stand now (found even
  // behind a malformed HOB that ends the walk).
  std::vector<Hob> CreatedHobs() const;
  uint32_t HobListAddress() const;
  // Replaces everything after the PHIT with Hobs (whole HOBs, verbatim) and a
  // fresh end marker; with EndMarker false none is added (a broken list).
  void ReplaceHobs(std::span<const std::vector<uint8_t>> Hobs, bool EndMarker = true);

  // PPIs from the host, as another PEIM would: notifications fire as for a
  // guest install. RunDispatchNotifications runs what is pending now.
  uint32_t InstallPpi(const Guid& PpiGuid, uint32_t Ppi);  // returns the status
  void InstallVariablePpi();
  std::vector<NotificationRun> RunDispatchNotifications();
  bool PpiInstalled(const Guid& PpiGuid) const;
  // The PPIs installed so far, in install order, and the notifications
  // registered, in registration order.
  std::vector<InstalledPpiInfo> InstalledPpis() const;
  std::vector<NotificationInfo> RegisteredNotifications() const;

  void SetServicesPointerWord(uint32_t Value);  // the word below the IDT base
  uint32_t PeiServices() const;                 // address of the pointer to the table
  Scenario& Current();                          // change overrides etc. between calls

  // Every service call so far, and those of one service.
  const std::vector<ServiceCallRecord>& ServiceCalls() const;
  std::vector<ServiceCallRecord> ServiceCalls(std::string_view Service) const;
  uint64_t ServiceCallsNotLogged() const;  // made past Scenario::MaxLoggedServiceCalls
  void ClearServiceCalls();

  // What the platform noticed about its input and went on without (a map
  // file that is not a map of its image), one line each.
  const std::vector<std::string>& Warnings() const;

  // Names of the services-table slots called that the platform does not offer.
  const std::vector<std::string>& UnsupportedServiceLog() const;
  // Every notification run so far (Dispatch and host-made installs).
  const std::vector<NotificationRun>& NotificationLog() const;

  // Only with Scenario::RecordWrites (a logic_error otherwise).
  const std::vector<GuestWrite>& GuestWrites() const;
  void ClearGuestWrites();

  // Disassembly of the instruction at Address ("mov dword ptr [eax], 0").
  std::string Disassemble(uint32_t Address) const;

  // Observers of the run (not owned; remove one before it is destroyed).
  void AddObserver(RunObserver& Observer);
  void RemoveObserver(RunObserver& Observer);
  // The images in flash order, and "Symbol+0x12" (or "Peim+0x340" before the
  // first symbol, "[LocatePpi]" or "[return point]" for a thunk, else the bare
  // address) for a guest address.
  std::vector<LoadedImageInfo> LoadedImages() const;
  std::string SymbolAt(uint32_t Address) const;
  // The instructions of the Size bytes at Address (a block an observer saw).
  std::vector<GuestInstruction> DisassembleBlock(uint32_t Address, uint32_t Size) const;

  // For a debugger stopped in an observer's callback: the guest registers,
  // and an end of the run (a GuestFault naming Problem once control returns
  // to the engine). A write takes effect from the instruction at EIP on, or
  // is refused (false, nothing written): the segment registers are read-only
  // in this flat model, and of EFLAGS only the arithmetic flags and DF change.
  uint32_t ReadRegister(GuestRegister R) const;
  bool RegisterWritable(GuestRegister R, uint32_t Value) const;
  bool WriteRegister(GuestRegister R, uint32_t Value);
  void StopRun(const std::string& Problem);

  struct Impl;

 private:
  std::unique_ptr<Impl> Self;
};

}  // namespace pei
