// The services of the emulated PEI Foundation and the read-only variable PPI,
// performed on the host when the guest reaches their thunks.
#include <algorithm>

#include "ByteOrder.h"
#include "PlatformImpl.h"

namespace pei {
namespace {

// The EFI_PEI_SERVICES table: header, then one pointer per member.
constexpr uint64_t kPeiServicesSignature = 0x5652455320494550ull;  // "PEI SERV"
constexpr uint32_t kPeiServicesRevision = (1u << 16) | 70;         // PI 1.70
constexpr uint32_t kTableHeaderSize = 24;
constexpr const char* kServiceSlots[] = {
    "InstallPpi",        "ReInstallPpi",     "LocatePpi",          "NotifyPpi",         "GetBootMode",
    "SetBootMode",       "GetHobList",       "CreateHob",          "FfsFindNextVolume", "FfsFindNextFile",
    "FfsFindSectionData", "InstallPeiMemory", "AllocatePages",      "AllocatePool",      "CopyMem",
    "SetMem",            "ReportStatusCode", "ResetSystem",        "CpuIo",             "PciCfg",
    "FfsFindFileByName", "FfsGetFileInfo",   "FfsGetVolumeInfo",   "RegisterForShadow", "FindSectionData3",
    "FfsGetFileInfo2",   "ResetSystem2"};
constexpr uint32_t kServicesTableSize = kTableHeaderSize + 4 * std::size(kServiceSlots);

// Services with an out-pointer: the argument index (after PeiServices = 0)
// that a ServiceOverride's OutPointer is stored through.
const std::map<std::string, unsigned> kOutPointerArgument = {{"LocatePpi", 4}, {"GetHobList", 1}, {"CreateHob", 3}};

// The argument words of each service the platform offers, PeiServices (or
// the PPI's This) included; other slots record PeiServices alone.
const std::map<std::string, unsigned> kArgumentCount = {
    {"InstallPpi", 2}, {"LocatePpi", 5},        {"NotifyPpi", 2},   {"GetHobList", 2},
    {"CreateHob", 4},  {"ReportStatusCode", 6}, {"GetVariable", 6}, {"NextVariableName", 4}};

// The services whose caller passes a size in through a pointer: its index.
const std::map<std::string, unsigned> kSizeInArgument = {{"GetVariable", 4}, {"NextVariableName", 1}};

// What a PPI or notification list may hold; longer lists are refused.
constexpr uint32_t kMaxListEntries = 256;
constexpr uint32_t kMaxPpis = 1024;

// Status codes: the EFI_STATUS_CODE_DATA header (HeaderSize, Size, Type).
constexpr uint32_t kStatusCodeDataHeaderSize = 20;

// UCS-2 variable names longer than this are refused.
constexpr uint32_t kMaxVariableNameChars = 1024;

}  // namespace

const std::vector<std::string>& KnownOverrideNames() {
  static const std::vector<std::string> Names = {"InstallPpi", "LocatePpi",        "NotifyPpi",   "GetHobList",
                                                 "CreateHob",  "ReportStatusCode", "GetVariable", "NextVariableName"};
  return Names;
}

bool HasOutPointer(std::string_view Service) { return kOutPointerArgument.contains(std::string(Service)); }

uint32_t Platform::Impl::Arg(const ServiceCall& C, unsigned Index, const char* Service) const {
  return Cpu.Read32(C.Esp + 4 + 4 * Index, std::string(Service) + " arguments");
}

Guid Platform::Impl::ReadGuid(uint32_t Address, const std::string& What) const {
  Guid G;
  Cpu.ReadOrFault(Address, G.Bytes.data(), kGuidSize, What);
  return G;
}

GuestMemoryReader Platform::Impl::Reader() const {
  return [this](uint32_t Address, void* Out, size_t Length) { return Cpu.TryRead(Address, Out, Length); };
}

void Platform::Impl::SetUpServices() {
  using memmap::kThunkPage;
  // Thunk 0 ends host-made calls.
  Thunks.push_back({"return", nullptr});
  auto Add = [&](std::string Name, std::function<uint32_t(const ServiceCall&)> Serve) {
    Thunks.push_back({std::move(Name), std::move(Serve)});
    return ThunkAddress(Thunks.size() - 1);
  };

  std::vector<uint8_t> Table(kServicesTableSize, 0);
  Put64(Table, 0, kPeiServicesSignature);
  Put32(Table, 8, kPeiServicesRevision);
  Put32(Table, 12, kServicesTableSize);
  for (size_t I = 0; I < std::size(kServiceSlots); ++I) {
    const std::string Name = kServiceSlots[I];
    std::function<uint32_t(const ServiceCall&)> Serve;
    if (Name == "InstallPpi")
      Serve = [this](const ServiceCall& C) { return InstallPpiList(Arg(C, 1, "InstallPpi")); };
    else if (Name == "NotifyPpi")
      Serve = [this](const ServiceCall& C) { return RegisterNotifyList(Arg(C, 1, "NotifyPpi")); };
    else if (Name == "LocatePpi")
      Serve = [this](const ServiceCall& C) { return LocatePpi(C); };
    else if (Name == "GetHobList")
      Serve = [this](const ServiceCall& C) {
        const uint32_t Out = Arg(C, 1, "GetHobList");
        if (Out == 0) return status::InvalidParameter;
        Cpu.Write32(Out, memmap::kHobBase, "GetHobList: *HobList");
        return status::Success;
      };
    else if (Name == "CreateHob")
      Serve = [this](const ServiceCall& C) { return CreateHob(C); };
    else if (Name == "ReportStatusCode")
      Serve = [this](const ServiceCall& C) { return ReportStatusCode(C); };
    else
      Serve = [this, Name](const ServiceCall&) {
        TakeMemory(sizeof(std::string) + Name.size(), "unsupported-service log");
        Unsupported.push_back(Name);
        return status::Unsupported;
      };
    Put32(Table, kTableHeaderSize + 4 * I, Add(Name, std::move(Serve)));
  }
  Cpu.WriteOrFault(memmap::kServicesTable, Table.data(), Table.size(), "services table");
  Cpu.Write32(memmap::kPeiServicesCell, memmap::kServicesTable, "services pointer");

  const uint32_t GetVariableThunk = Add("GetVariable", [this](const ServiceCall& C) { return GetVariable(C); });
  const uint32_t NextThunk = Add("NextVariableName", [this](const ServiceCall& C) { return NextVariableName(C); });
  Cpu.Write32(memmap::kVariablePpi, GetVariableThunk, "variable PPI");
  Cpu.Write32(memmap::kVariablePpi + 4, NextThunk, "variable PPI");
  Cpu.WriteOrFault(memmap::kVariablePpiGuid, guids::ReadOnlyVariable2Ppi.Bytes.data(), kGuidSize, "variable PPI");
  Cpu.Write32(memmap::kVariablePpiDescriptor, ppiflag::Ppi | ppiflag::TerminateList, "variable PPI");
  Cpu.Write32(memmap::kVariablePpiDescriptor + 4, memmap::kVariablePpiGuid, "variable PPI");
  Cpu.Write32(memmap::kVariablePpiDescriptor + 8, memmap::kVariablePpi, "variable PPI");

  // Every thunk byte halts; the platform stops the guest before it executes one.
  constexpr uint8_t kHlt = 0xF4;
  std::vector<uint8_t> Page(memmap::kPageSize, kHlt);
  Cpu.WriteOrFault(kThunkPage, Page.data(), Page.size(), "thunks");
  Cpu.SetThunks(kThunkPage, memmap::kPageSize, ThunkAddress(0));
  Cpu.SetThunkHandler([this](const ServiceCall& C) { return OnThunk(C); });
}

uint32_t Platform::Impl::OnThunk(const ServiceCall& C) {
  const uint32_t Offset = C.Thunk - memmap::kThunkPage;
  const size_t Index = Offset / memmap::kThunkSpacing;
  if (Offset % memmap::kThunkSpacing != 0 || Index == 0 || Index >= Thunks.size())
    throw GuestFault("execution outside the images at " + Hex32(C.Thunk) + " (no service there), return address " +
                     Hex32(C.ReturnAddress));
  const Thunk& T = Thunks[Index];
  const uint32_t Count = ++CallCounts[T.Name];
  // Logged before it is served: calls made while it runs come after it (and
  // may grow the log, so the entry is found again by its index). Past the
  // log's bound calls are only counted; observers still see every one.
  const size_t Logged = CallLog.size();
  const bool Logging = Logged < S.MaxLoggedServiceCalls;
  ServiceCallRecord Unlogged;
  if (Logging) {
    ServiceCallRecord Record = RecordCall(T.Name, C);
    TakeMemory(sizeof(Record) + Record.Service.size() + 4 * Record.Arguments.size(), "service-call log");
    CallLog.push_back(std::move(Record));
  } else {
    ++CallsNotLogged;
    Unlogged = RecordCall(T.Name, C);
  }
  const auto Entry = [&]() -> ServiceCallRecord& { return Logging ? CallLog[Logged] : Unlogged; };
  for (RunObserver* O : Cpu.Observers()) O->OnServiceCall(Entry());
  bool Overridden = false;
  const uint32_t Status = Answer(T, C, Count, Overridden);
  Entry().Status = Status;
  Entry().Overridden = Overridden;
  for (RunObserver* O : Cpu.Observers()) O->OnServiceReturn(Entry());
  return Status;
}

// The service's answer to its Count-th call: the override's, when one applies
// to that call, else the service's own.
uint32_t Platform::Impl::Answer(const Thunk& T, const ServiceCall& C, uint32_t Count, bool& Overridden) {
  if (auto O = S.Overrides.find(T.Name); O != S.Overrides.end()) {
    const ServiceOverride& V = O->second;
    if (Count > V.AfterCalls && uint64_t(Count) <= uint64_t(V.AfterCalls) + V.Times) {
      if (auto P = kOutPointerArgument.find(T.Name); V.OutPointer && P != kOutPointerArgument.end()) {
        const uint32_t Out = Arg(C, P->second, T.Name.c_str());
        if (Out != 0) Cpu.Write32(Out, *V.OutPointer, T.Name + ": out-pointer");
      }
      Overridden = true;
      return V.Status;
    }
  }
  return T.Serve(C);
}

// The call's arguments as they stand on the guest stack; words past the
// mapped stack end the list rather than fault.
ServiceCallRecord Platform::Impl::RecordCall(const std::string& Service, const ServiceCall& C) const {
  ServiceCallRecord R;
  R.Service = Service;
  R.ReturnAddress = C.ReturnAddress;
  const auto Count = kArgumentCount.find(Service);
  const unsigned Words = Count == kArgumentCount.end() ? 1 : Count->second;
  uint8_t Word[4];
  for (unsigned I = 0; I < Words; ++I) {
    if (!Cpu.TryRead(C.Esp + 4 + 4 * I, Word, sizeof Word)) break;
    R.Arguments.push_back(Get32(Word, 0));
  }
  const auto Size = kSizeInArgument.find(Service);
  if (Size != kSizeInArgument.end() && Size->second < R.Arguments.size()) {
    const uint32_t At = R.Arguments[Size->second];
    if (At != 0 && Cpu.TryRead(At, Word, sizeof Word)) R.SizeIn = Get32(Word, 0);
  }
  return R;
}

// --- PPIs and notifications ----------------------------------------------------

uint32_t Platform::Impl::InstallPpiList(uint32_t List) {
  if (List == 0) return status::InvalidParameter;
  std::vector<InstalledPpi> New;
  for (uint32_t I = 0;; ++I) {
    if (I == kMaxListEntries || Ppis.size() + New.size() >= kMaxPpis) return status::OutOfResources;
    const uint32_t D = List + I * kDescriptorSize;
    const uint32_t Flags = Cpu.Read32(D, "InstallPpi: PpiList");
    const uint32_t GuidAddress = Cpu.Read32(D + 4, "InstallPpi: PpiList");
    if ((Flags & ppiflag::Ppi) == 0 || GuidAddress == 0) return status::InvalidParameter;
    New.push_back({ReadGuid(GuidAddress, "InstallPpi: PPI GUID"), D, Cpu.Read32(D + 8, "InstallPpi: PpiList")});
    if (Flags & ppiflag::TerminateList) break;
  }
  // The whole list is installed before any notification runs; notifications
  // registered while these run are not matched again here.
  for (const InstalledPpi& P : New) {
    PpisByName[P.Name].push_back(Ppis.size());
    Ppis.push_back(P);
  }
  const size_t Registered = Notifications.size();
  for (const InstalledPpi& P : New)
    for (size_t N = 0; N < Registered; ++N)
      if (Notifications[N].Ppi == P.Name) NotificationDue(N, P.Ppi);
  return status::Success;
}

uint32_t Platform::Impl::RegisterNotifyList(uint32_t List) {
  if (List == 0) return status::InvalidParameter;
  std::vector<RegisteredNotification> New;
  for (uint32_t I = 0;; ++I) {
    if (I == kMaxListEntries) return status::OutOfResources;
    const uint32_t D = List + I * kDescriptorSize;
    const uint32_t Flags = Cpu.Read32(D, "NotifyPpi: NotifyList");
    const uint32_t GuidAddress = Cpu.Read32(D + 4, "NotifyPpi: NotifyList");
    const bool Callback = (Flags & ppiflag::NotifyCallback) != 0;
    if ((!Callback && (Flags & ppiflag::NotifyDispatch) == 0) || GuidAddress == 0) return status::InvalidParameter;
    New.push_back({ReadGuid(GuidAddress, "NotifyPpi: PPI GUID"), D, Cpu.Read32(D + 8, "NotifyPpi: NotifyList"),
                   Callback});
    if (Flags & ppiflag::TerminateList) break;
  }
  // All are registered before any runs for a PPI that already exists.
  const size_t First = Notifications.size();
  if (First + New.size() > S.MaxNotifications)
    Cpu.StopAtCallSite("notification bound of " + std::to_string(S.MaxNotifications) + " reached: " +
                       std::to_string(First + New.size()) + " notifications registered");
  TakeMemory(New.size() * sizeof(RegisteredNotification), "registered notifications");
  Notifications.insert(Notifications.end(), New.begin(), New.end());
  // Only the PPIs installed now: a callback that runs may install more (and
  // grow the index being walked).
  const size_t Installed = Ppis.size();
  for (size_t N = First; N < First + New.size(); ++N) {
    const auto Found = PpisByName.find(Notifications[N].Ppi);
    if (Found == PpisByName.end()) continue;
    const std::vector<size_t>& Same = Found->second;
    for (size_t K = 0; K < Same.size() && Same[K] < Installed; ++K) NotificationDue(N, Ppis[Same[K]].Ppi);
  }
  return status::Success;
}

void Platform::Impl::NotificationDue(size_t Index, uint32_t Ppi) {
  if (++NotificationRuns > S.MaxNotifications)
    Cpu.StopAtCallSite("notification bound of " + std::to_string(S.MaxNotifications) +
                       " reached: notification runs (the same notification re-queued or looping?)");
  if (Notifications[Index].Callback) return RunNotification(Index, Ppi, true);
  TakeMemory(sizeof(PendingDispatch.front()), "queued notifications");
  PendingDispatch.emplace_back(Index, Ppi);
}

void Platform::Impl::RunNotification(size_t Index, uint32_t Ppi, bool Callback) {
  const RegisteredNotification N = Notifications[Index];
  const std::string What = std::string(Callback ? "callback" : "dispatch") + " notification " +
                           DescribeAddress(N.Function) + " on " + N.Ppi.ToString();
  for (RunObserver* O : Cpu.Observers()) O->OnNotification({N.Descriptor, N.Function, N.Ppi, Callback, 0, {}});
  const CallResult R = CallGuest(N.Function, {memmap::kPeiServicesCell, N.Descriptor, Ppi}, What);
  TakeMemory(sizeof(NotificationRun), "notification log");
  NotificationLog.push_back({N.Descriptor, N.Function, N.Ppi, Callback, R.Eax, R.Figures});
  for (RunObserver* O : Cpu.Observers()) O->OnNotificationReturn(NotificationLog.back());
}

std::vector<NotificationRun> Platform::Impl::RunPendingDispatch() {
  const size_t From = NotificationLog.size();
  while (!PendingDispatch.empty()) {
    const auto [Index, Ppi] = PendingDispatch.front();
    PendingDispatch.pop_front();
    RunNotification(Index, Ppi, false);
  }
  return {NotificationLog.begin() + From, NotificationLog.end()};
}

uint32_t Platform::Impl::LocatePpi(const ServiceCall& C) {
  const uint32_t GuidAddress = Arg(C, 1, "LocatePpi");
  const uint32_t Instance = Arg(C, 2, "LocatePpi");
  const uint32_t DescriptorOut = Arg(C, 3, "LocatePpi");
  const uint32_t PpiOut = Arg(C, 4, "LocatePpi");
  if (GuidAddress == 0 || PpiOut == 0) return status::InvalidParameter;
  const Guid Name = ReadGuid(GuidAddress, "LocatePpi: Guid");
  const auto Found = PpisByName.find(Name);
  if (Found == PpisByName.end() || Instance >= Found->second.size()) return status::NotFound;
  const InstalledPpi& P = Ppis[Found->second[Instance]];
  if (DescriptorOut != 0) Cpu.Write32(DescriptorOut, P.Descriptor, "LocatePpi: *PpiDescriptor");
  Cpu.Write32(PpiOut, P.Ppi, "LocatePpi: *Ppi");
  return status::Success;
}

// --- Status codes ---------------------------------------------------------------

uint32_t Platform::Impl::ReportStatusCode(const ServiceCall& C) {
  if (!S.Listener) return status::NotAvailableYet;
  if (Records.size() >= S.MaxStatusCodes) {
    if (Dropped.Count++ == 0) Dropped.FirstCallSite = Cpu.CallSite();
    return status::Success;
  }
  StatusCodeRecord R;
  R.Type = Arg(C, 1, "ReportStatusCode");
  R.Value = Arg(C, 2, "ReportStatusCode");
  R.Instance = Arg(C, 3, "ReportStatusCode");
  if (const uint32_t CallerId = Arg(C, 4, "ReportStatusCode"); CallerId != 0)
    R.CallerId = ReadGuid(CallerId, "ReportStatusCode: CallerId");
  R.DataAddress = Arg(C, 5, "ReportStatusCode");
  if (R.DataAddress != 0) {
    uint8_t Sizes[4];
    Cpu.ReadOrFault(R.DataAddress, Sizes, 4, "ReportStatusCode: Data");
    const uint32_t Whole = uint32_t(Get16(Sizes, 0)) + Get16(Sizes, 2);
    // At least the header is kept, so a listener can see sizes that do not add up.
    R.Data.resize(std::max(Whole, kStatusCodeDataHeaderSize));
    Cpu.ReadOrFault(R.DataAddress, R.Data.data(), R.Data.size(), "ReportStatusCode: Data (HeaderSize + Size)");
  }
  TakeMemory(sizeof(StatusCodeRecord) + R.Data.size(), "status codes");
  Records.push_back(R);
  const GuestMemoryReader Read = Reader();
  for (const StatusCodeListener& L : Listeners) L(R, Read);
  return status::Success;
}

// --- The read-only variable PPI ---------------------------------------------------

namespace {

// Characters of a name read from the guest in one engine call: a name costs
// the host a few calls, not one per character, however often it is looked up.
constexpr uint32_t kNameChunkChars = 256;

// Reads a NUL-terminated UCS-2 string of at most MaxChars characters before
// the NUL; nullopt when no NUL comes within the bound. A chunk that is not
// all readable is read again character by character, so the fault names the
// first character that is not.
std::optional<std::u16string> ReadName(const GuestCpu& Cpu, uint32_t Address, uint32_t MaxChars, const char* What) {
  std::u16string Name;
  uint8_t Chunk[2 * kNameChunkChars];
  for (uint32_t First = 0; First <= MaxChars; First += kNameChunkChars) {
    const uint32_t Count = std::min(kNameChunkChars, MaxChars + 1 - First);
    const uint32_t At = Address + 2 * First;
    if (!Cpu.TryRead(At, Chunk, 2 * Count))
      for (uint32_t I = 0; I < Count; ++I) {
        Cpu.ReadOrFault(At + 2 * I, Chunk + 2 * I, 2, What);
        if (Get16(Chunk, 2 * I) == 0) break;
      }
    for (uint32_t I = 0; I < Count; ++I) {
      const char16_t Ch = Get16(Chunk, 2 * I);
      if (Ch == 0) return Name;
      Name.push_back(Ch);
    }
  }
  return std::nullopt;
}

}  // namespace

uint32_t Platform::Impl::GetVariable(const ServiceCall& C) {
  const uint32_t NameAddress = Arg(C, 1, "GetVariable");
  const uint32_t GuidAddress = Arg(C, 2, "GetVariable");
  const uint32_t AttributesOut = Arg(C, 3, "GetVariable");
  const uint32_t DataSizeAddress = Arg(C, 4, "GetVariable");
  const uint32_t Data = Arg(C, 5, "GetVariable");
  if (NameAddress == 0 || GuidAddress == 0 || DataSizeAddress == 0) return status::InvalidParameter;
  const uint32_t DataSize = Cpu.Read32(DataSizeAddress, "GetVariable: *DataSize");
  if (Data == 0 && DataSize != 0) return status::InvalidParameter;
  const auto Name = ReadName(Cpu, NameAddress, kMaxVariableNameChars, "GetVariable: VariableName");
  if (!Name) return status::InvalidParameter;
  const Guid Vendor = ReadGuid(GuidAddress, "GetVariable: VariableGuid");
  const Variable* V = S.Variables ? S.Variables->Find(Vendor, *Name) : nullptr;
  if (V == nullptr) return status::NotFound;
  const uint32_t Needed = static_cast<uint32_t>(V->Data.size());
  if (DataSize < Needed) {
    Cpu.Write32(DataSizeAddress, Needed, "GetVariable: *DataSize");
    return status::BufferTooSmall;
  }
  Cpu.WriteOrFault(Data, V->Data.data(), V->Data.size(), "GetVariable: Data");
  Cpu.Write32(DataSizeAddress, Needed, "GetVariable: *DataSize");
  if (AttributesOut != 0) Cpu.Write32(AttributesOut, V->Attributes, "GetVariable: *Attributes");
  return status::Success;
}

uint32_t Platform::Impl::NextVariableName(const ServiceCall& C) {
  const uint32_t SizeAddress = Arg(C, 1, "NextVariableName");
  const uint32_t NameAddress = Arg(C, 2, "NextVariableName");
  const uint32_t GuidAddress = Arg(C, 3, "NextVariableName");
  if (SizeAddress == 0 || NameAddress == 0 || GuidAddress == 0) return status::InvalidParameter;
  const uint32_t Size = Cpu.Read32(SizeAddress, "NextVariableName: *VariableNameSize");
  if (Size < 2) return status::InvalidParameter;  // no room for the NUL of the name given
  const auto Current = ReadName(Cpu, NameAddress, std::min(Size / 2 - 1, kMaxVariableNameChars),
                                "NextVariableName: VariableName");
  if (!Current) return status::InvalidParameter;
  const std::vector<const Variable*> All = S.Variables ? S.Variables->All() : std::vector<const Variable*>{};
  size_t Next = 0;
  if (!Current->empty()) {
    const Guid Vendor = ReadGuid(GuidAddress, "NextVariableName: VariableGuid");
    auto It = std::find_if(All.begin(), All.end(),
                           [&](const Variable* V) { return V->VendorGuid == Vendor && V->Name == *Current; });
    if (It == All.end()) return status::InvalidParameter;
    Next = static_cast<size_t>(It - All.begin()) + 1;
  }
  if (Next >= All.size()) return status::NotFound;
  const Variable& V = *All[Next];
  const uint32_t Needed = 2 * static_cast<uint32_t>(V.Name.size() + 1);
  Cpu.Write32(SizeAddress, Needed, "NextVariableName: *VariableNameSize");
  if (Size < Needed) return status::BufferTooSmall;
  const std::vector<uint8_t> NameBytes = Ucs2WithNul(V.Name);
  Cpu.WriteOrFault(NameAddress, NameBytes.data(), NameBytes.size(), "NextVariableName: VariableName");
  Cpu.WriteOrFault(GuidAddress, V.VendorGuid.Bytes.data(), kGuidSize, "NextVariableName: VariableGuid");
  return status::Success;
}

}  // namespace pei
