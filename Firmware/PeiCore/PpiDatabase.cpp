// The PPI database and the notifications on it.
// - InstallPpi takes a whole list or nothing: every entry is checked (PPI
//   flag, GUID) before any is installed, and only then do notifications run.
// - A callback notification runs at once: when a PPI of its GUID is
//   installed, or when it is registered while such a PPI exists.
// - A dispatch notification is queued on the same events and run by the
//   dispatcher after the current PEIM's entry point returns, oldest first.
// - Notifications registered while others run are not matched against the
//   install (or registration) that made those run.
// The queue is never overrun: an install or registration first reserves a
// place for every dispatch notification it will queue, and is refused with
// EFI_OUT_OF_RESOURCES when they do not fit. (Only a callback that reinstalls
// the very PPIs being notified can change what is queued after that; it gets
// a free place if there is one, else the core stops.)
#include <Library/FvLib.h>

#include "PeiCore.h"

namespace {

BOOLEAN SameName(const EFI_GUID* A, const EFI_GUID* B) { return FvGuidsEqual(A, B); }

// Dispatch notifications among the first Registered that match Name.
UINT32 CountDispatchMatches(const PEI_CORE_INSTANCE* Core, UINT32 Registered, const EFI_GUID* Name) {
  UINT32 Count = 0;
  for (UINT32 N = 0; N < Registered; ++N)
    if (!Core->Notifications[N].Callback && SameName(&Core->Notifications[N].Name, Name)) ++Count;
  return Count;
}

BOOLEAN Reserve(PEI_CORE_INSTANCE* Core, UINT32 Places) {
  if (Places > kMaxPendingDispatch - Core->PendingCount - Core->PendingReserved) return FALSE;
  Core->PendingReserved += Places;
  return TRUE;
}

VOID RunNotification(PEI_CORE_INSTANCE* Core, UINT32 Index, VOID* Ppi) {
  if (Core->NotificationDepth >= kMaxNotificationDepth)
    PeiCoreFail("notifications nested too deep (a callback installing what calls it again?)");
  const PEI_NOTIFY_RECORD Record = Core->Notifications[Index];
  ++Core->NotificationDepth;
  (void)Record.Notify(&Core->ServicesCell, const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(Record.Descriptor), Ppi);
  --Core->NotificationDepth;
}

// Notification Index is due for Ppi: a callback runs now, a dispatch
// notification takes one of the places *Promised to the caller.
VOID NotificationDue(PEI_CORE_INSTANCE* Core, UINT32 Index, VOID* Ppi, UINT32* Promised) {
  if (++Core->NotificationRuns > kMaxNotificationRuns)
    PeiCoreFail("too many notification runs (a notification queued again without end?)");
  if (Core->Notifications[Index].Callback) return RunNotification(Core, Index, Ppi);
  if (*Promised != 0) {
    --*Promised;
    --Core->PendingReserved;
  } else if (Core->PendingCount + Core->PendingReserved >= kMaxPendingDispatch) {
    PeiCoreFail("the dispatch notification queue is full");
  }
  PEI_PENDING_DISPATCH& Slot = Core->Pending[(Core->PendingHead + Core->PendingCount) % kMaxPendingDispatch];
  Slot.Notification = Index;
  Slot.Ppi = Ppi;
  ++Core->PendingCount;
}

// Gives back what a caller was promised and did not use.
VOID Release(PEI_CORE_INSTANCE* Core, UINT32 Promised) { Core->PendingReserved -= Promised; }

// The Count PPI records from First on run the notifications among the first
// Registered, with Promised places reserved for them.
VOID NotifyInstalled(PEI_CORE_INSTANCE* Core, UINT32 First, UINT32 Count, UINT32 Registered, UINT32 Promised) {
  for (UINT32 P = First; P < First + Count; ++P)
    for (UINT32 N = 0; N < Registered; ++N)
      if (SameName(&Core->Notifications[N].Name, &Core->Ppis[P].Name))
        NotificationDue(Core, N, Core->Ppis[P].Ppi, &Promised);
  Release(Core, Promised);
}

// Checks one PPI descriptor and writes its record to Record.
EFI_STATUS ReadPpiDescriptor(const EFI_PEI_PPI_DESCRIPTOR* Descriptor, PEI_PPI_RECORD* Record) {
  if ((Descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || Descriptor->Guid == NULL) return EFI_INVALID_PARAMETER;
  CopyBytes(&Record->Name, Descriptor->Guid, sizeof(EFI_GUID));
  Record->Descriptor = Descriptor;
  Record->Ppi = Descriptor->Ppi;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InstallPpiList(PEI_CORE_INSTANCE* Core, const EFI_PEI_PPI_DESCRIPTOR* List) {
  if (List == NULL) return EFI_INVALID_PARAMETER;
  // The records are written to the free slots first and count only once the
  // whole list has been read.
  const UINT32 First = Core->PpiCount;
  UINT32 Count = 0;
  for (;;) {
    if (Count == kMaxListEntries || First + Count >= kMaxPpis) return EFI_OUT_OF_RESOURCES;
    const EFI_STATUS Status = ReadPpiDescriptor(&List[Count], &Core->Ppis[First + Count]);
    if (EFI_ERROR(Status)) return Status;
    const BOOLEAN Last = (List[Count].Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0;
    ++Count;
    if (Last) break;
  }
  const UINT32 Registered = Core->NotificationCount;
  UINT32 Places = 0;
  for (UINT32 P = First; P < First + Count; ++P) Places += CountDispatchMatches(Core, Registered, &Core->Ppis[P].Name);
  if (!Reserve(Core, Places)) return EFI_OUT_OF_RESOURCES;
  Core->PpiCount = First + Count;
  NotifyInstalled(Core, First, Count, Registered, Places);
  return EFI_SUCCESS;
}

BOOLEAN PpiInstalled(const PEI_CORE_INSTANCE* Core, const EFI_GUID* Name) {
  for (UINT32 P = 0; P < Core->PpiCount; ++P)
    if (SameName(&Core->Ppis[P].Name, Name)) return TRUE;
  return FALSE;
}

VOID RunPendingDispatch(PEI_CORE_INSTANCE* Core) {
  while (Core->PendingCount != 0) {
    const PEI_PENDING_DISPATCH Next = Core->Pending[Core->PendingHead];
    Core->PendingHead = (Core->PendingHead + 1) % kMaxPendingDispatch;
    --Core->PendingCount;
    RunNotification(Core, Next.Notification, Next.Ppi);
  }
}

// --- Services --------------------------------------------------------------------

EFI_STATUS EFIAPI PeiInstallPpi(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_PPI_DESCRIPTOR* PpiList) {
  PEI_CORE_INSTANCE* Core = InstanceFromServices(PeiServices);
  if (Core == NULL) return EFI_INVALID_PARAMETER;
  return InstallPpiList(Core, PpiList);
}

// Replaces the installed OldPpi (found by its descriptor's address) with
// NewPpi in the same place, then notifies as an install of NewPpi does.
EFI_STATUS EFIAPI PeiReInstallPpi(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                  const EFI_PEI_PPI_DESCRIPTOR* NewPpi) {
  PEI_CORE_INSTANCE* Core = InstanceFromServices(PeiServices);
  if (Core == NULL || OldPpi == NULL || NewPpi == NULL) return EFI_INVALID_PARAMETER;
  PEI_PPI_RECORD Record;
  const EFI_STATUS Status = ReadPpiDescriptor(NewPpi, &Record);
  if (EFI_ERROR(Status)) return Status;
  for (UINT32 P = 0; P < Core->PpiCount; ++P) {
    if (Core->Ppis[P].Descriptor != OldPpi) continue;
    const UINT32 Registered = Core->NotificationCount;
    const UINT32 Places = CountDispatchMatches(Core, Registered, &Record.Name);
    if (!Reserve(Core, Places)) return EFI_OUT_OF_RESOURCES;
    Core->Ppis[P] = Record;
    NotifyInstalled(Core, P, 1, Registered, Places);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiLocatePpi(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, UINTN Instance,
                               EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, VOID** Ppi) {
  const PEI_CORE_INSTANCE* Core = InstanceFromServices(PeiServices);
  if (Core == NULL || Guid == NULL || Ppi == NULL) return EFI_INVALID_PARAMETER;
  UINTN Seen = 0;
  for (UINT32 P = 0; P < Core->PpiCount; ++P) {
    if (!SameName(&Core->Ppis[P].Name, Guid)) continue;
    if (Seen++ != Instance) continue;
    if (PpiDescriptor != NULL) *PpiDescriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(Core->Ppis[P].Descriptor);
    *Ppi = Core->Ppis[P].Ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiNotifyPpi(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList) {
  PEI_CORE_INSTANCE* Core = InstanceFromServices(PeiServices);
  if (Core == NULL || NotifyList == NULL) return EFI_INVALID_PARAMETER;
  const UINT32 First = Core->NotificationCount;
  UINT32 Count = 0;
  for (;;) {
    if (Count == kMaxListEntries || First + Count >= kMaxNotifications) return EFI_OUT_OF_RESOURCES;
    const EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor = &NotifyList[Count];
    const UINTN Flags = Descriptor->Flags;
    const BOOLEAN Callback = (Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0;
    // Stricter than a GUID check alone: a null function would be called.
    if ((!Callback && (Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH) == 0) || Descriptor->Guid == NULL ||
        Descriptor->Notify == NULL)
      return EFI_INVALID_PARAMETER;
    PEI_NOTIFY_RECORD& Record = Core->Notifications[First + Count];
    CopyBytes(&Record.Name, Descriptor->Guid, sizeof(EFI_GUID));
    Record.Descriptor = Descriptor;
    Record.Notify = Descriptor->Notify;
    Record.Callback = Callback;
    ++Count;
    if (Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  // Only the PPIs installed now count: a callback that runs may install more.
  const UINT32 Installed = Core->PpiCount;
  UINT32 Places = 0;
  for (UINT32 N = First; N < First + Count; ++N)
    if (!Core->Notifications[N].Callback)
      for (UINT32 P = 0; P < Installed; ++P)
        if (SameName(&Core->Ppis[P].Name, &Core->Notifications[N].Name)) ++Places;
  if (!Reserve(Core, Places)) return EFI_OUT_OF_RESOURCES;
  Core->NotificationCount = First + Count;
  for (UINT32 N = First; N < First + Count; ++N)
    for (UINT32 P = 0; P < Installed; ++P)
      if (SameName(&Core->Ppis[P].Name, &Core->Notifications[N].Name))
        NotificationDue(Core, N, Core->Ppis[P].Ppi, &Places);
  Release(Core, Places);
  return EFI_SUCCESS;
}
