// Inside the emulated PEI Foundation: the state behind Platform, shared by
// Platform.cpp (loading, dispatch, calls), Services.cpp (the services table
// and the variable PPI) and Hobs.cpp (the HOB list).
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GuestCpu.h"
#include "Image/PeImage.h"
#include "MemoryMap.h"
#include "Platform.h"
#include "SuiteCoverage.h"

namespace pei {

// PI descriptor flags.
namespace ppiflag {
inline constexpr uint32_t Ppi = 0x00000010;
inline constexpr uint32_t NotifyCallback = 0x00000020;
inline constexpr uint32_t NotifyDispatch = 0x00000040;
inline constexpr uint32_t TerminateList = 0x80000000;
}  // namespace ppiflag

inline constexpr uint32_t kDescriptorSize = 12;  // Flags, Guid*, Ppi* / Notify

// The services a ServiceOverride may name.
const std::vector<std::string>& KnownOverrideNames();

// Text as the guest holds a UCS-2 string: little-endian units, then a NUL.
inline std::vector<uint8_t> Ucs2WithNul(std::u16string_view Text) {
  std::vector<uint8_t> Bytes;
  for (char16_t C : Text) Bytes.insert(Bytes.end(), {uint8_t(C), uint8_t(C >> 8)});
  Bytes.insert(Bytes.end(), {0, 0});
  return Bytes;
}

struct LoadedImage {
  std::string Name;
  uint32_t Address = 0;  // first byte of the image in flash
  uint32_t Base = 0;     // address of RVA 0
  uint32_t Size = 0;     // SizeOfImage
  uint32_t Entry = 0;
  uint32_t FileHandle = 0;
  std::optional<std::vector<uint8_t>> Depex;
  std::vector<MapSymbol> Symbols;
  bool Dispatched = false;
};

// The PPI database holds its entries as the platform shows them.
using InstalledPpi = InstalledPpiInfo;
using RegisteredNotification = NotificationInfo;

struct Platform::Impl {
  Impl(FlashLayout Flash, Scenario S);

  Scenario S;
  Scenario Initial;  // as constructed: what Reset returns to
  GuestCpu Cpu;
  std::vector<LoadedImage> Images;

  // Service thunks: index (address - kThunkPage) / kThunkSpacing.
  struct Thunk {
    std::string Name;
    std::function<uint32_t(const ServiceCall&)> Serve;
  };
  std::vector<Thunk> Thunks;
  std::map<std::string, uint32_t> CallCounts;  // per service, for ServiceOverride windows
  std::vector<std::string> Unsupported;
  std::vector<std::string> Warnings;  // about the input, e.g. a map file that is not the image's
  std::vector<ServiceCallRecord> CallLog;
  uint64_t CallsNotLogged = 0;

  std::vector<InstalledPpi> Ppis;
  std::map<Guid, std::vector<size_t>> PpisByName;  // indices into Ppis, in install order
  std::vector<RegisteredNotification> Notifications;
  std::deque<std::pair<size_t, uint32_t>> PendingDispatch;  // notification index, PPI
  std::vector<NotificationRun> NotificationLog;
  uint64_t NotificationRuns = 0;  // run or queued to run, in the whole run

  std::vector<StatusCodeRecord> Records;
  StatusCodesNotKept Dropped;
  uint64_t MemoryTaken = 0;
  std::vector<StatusCodeListener> Listeners;

  std::vector<uint32_t> Created;  // addresses of the HOBs CreateHob made
  uint32_t HobEnd = 0;  // address of the end-of-list HOB (EfiEndOfHobList)
  uint32_t HobTop = 0;  // end of the HOB region
  uint32_t ScratchNext = memmap::kScratchBase;
  std::unique_ptr<SuiteCoverage> Suite;  // with PEI_EMU_COVERAGE set
  uint32_t InitialHobEnd = 0;
  // Bytes from the HOB region's base that the platform has written, past
  // which the region holds zeros unless the guest wrote there (and as the
  // snapshot holds it); MemoryTouched: guest code ran or the host wrote
  // memory since the reset, so the region may hold other bytes.
  uint32_t HobWritten = 0;
  uint32_t InitialHobWritten = 0;
  bool MemoryTouched = false;

  void ApplyEngineOptions();
  // Every member a run changes goes back here (the engine tests compare a
  // reset platform with a fresh one).
  void Reset();
  void Reset(Scenario Next);

  // Accounts for Bytes more taken for What; a guard stop past the memory bound.
  void TakeMemory(uint64_t Bytes, const char* What);

  // Platform.cpp
  void LoadImages(const FlashLayout& Flash);
  std::vector<MapSymbol> MapOf(const std::string& MapPath, const PeImage& Image, const LoadedImage& L);
  uint32_t ThunkAddress(size_t Index) const { return memmap::kThunkPage + uint32_t(Index) * memmap::kThunkSpacing; }
  void FillStack();
  CallResult CallGuest(uint32_t Address, const std::vector<uint32_t>& Args, const std::string& What);
  uint32_t ResolveSymbol(std::string_view Name) const;
  std::string DescribeAddress(uint32_t Address) const;
  bool PpiInstalled(const Guid& PpiGuid) const;
  bool DispatchPass(DispatchResult& Result);
  void RunPeim(LoadedImage& Image, DispatchResult& Result);

  // Services.cpp
  void SetUpServices();
  uint32_t OnThunk(const ServiceCall& C);
  ServiceCallRecord RecordCall(const std::string& Service, const ServiceCall& C) const;
  uint32_t Answer(const Thunk& T, const ServiceCall& C, uint32_t Count, bool& Overridden);
  uint32_t Arg(const ServiceCall& C, unsigned Index, const char* Service) const;
  Guid ReadGuid(uint32_t Address, const std::string& What) const;
  uint32_t InstallPpiList(uint32_t List);
  uint32_t RegisterNotifyList(uint32_t List);
  void RunNotification(size_t Index, uint32_t Ppi, bool Callback);
  void NotificationDue(size_t Index, uint32_t Ppi);  // a callback runs now, a dispatch notification is queued
  std::vector<NotificationRun> RunPendingDispatch();
  uint32_t LocatePpi(const ServiceCall& C);
  uint32_t ReportStatusCode(const ServiceCall& C);
  uint32_t GetVariable(const ServiceCall& C);
  uint32_t NextVariableName(const ServiceCall& C);
  GuestMemoryReader Reader() const;

  // Hobs.cpp
  void SetUpHobList();
  void WriteHobTail(std::span<const std::vector<uint8_t>> Hobs, bool EndMarker);
  // The same, clearing only what a former list left behind it when no guest
  // code may have written to the region since the reset, else all of it.
  void ReplaceHobTail(std::span<const std::vector<uint8_t>> Hobs, bool EndMarker);
  uint32_t CreateHob(const ServiceCall& C);
  std::vector<Hob> DecodeHobs() const;
  Hob DecodeHob(uint32_t At) const;
};

}  // namespace pei
