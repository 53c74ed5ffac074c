// CoreProbeTablesPei: a PEIM that fills each table of the PEI core to its
// bound, in a boot where the firmware's own components alone ran before it:
// the queue of dispatch notifications (256 places), the notifications (128)
// and the PPIs (256). The request that fits exactly must be taken; the one
// past the bound must be refused with EFI_OUT_OF_RESOURCES, whole, leaving
// nothing behind. The dispatch notification queued last, run once the entry
// has returned, checks that the whole queue ran then and prints
//   "CoreProbeTables: <n> checks, <m> failed"
// after one "CoreProbeTables: FAILED ..." line per failed check.
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/SecIdt.h>

#include "CoreProbeCheck.h"

namespace {

// The core's table sizes (Firmware/PeiCore/PeiCore.h).
constexpr UINT32 kMaxPpis = 256;
constexpr UINT32 kMaxNotifications = 128;
constexpr UINT32 kMaxPendingDispatch = 256;
// What is installed before the probe runs: SEC's IDT PPI and VariablePei's
// variable PPI; the module registers one notification (for the variable PPI).
constexpr UINT32 kPpisBefore = 2;
constexpr UINT32 kNotificationsBefore = 1;

// Queued is installed three times, each install queueing kQueued dispatch
// notifications; Last once: together they fill the queue exactly.
constexpr UINT32 kQueuedInstalls = 3;
constexpr UINT32 kQueued = (kMaxPendingDispatch - 1) / kQueuedInstalls;
static_assert(kQueued * kQueuedInstalls + 1 == kMaxPendingDispatch);

constexpr UINT32 kFloodLimit = 1000;  // a flood that runs longer has found no bound

// 7A4D2C61-3E8B-4F05-9C21-D6B0E8F35A10 and its neighbours.
constexpr EFI_GUID TablesGuid(UINT8 Tag) {
  return {0x7A4D2C61, 0x3E8B, 0x4F05, {0x9C, 0x21, 0xD6, 0xB0, 0xE8, 0xF3, 0x5A, Tag}};
}
constexpr EFI_GUID kStateGuid = TablesGuid(0x10);
constexpr EFI_GUID kQueuedGuid = TablesGuid(0x11);
constexpr EFI_GUID kLastGuid = TablesGuid(0x12);
constexpr EFI_GUID kFloodGuid = TablesGuid(0x13);   // PPIs of the flood
constexpr EFI_GUID kNobodyGuid = TablesGuid(0x14);  // notifications of the flood: never installed

struct TABLES_STATE {
  EFI_PEI_PPI_DESCRIPTOR Published;
  PROBE_TALLY Tally;
  BOOLEAN EntryReturned;
  UINT32 QueuedRuns;
  UINT32 EarlyRuns;  // runs before the entry point returned
  UINT32 LastRuns;
  EFI_PEI_NOTIFY_DESCRIPTOR OnQueued;  // registered kQueued times
  EFI_PEI_NOTIFY_DESCRIPTOR OnLast;
  EFI_PEI_NOTIFY_DESCRIPTOR OnNobody;
  EFI_PEI_PPI_DESCRIPTOR Queued, Last, Flood;
  UINT32 Interface;
};

VOID FinishChecks(TABLES_STATE& S);

// The state around its notification descriptor at Offset (a lookup of the
// state PPI on each of 256 runs would cost seconds where KVM emulates every
// instruction).
TABLES_STATE* StateAround(EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, UINT32 Offset) {
  return reinterpret_cast<TABLES_STATE*>(reinterpret_cast<UINT8*>(Descriptor) - Offset);
}

EFI_STATUS EFIAPI CountQueuedRun(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, VOID*) {
  TABLES_STATE* S = StateAround(Descriptor, __builtin_offsetof(TABLES_STATE, OnQueued));
  ++S->QueuedRuns;
  if (!S->EntryReturned) ++S->EarlyRuns;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FinishRun(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, VOID*) {
  TABLES_STATE* S = StateAround(Descriptor, __builtin_offsetof(TABLES_STATE, OnLast));
  ++S->LastRuns;
  if (!S->EntryReturned) ++S->EarlyRuns;
  FinishChecks(*S);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NeverRun(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, VOID*) {
  TABLES_STATE* S = StateAround(Descriptor, __builtin_offsetof(TABLES_STATE, OnNobody));
  Check(S->Tally, "a callback on a PPI nobody installs, runs", 1, 0);
  return EFI_SUCCESS;
}

VOID SetUp(TABLES_STATE& S) {
  S.Tally.Probe = "CoreProbeTables";
  S.OnQueued = {kDispatchEnd, &kQueuedGuid, CountQueuedRun};
  S.OnLast = {kDispatchEnd, &kLastGuid, FinishRun};
  S.OnNobody = {kCallbackEnd, &kNobodyGuid, NeverRun};
  S.Queued = {kPpiEnd, &kQueuedGuid, &S.Interface};
  S.Last = {kPpiEnd, &kLastGuid, &S.Interface};
  S.Flood = {kPpiEnd, &kFloodGuid, &S.Interface};
}

EFI_STATUS Locate(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, UINTN Instance) {
  VOID* Ppi = NULL;
  return (*PeiServices)->LocatePpi(PeiServices, Guid, Instance, NULL, &Ppi);
}

// The PPIs counted in kPpisBefore are there, one of each.
VOID CheckWhatWasBefore(TABLES_STATE& S, const EFI_PEI_SERVICES** PeiServices) {
  Check(S.Tally, "SEC's IDT PPI", Locate(PeiServices, &SEC_IDT_PPI_GUID, 0), EFI_SUCCESS);
  Check(S.Tally, "SEC's IDT PPI, instance 1", Locate(PeiServices, &SEC_IDT_PPI_GUID, 1), EFI_NOT_FOUND);
  Check(S.Tally, "the variable PPI", Locate(PeiServices, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, 0), EFI_SUCCESS);
  Check(S.Tally, "the variable PPI, instance 1", Locate(PeiServices, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, 1),
        EFI_NOT_FOUND);
}

// kQueuedInstalls installs of Queued and one of Last take the queue's
// last place; one more is refused, as is a registration that would queue.
VOID FillTheQueue(TABLES_STATE& S, const EFI_PEI_SERVICES** PeiServices) {
  const EFI_PEI_SERVICES* Table = *PeiServices;
  UINT32 Registered = 0;
  while (Registered < kQueued && Table->NotifyPpi(PeiServices, &S.OnQueued) == EFI_SUCCESS) ++Registered;
  Check(S.Tally, "NotifyPpi, dispatch notifications on Queued", Registered, kQueued);
  Check(S.Tally, "NotifyPpi, dispatch on Last", Table->NotifyPpi(PeiServices, &S.OnLast), EFI_SUCCESS);
  for (UINT32 I = 0; I < kQueuedInstalls; ++I)
    Check(S.Tally, "InstallPpi Queued", Table->InstallPpi(PeiServices, &S.Queued), EFI_SUCCESS);
  Check(S.Tally, "InstallPpi Last, into the queue's last place", Table->InstallPpi(PeiServices, &S.Last), EFI_SUCCESS);
  Check(S.Tally, "InstallPpi Last again, with the queue full", Table->InstallPpi(PeiServices, &S.Last),
        EFI_OUT_OF_RESOURCES);
  Check(S.Tally, "LocatePpi Last, instance 1", Locate(PeiServices, &kLastGuid, 1), EFI_NOT_FOUND);
  Check(S.Tally, "NotifyPpi, dispatch on installed Queued, with the queue full",
        Table->NotifyPpi(PeiServices, &S.OnQueued), EFI_OUT_OF_RESOURCES);
  Check(S.Tally, "dispatch notifications run during the entry", S.QueuedRuns + S.LastRuns, 0);
}

// Calls Request until it fails; returns how often it succeeded.
template <typename REQUEST>
UINT32 Flood(TABLES_STATE& S, const CHAR8* What, REQUEST Request) {
  UINT32 Count = 0;
  EFI_STATUS Status;
  while ((Status = Request()) == EFI_SUCCESS && Count < kFloodLimit) ++Count;
  Check(S.Tally, What, Status, EFI_OUT_OF_RESOURCES);
  return Count;
}

VOID FillTheTables(TABLES_STATE& S, const EFI_PEI_SERVICES** PeiServices) {
  const EFI_PEI_SERVICES* Table = *PeiServices;
  const UINT32 Ppis = kPpisBefore + 1 + kQueuedInstalls + 1;  // the state PPI, Queued's, Last
  const UINT32 Fit = kMaxPpis - Ppis;
  Check(S.Tally, "InstallPpi until the table is full, installs",
        Flood(S, "InstallPpi into a full table", [&] { return Table->InstallPpi(PeiServices, &S.Flood); }), Fit);
  Check(S.Tally, "LocatePpi, the last PPI that fit", Locate(PeiServices, &kFloodGuid, Fit - 1), EFI_SUCCESS);
  Check(S.Tally, "LocatePpi, one past it", Locate(PeiServices, &kFloodGuid, Fit), EFI_NOT_FOUND);
  // Registered last, so that the PPI flood's installs have fewer
  // notifications to match.
  const UINT32 Notifications = kNotificationsBefore + kQueued + 1;
  Check(S.Tally, "NotifyPpi until the table is full, registrations",
        Flood(S, "NotifyPpi into a full table", [&] { return Table->NotifyPpi(PeiServices, &S.OnNobody); }),
        kMaxNotifications - Notifications);
}

// Run by the notification on Last, the queue's last: the whole queue ran
// after the entry point returned, once per place.
VOID FinishChecks(TABLES_STATE& S) {
  Check(S.Tally, "dispatch notifications on Queued, runs", S.QueuedRuns, kQueued * kQueuedInstalls);
  Check(S.Tally, "dispatch notification on Last, runs", S.LastRuns, 1);
  Check(S.Tally, "dispatch notifications run before the entry returned", S.EarlyRuns, 0);
  PrintSummary(S.Tally);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI CoreProbeTablesEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  TABLES_STATE* S = CreateProbeState<TABLES_STATE>(PeiServices, &kStateGuid);
  if (S == NULL) {
    SerialPrint("CoreProbeTables: FAILED its state could not be created\n");
    return EFI_OUT_OF_RESOURCES;
  }
  SetUp(*S);
  CheckWhatWasBefore(*S, PeiServices);
  FillTheQueue(*S, PeiServices);
  FillTheTables(*S, PeiServices);
  S->EntryReturned = TRUE;
  return EFI_SUCCESS;
}
