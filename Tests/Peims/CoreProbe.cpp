// CoreProbePei: a PEIM that holds the PEI core to what its services promise.
// Its entry point runs the checks of the services table, the memory
// services, the PPI database with its callback notifications, the HOB list,
// the boot mode and the FFS services, then queues dispatch notifications;
// the last of those, run by the dispatcher once the entry has returned,
// checks that they all ran then, once each, in the order they were queued,
// and prints the summary line:
//   "CoreProbe: <n> checks, <m> failed"
// after one "CoreProbe: FAILED ..." line per failed check. Its state PPI
// (kStateGuid) stays installed, so a PEIM may depend on the probe having run.
#include <FlashLayout.h>
#include <Pi/PiFirmwareVolume.h>

#include "CoreProbeCheck.h"

namespace {

// The probe's state PPI: 5C0E7A31-2B9D-4F46-8A17-C3604DE29105.
constexpr EFI_GUID kStateGuid = {0x5C0E7A31, 0x2B9D, 0x4F46, {0x8A, 0x17, 0xC3, 0x60, 0x4D, 0xE2, 0x91, 0x05}};

// The PPIs of the checks, which nobody else installs.
constexpr EFI_GUID ProbeGuid(UINT8 Tag) {
  return {0x5C0E7A32, 0x2B9D, 0x4F46, {0x8A, 0x17, 0xC3, 0x60, 0x4D, 0xE2, 0x91, Tag}};
}
constexpr EFI_GUID kGuidA = ProbeGuid(0xA1);
constexpr EFI_GUID kGuidB = ProbeGuid(0xB1);
constexpr EFI_GUID kGuidC = ProbeGuid(0xC1);
constexpr EFI_GUID kGuidM = ProbeGuid(0xD1);  // the caller's copy is changed after the install
constexpr EFI_GUID kGuidX = ProbeGuid(0xE1);
constexpr EFI_GUID kGuidY = ProbeGuid(0xE2);
constexpr EFI_GUID kGuidLate = ProbeGuid(0xF1);   // dispatch notifications: installed last
constexpr EFI_GUID kGuidEarly = ProbeGuid(0xF2);  // installed first
constexpr EFI_GUID kGuidFinish = ProbeGuid(0xF3);
constexpr EFI_GUID kGuidRefused = ProbeGuid(0x0F);  // only ever in lists the core refuses

constexpr UINT32 kLongList = 300;  // entries of an unterminated list: more than any table holds
constexpr UINT32 kMaxFiles = 100;  // a walk of the volume that goes on longer has gone wrong

// PPI descriptors; A and B, X and Y form two-entry lists.
enum PPI : UINT32 { kPpiA, kPpiB, kPpiA2, kPpiB2, kPpiC, kPpiM, kPpiX, kPpiY, kPpiLate, kPpiEarly, kPpiFinish, kPpis };
struct DESCRIPTOR_SETUP {
  UINTN Flags;
  const EFI_GUID* Guid;
};
constexpr DESCRIPTOR_SETUP kPpiSetup[kPpis] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidA},
                                               {kPpiEnd, &kGuidB},
                                               {kPpiEnd, &kGuidA},
                                               {kPpiEnd, &kGuidB},
                                               {kPpiEnd, &kGuidC},
                                               {kPpiEnd, &kGuidM},
                                               {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidX},
                                               {kPpiEnd, &kGuidY},
                                               {kPpiEnd, &kGuidLate},
                                               {kPpiEnd, &kGuidEarly},
                                               {kPpiEnd, &kGuidFinish}};

// Notification descriptors; ListX and ListY form one list. The dispatch
// ones are registered OnLate first, then OnEarly, but queued OnEarly first.
enum NOTIFY : UINT32 {
  kOnB,      // callback registered once B is installed, run again by its reinstall
  kOnC,      // callback registered before C is installed
  kOnListX,  // callbacks registered as one list
  kOnListY,
  kOnRefused,    // dispatch notification that must never run
  kOnLate,       // dispatch notifications, queued in the order
  kOnEarly,      //   OnEarly, OnLate, OnLateAgain, Finish
  kOnLateAgain,  // registered once Late is installed
  kFinish,       // checks the others and prints the summary
  kNotifies
};
constexpr DESCRIPTOR_SETUP kNotifySetup[kNotifies] = {
    {kCallbackEnd, &kGuidB},     {kCallbackEnd, &kGuidC},       {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &kGuidX},
    {kCallbackEnd, &kGuidY},     {kDispatchEnd, &kGuidRefused}, {kDispatchEnd, &kGuidLate},
    {kDispatchEnd, &kGuidEarly}, {kDispatchEnd, &kGuidLate},    {kDispatchEnd, &kGuidFinish}};

struct NOTIFY_RUNS {
  UINT32 Runs;
  UINT32 EarlyRuns;  // runs before the entry point returned
  UINT32 Order;      // the place of its last run among all notification runs
  VOID* Ppi;         // of its last run
};

struct PROBE_STATE {
  EFI_PEI_PPI_DESCRIPTOR Published;
  PROBE_TALLY Tally;
  const EFI_PEI_SERVICES** PeiServices;
  BOOLEAN EntryReturned;
  UINT32 Sequence;          // notification runs so far
  UINT32 SequenceAtReturn;  // ... when the entry point returned
  UINT32 StrayRuns;         // runs of notifications in lists the core refused
  EFI_GUID Mutable;         // the GUID of PPI M, as its caller keeps it
  EFI_PEI_PPI_DESCRIPTOR Ppis[kPpis];
  UINT32 Interfaces[kPpis];  // the PPIs: only their addresses matter
  EFI_PEI_NOTIFY_DESCRIPTOR Notify[kNotifies];
  NOTIFY_RUNS Runs[kNotifies];
};

const EFI_PEI_SERVICES* Services(const PROBE_STATE& S) { return *S.PeiServices; }
VOID* Interface(PROBE_STATE& S, PPI P) { return &S.Interfaces[P]; }

// A PeiServices that is not the core's: a cell holding the right table.
struct FOREIGN_SERVICES {
  const EFI_PEI_SERVICES* Table;
  const EFI_PEI_SERVICES** PeiServices() { return &Table; }
};

VOID FinishChecks(PROBE_STATE& S);

// Every notification of the probe: counts the run on the record of its
// descriptor (a descriptor outside Notify is one the core should have refused).
EFI_STATUS EFIAPI RecordRun(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, VOID* Ppi) {
  PROBE_STATE* S = FindProbeState<PROBE_STATE>(PeiServices, &kStateGuid);
  if (S == NULL) return EFI_NOT_FOUND;
  ++S->Sequence;
  const UINT32 Offset = reinterpret_cast<UINT32>(Descriptor) - reinterpret_cast<UINT32>(S->Notify);
  if (Offset >= sizeof(S->Notify)) {
    ++S->StrayRuns;
    return EFI_SUCCESS;
  }
  const UINT32 Index = Offset / sizeof(EFI_PEI_NOTIFY_DESCRIPTOR);
  NOTIFY_RUNS& R = S->Runs[Index];
  ++R.Runs;
  if (!S->EntryReturned) ++R.EarlyRuns;
  R.Order = S->Sequence;
  R.Ppi = Ppi;
  if (Index == kFinish) FinishChecks(*S);
  return EFI_SUCCESS;
}

VOID SetUp(PROBE_STATE& S, const EFI_PEI_SERVICES** PeiServices) {
  S.Tally.Probe = "CoreProbe";
  S.PeiServices = PeiServices;
  S.Mutable = kGuidM;
  for (UINT32 P = 0; P < kPpis; ++P) S.Ppis[P] = {kPpiSetup[P].Flags, kPpiSetup[P].Guid, Interface(S, PPI(P))};
  S.Ppis[kPpiM].Guid = &S.Mutable;
  for (UINT32 N = 0; N < kNotifies; ++N) S.Notify[N] = {kNotifySetup[N].Flags, kNotifySetup[N].Guid, RecordRun};
}

// --- The services table and the memory services -----------------------------------

struct UNSERVED_MEMBER {
  const CHAR8* Name;
  UINT32 Offset;
};
constexpr UNSERVED_MEMBER kUnserved[] = {
    {"InstallPeiMemory", __builtin_offsetof(EFI_PEI_SERVICES, InstallPeiMemory)},
    {"AllocatePages", __builtin_offsetof(EFI_PEI_SERVICES, AllocatePages)},
    {"FfsFindFileByName", __builtin_offsetof(EFI_PEI_SERVICES, FfsFindFileByName)},
    {"FfsGetFileInfo", __builtin_offsetof(EFI_PEI_SERVICES, FfsGetFileInfo)},
    {"FfsGetVolumeInfo", __builtin_offsetof(EFI_PEI_SERVICES, FfsGetVolumeInfo)},
    {"RegisterForShadow", __builtin_offsetof(EFI_PEI_SERVICES, RegisterForShadow)},
    {"FindSectionData3", __builtin_offsetof(EFI_PEI_SERVICES, FindSectionData3)},
    {"FfsGetFileInfo2", __builtin_offsetof(EFI_PEI_SERVICES, FfsGetFileInfo2)},
    {"ResetSystem2", __builtin_offsetof(EFI_PEI_SERVICES, ResetSystem2)},
};
// An unserved member, called with as many arguments as any member takes.
typedef EFI_STATUS(EFIAPI* ANY_MEMBER)(UINTN, UINTN, UINTN, UINTN, UINTN, UINTN);

// The word just below the IDT, where PEIMs find PeiServices.
const EFI_PEI_SERVICES** ServicesBelowIdt() {
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINT32 Base;
  } Idtr;
  __asm__ volatile("sidt %0" : "=m"(Idtr));
  return *reinterpret_cast<const EFI_PEI_SERVICES** const*>(Idtr.Base - sizeof(UINT32));
}

VOID CheckServicesTable(PROBE_STATE& S) {
  const EFI_PEI_SERVICES* Table = Services(S);
  CheckPointer(S.Tally, "the word below the IDT", ServicesBelowIdt(), S.PeiServices);
  Check(S.Tally, "table signature \"PEI SERV\", low half", static_cast<UINT32>(Table->Hdr.Signature), 0x20494550);
  Check(S.Tally, "table signature, high half", static_cast<UINT32>(Table->Hdr.Signature >> 32), 0x56524553);
  Check(S.Tally, "table HeaderSize", Table->Hdr.HeaderSize, 0x84);
  for (const UNSERVED_MEMBER& M : kUnserved) {
    const ANY_MEMBER Member = *reinterpret_cast<const ANY_MEMBER*>(reinterpret_cast<const UINT8*>(Table) + M.Offset);
    Check(S.Tally, M.Name, Member(reinterpret_cast<UINTN>(S.PeiServices), 0, 0, 0, 0, 0), EFI_UNSUPPORTED);
  }
  CheckPointer(S.Tally, "CpuIo", Table->CpuIo, NULL);
  CheckPointer(S.Tally, "PciCfg", Table->PciCfg, NULL);
}

VOID CheckMemoryServices(PROBE_STATE& S) {
  UINT8 Bytes[16];
  const auto Fill = [&Bytes] {
    for (UINT32 I = 0; I < sizeof(Bytes); ++I) Bytes[I] = static_cast<UINT8>(I);
  };
  Fill();
  Services(S)->CopyMem(Bytes + 2, Bytes, 8);  // overlapping, upwards: 0..7 land at 2..9
  Check(S.Tally, "CopyMem up over its source, bytes 2 and 9", Bytes[2] | Bytes[9] << 8, 0x0700);
  Fill();
  Services(S)->CopyMem(Bytes, Bytes + 2, 8);  // overlapping, downwards: 2..9 land at 0..7
  Check(S.Tally, "CopyMem down over its source, bytes 0 and 7", Bytes[0] | Bytes[7] << 8, 0x0902);
  Fill();
  Services(S)->SetMem(Bytes + 1, 14, 0xEE);
  Check(S.Tally, "SetMem, bytes 0, 1, 14 and 15", Bytes[0] | Bytes[1] << 8 | Bytes[14] << 16 | Bytes[15] << 24,
        0x0FEEEE00);
}

// --- Calls the core must refuse, leaving nothing behind ------------------------------

struct REFUSAL {
  const CHAR8* What;
  EFI_STATUS (*Call)(PROBE_STATE& S);
  EFI_STATUS Want;
};

EFI_STATUS Install(PROBE_STATE& S, const EFI_PEI_PPI_DESCRIPTOR* List) {
  return Services(S)->InstallPpi(S.PeiServices, List);
}
EFI_STATUS Notify(PROBE_STATE& S, const EFI_PEI_NOTIFY_DESCRIPTOR* List) {
  return Services(S)->NotifyPpi(S.PeiServices, List);
}

constexpr REFUSAL kRefusals[] = {
    {"InstallPpi(NULL)", [](PROBE_STATE& S) { return Install(S, NULL); }, EFI_INVALID_PARAMETER},
    {"InstallPpi, no PPI flag",
     [](PROBE_STATE& S) {
       const EFI_PEI_PPI_DESCRIPTOR D = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidRefused, Interface(S, kPpiA)};
       return Install(S, &D);
     },
     EFI_INVALID_PARAMETER},
    {"InstallPpi, null GUID",
     [](PROBE_STATE& S) {
       const EFI_PEI_PPI_DESCRIPTOR D = {kPpiEnd, NULL, Interface(S, kPpiA)};
       return Install(S, &D);
     },
     EFI_INVALID_PARAMETER},
    {"InstallPpi, a sound entry then one without the PPI flag",
     [](PROBE_STATE& S) {
       const EFI_PEI_PPI_DESCRIPTOR D[2] = {
           {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidRefused, Interface(S, kPpiA)},
           {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidRefused, Interface(S, kPpiB)}};
       return Install(S, D);
     },
     EFI_INVALID_PARAMETER},
    {"InstallPpi, a list without end",
     [](PROBE_STATE& S) {
       EFI_PEI_PPI_DESCRIPTOR D[kLongList];
       for (EFI_PEI_PPI_DESCRIPTOR& E : D) E = {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidRefused, Interface(S, kPpiA)};
       return Install(S, D);
     },
     EFI_OUT_OF_RESOURCES},
    {"NotifyPpi(NULL)", [](PROBE_STATE& S) { return Notify(S, NULL); }, EFI_INVALID_PARAMETER},
    {"NotifyPpi, neither callback nor dispatch",
     [](PROBE_STATE& S) {
       const EFI_PEI_NOTIFY_DESCRIPTOR D = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kStateGuid, RecordRun};
       return Notify(S, &D);
     },
     EFI_INVALID_PARAMETER},
    {"NotifyPpi, null GUID",
     [](PROBE_STATE& S) {
       const EFI_PEI_NOTIFY_DESCRIPTOR D = {kCallbackEnd, NULL, RecordRun};
       return Notify(S, &D);
     },
     EFI_INVALID_PARAMETER},
    {"NotifyPpi, null function",
     [](PROBE_STATE& S) {
       const EFI_PEI_NOTIFY_DESCRIPTOR D = {kCallbackEnd, &kStateGuid, NULL};
       return Notify(S, &D);
     },
     EFI_INVALID_PARAMETER},
    // Callbacks on the installed state PPI: had the core taken any of them,
    // it would have run at once.
    {"NotifyPpi, a sound callback then an entry of neither kind",
     [](PROBE_STATE& S) {
       const EFI_PEI_NOTIFY_DESCRIPTOR D[2] = {{EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &kStateGuid, RecordRun},
                                               {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kStateGuid, RecordRun}};
       return Notify(S, D);
     },
     EFI_INVALID_PARAMETER},
    {"NotifyPpi, a list of callbacks without end",
     [](PROBE_STATE& S) {
       EFI_PEI_NOTIFY_DESCRIPTOR D[kLongList];
       for (EFI_PEI_NOTIFY_DESCRIPTOR& E : D) E = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &kStateGuid, RecordRun};
       return Notify(S, D);
     },
     EFI_OUT_OF_RESOURCES},
    {"LocatePpi, null GUID",
     [](PROBE_STATE& S) {
       VOID* Ppi = NULL;
       return Services(S)->LocatePpi(S.PeiServices, NULL, 0, NULL, &Ppi);
     },
     EFI_INVALID_PARAMETER},
    {"LocatePpi, null Ppi",
     [](PROBE_STATE& S) { return Services(S)->LocatePpi(S.PeiServices, &kStateGuid, 0, NULL, NULL); },
     EFI_INVALID_PARAMETER},
    {"ReInstallPpi, null old",
     [](PROBE_STATE& S) { return Services(S)->ReInstallPpi(S.PeiServices, NULL, &S.Ppis[kPpiA]); },
     EFI_INVALID_PARAMETER},
    {"ReInstallPpi, null new",
     [](PROBE_STATE& S) { return Services(S)->ReInstallPpi(S.PeiServices, &S.Published, NULL); },
     EFI_INVALID_PARAMETER},
    {"ReInstallPpi, new without the PPI flag",
     [](PROBE_STATE& S) {
       const EFI_PEI_PPI_DESCRIPTOR D = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidRefused, Interface(S, kPpiA)};
       return Services(S)->ReInstallPpi(S.PeiServices, &S.Published, &D);
     },
     EFI_INVALID_PARAMETER},
    {"ReInstallPpi, old never installed",
     [](PROBE_STATE& S) { return Services(S)->ReInstallPpi(S.PeiServices, &S.Ppis[kPpiA2], &S.Ppis[kPpiA]); },
     EFI_NOT_FOUND},
    // A PeiServices that is not the core's.
    {"InstallPpi, foreign PeiServices",
     [](PROBE_STATE& S) {
       FOREIGN_SERVICES F = {Services(S)};
       const EFI_PEI_PPI_DESCRIPTOR D = {kPpiEnd, &kGuidRefused, Interface(S, kPpiA)};
       return Services(S)->InstallPpi(F.PeiServices(), &D);
     },
     EFI_INVALID_PARAMETER},
    {"LocatePpi, foreign PeiServices",
     [](PROBE_STATE& S) {
       FOREIGN_SERVICES F = {Services(S)};
       VOID* Ppi = NULL;
       return Services(S)->LocatePpi(F.PeiServices(), &kStateGuid, 0, NULL, &Ppi);
     },
     EFI_INVALID_PARAMETER},
    {"CreateHob, null PeiServices",
     [](PROBE_STATE& S) {
       VOID* Hob = NULL;
       return Services(S)->CreateHob(NULL, EFI_HOB_TYPE_GUID_EXTENSION, 0x20, &Hob);
     },
     EFI_INVALID_PARAMETER},
    {"ReportStatusCode, foreign PeiServices",
     [](PROBE_STATE& S) {
       FOREIGN_SERVICES F = {Services(S)};
       return Services(S)->ReportStatusCode(F.PeiServices(), EFI_PROGRESS_CODE, 0, 0, NULL, NULL);
     },
     EFI_INVALID_PARAMETER},
};

VOID CheckRefusals(PROBE_STATE& S) {
  // Registered first: were a refused list taken in part, this would run.
  Check(S.Tally, "NotifyPpi, dispatch on the refused PPI", Notify(S, &S.Notify[kOnRefused]), EFI_SUCCESS);
  for (const REFUSAL& R : kRefusals) Check(S.Tally, R.What, R.Call(S), R.Want);
  VOID* Ppi = NULL;
  Check(S.Tally, "LocatePpi, the PPI of the refused lists",
        Services(S)->LocatePpi(S.PeiServices, &kGuidRefused, 0, NULL, &Ppi), EFI_NOT_FOUND);
  Check(S.Tally, "callbacks of refused lists run", S.StrayRuns, 0);
}

// --- The PPI database and callbacks -----------------------------------------------------

// LocatePpi's status, and the PPI and descriptor it gave (NULL when none).
struct LOCATED {
  EFI_STATUS Status;
  VOID* Ppi;
  EFI_PEI_PPI_DESCRIPTOR* Descriptor;
};
LOCATED Locate(PROBE_STATE& S, const EFI_GUID* Guid, UINTN Instance) {
  LOCATED L = {EFI_SUCCESS, NULL, NULL};
  L.Status = Services(S)->LocatePpi(S.PeiServices, Guid, Instance, &L.Descriptor, &L.Ppi);
  return L;
}

VOID CheckRuns(PROBE_STATE& S, const CHAR8* What, NOTIFY N, UINT32 Runs, PPI P) {
  Check(S.Tally, What, "runs", S.Runs[N].Runs, Runs);
  if (Runs != 0) CheckPointer(S.Tally, What, "its PPI", S.Runs[N].Ppi, Interface(S, P));
}

VOID CheckPpiDatabase(PROBE_STATE& S) {
  Check(S.Tally, "InstallPpi, list A B", Install(S, &S.Ppis[kPpiA]), EFI_SUCCESS);
  LOCATED L = Locate(S, &kGuidB, 0);
  Check(S.Tally, "LocatePpi B", L.Status, EFI_SUCCESS);
  CheckPointer(S.Tally, "LocatePpi B, its PPI", L.Ppi, Interface(S, kPpiB));
  CheckPointer(S.Tally, "LocatePpi B, its descriptor", L.Descriptor, &S.Ppis[kPpiB]);
  Check(S.Tally, "LocatePpi B, instance 1", Locate(S, &kGuidB, 1).Status, EFI_NOT_FOUND);
  VOID* Ppi = NULL;
  Check(S.Tally, "LocatePpi A, no descriptor wanted", Services(S)->LocatePpi(S.PeiServices, &kGuidA, 0, NULL, &Ppi),
        EFI_SUCCESS);
  CheckPointer(S.Tally, "LocatePpi A, its PPI", Ppi, Interface(S, kPpiA));
  // A second instance comes after the first.
  Check(S.Tally, "InstallPpi, A again", Install(S, &S.Ppis[kPpiA2]), EFI_SUCCESS);
  CheckPointer(S.Tally, "LocatePpi A, instance 0", Locate(S, &kGuidA, 0).Ppi, Interface(S, kPpiA));
  CheckPointer(S.Tally, "LocatePpi A, instance 1", Locate(S, &kGuidA, 1).Ppi, Interface(S, kPpiA2));
  // The core keeps its own copy of the GUID.
  Check(S.Tally, "InstallPpi M", Install(S, &S.Ppis[kPpiM]), EFI_SUCCESS);
  S.Mutable.Data1 ^= 0xFFFFFFFFu;
  Check(S.Tally, "LocatePpi M, after its caller's GUID changed", Locate(S, &kGuidM, 0).Status, EFI_SUCCESS);
  Check(S.Tally, "LocatePpi, the changed GUID", Locate(S, &S.Mutable, 0).Status, EFI_NOT_FOUND);
}

VOID CheckCallbacks(PROBE_STATE& S) {
  // On registration, for the PPI installed already.
  Check(S.Tally, "NotifyPpi, callback on installed B", Notify(S, &S.Notify[kOnB]), EFI_SUCCESS);
  CheckRuns(S, "callback on B, after its registration", kOnB, 1, kPpiB);
  // On installation.
  Check(S.Tally, "NotifyPpi, callback on C", Notify(S, &S.Notify[kOnC]), EFI_SUCCESS);
  CheckRuns(S, "callback on C, before C is installed", kOnC, 0, kPpiC);
  Check(S.Tally, "InstallPpi C", Install(S, &S.Ppis[kPpiC]), EFI_SUCCESS);
  CheckRuns(S, "callback on C, after InstallPpi C", kOnC, 1, kPpiC);
  // A list of two callbacks, run by a list of two PPIs.
  Check(S.Tally, "NotifyPpi, list of callbacks on X and Y", Notify(S, &S.Notify[kOnListX]), EFI_SUCCESS);
  Check(S.Tally, "InstallPpi, list X Y", Install(S, &S.Ppis[kPpiX]), EFI_SUCCESS);
  CheckRuns(S, "callback on X", kOnListX, 1, kPpiX);
  CheckRuns(S, "callback on Y", kOnListY, 1, kPpiY);
  // ReInstallPpi: B2 takes B's place and B's callback runs for it.
  Check(S.Tally, "ReInstallPpi B by B2", Services(S)->ReInstallPpi(S.PeiServices, &S.Ppis[kPpiB], &S.Ppis[kPpiB2]),
        EFI_SUCCESS);
  CheckRuns(S, "callback on B, after the reinstall", kOnB, 2, kPpiB2);
  CheckPointer(S.Tally, "LocatePpi B after the reinstall", Locate(S, &kGuidB, 0).Ppi, Interface(S, kPpiB2));
  Check(S.Tally, "LocatePpi B after the reinstall, instance 1", Locate(S, &kGuidB, 1).Status, EFI_NOT_FOUND);
  Check(S.Tally, "ReInstallPpi of B, no longer installed",
        Services(S)->ReInstallPpi(S.PeiServices, &S.Ppis[kPpiB], &S.Ppis[kPpiB2]), EFI_NOT_FOUND);
}

// --- HOBs and the boot mode -------------------------------------------------------------

// The hand-off information table that opens the HOB list.
struct PHIT {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  UINT64 EfiMemoryTop;
  UINT64 EfiMemoryBottom;
  UINT64 EfiFreeMemoryTop;
  UINT64 EfiFreeMemoryBottom;
  UINT64 EfiEndOfHobList;
};
static_assert(sizeof(PHIT) == 0x38);
constexpr UINT16 kHobTypeMemoryPool = 0x0007;

const EFI_HOB_GENERIC_HEADER* HobAt(UINT64 Address) {
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(static_cast<UINT32>(Address));
}

VOID CheckHobs(PROBE_STATE& S) {
  const EFI_PEI_SERVICES* Table = Services(S);
  VOID* List = NULL;
  Check(S.Tally, "GetHobList(NULL)", Table->GetHobList(S.PeiServices, NULL), EFI_INVALID_PARAMETER);
  Check(S.Tally, "GetHobList", Table->GetHobList(S.PeiServices, &List), EFI_SUCCESS);
  const PHIT* Phit = static_cast<const PHIT*>(List);
  Check(S.Tally, "PHIT type", Phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  Check(S.Tally, "PHIT version", Phit->Version, 9);
  VOID* Hob = NULL;
  Check(S.Tally, "CreateHob, length below a header", Table->CreateHob(S.PeiServices, 4, 7, &Hob),
        EFI_INVALID_PARAMETER);
  Check(S.Tally, "CreateHob, length 0xFFF9", Table->CreateHob(S.PeiServices, 4, 0xFFF9, &Hob), EFI_INVALID_PARAMETER);
  Check(S.Tally, "CreateHob, null Hob", Table->CreateHob(S.PeiServices, 4, 0x20, NULL), EFI_INVALID_PARAMETER);
  // A HOB is laid where the end-of-list HOB was, its length rounded up to
  // 8, with the end-of-list HOB and the PHIT moved behind it.
  const UINT32 End = static_cast<UINT32>(Phit->EfiEndOfHobList);
  Check(S.Tally, "CreateHob, length 0x19", Table->CreateHob(S.PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, 0x19, &Hob),
        EFI_SUCCESS);
  Check(S.Tally, "the HOB, where the list ended", reinterpret_cast<UINT32>(Hob), End);
  Check(S.Tally, "the HOB's type", static_cast<EFI_HOB_GENERIC_HEADER*>(Hob)->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  Check(S.Tally, "the HOB's length, rounded up", static_cast<EFI_HOB_GENERIC_HEADER*>(Hob)->HobLength, 0x20);
  Check(S.Tally, "PHIT EfiEndOfHobList, moved", static_cast<UINT32>(Phit->EfiEndOfHobList), End + 0x20);
  Check(S.Tally, "PHIT EfiFreeMemoryBottom, behind the end-of-list HOB", static_cast<UINT32>(Phit->EfiFreeMemoryBottom),
        End + 0x28);
  Check(S.Tally, "the end-of-list HOB's type", HobAt(End + 0x20)->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  Check(S.Tally, "the end-of-list HOB's length", HobAt(End + 0x20)->HobLength, sizeof(EFI_HOB_GENERIC_HEADER));
  // A pool is a memory-pool HOB: the caller gets the bytes behind its header.
  VOID* Pool = NULL;
  Check(S.Tally, "AllocatePool(5)", Table->AllocatePool(S.PeiServices, 5, &Pool), EFI_SUCCESS);
  Check(S.Tally, "the pool, behind its HOB's header", reinterpret_cast<UINT32>(Pool), End + 0x28);
  Check(S.Tally, "the pool HOB's type", HobAt(End + 0x20)->HobType, kHobTypeMemoryPool);
  Check(S.Tally, "the pool HOB's length, rounded up", HobAt(End + 0x20)->HobLength, 0x10);
  Check(S.Tally, "AllocatePool, null Buffer", Table->AllocatePool(S.PeiServices, 8, NULL), EFI_INVALID_PARAMETER);
  Check(S.Tally, "AllocatePool(0xFFF1), past a HOB's length", Table->AllocatePool(S.PeiServices, 0xFFF1, &Pool),
        EFI_OUT_OF_RESOURCES);
}

VOID CheckBootMode(PROBE_STATE& S) {
  const EFI_PEI_SERVICES* Table = Services(S);
  VOID* List = NULL;
  (void)Table->GetHobList(S.PeiServices, &List);
  EFI_BOOT_MODE Mode = 0xFF;
  Check(S.Tally, "GetBootMode(NULL)", Table->GetBootMode(S.PeiServices, NULL), EFI_INVALID_PARAMETER);
  Check(S.Tally, "GetBootMode", Table->GetBootMode(S.PeiServices, &Mode), EFI_SUCCESS);
  Check(S.Tally, "the boot mode: full configuration", Mode, 0x00);
  Check(S.Tally, "SetBootMode(0x11)", Table->SetBootMode(S.PeiServices, 0x11), EFI_SUCCESS);
  (void)Table->GetBootMode(S.PeiServices, &Mode);
  Check(S.Tally, "GetBootMode after SetBootMode", Mode, 0x11);
  Check(S.Tally, "PHIT BootMode after SetBootMode", static_cast<const PHIT*>(List)->BootMode, 0x11);
  (void)Table->SetBootMode(S.PeiServices, 0x00);
}

// --- The FFS services ---------------------------------------------------------------------

// Files of Type in Volume, each checked for its type; *Found is set when
// one of them is File. Past the last one the handle must stay as it was.
UINT32 CountFiles(PROBE_STATE& S, EFI_PEI_FV_HANDLE Volume, EFI_FV_FILETYPE Type, EFI_PEI_FILE_HANDLE File,
                  BOOLEAN* Found) {
  UINT32 Count = 0;
  EFI_PEI_FILE_HANDLE Next = NULL;
  while (Services(S)->FfsFindNextFile(S.PeiServices, Type, Volume, &Next) == EFI_SUCCESS && Count < kMaxFiles) {
    ++Count;
    Check(S.Tally, "FfsFindNextFile, the type of a file found", static_cast<const EFI_FFS_FILE_HEADER*>(Next)->Type,
          Type);
    if (Next == File) *Found = TRUE;
  }
  const EFI_PEI_FILE_HANDLE Last = Next;
  Check(S.Tally, "FfsFindNextFile past the last file", Services(S)->FfsFindNextFile(S.PeiServices, Type, Volume, &Next),
        EFI_NOT_FOUND);
  CheckPointer(S.Tally, "FfsFindNextFile past the last file, the handle", Next, Last);
  return Count;
}

VOID CheckFfs(PROBE_STATE& S, EFI_PEI_FILE_HANDLE Own) {
  const EFI_PEI_SERVICES* Table = Services(S);
  EFI_PEI_FV_HANDLE Volume = NULL;
  Check(S.Tally, "FfsFindNextVolume(0)", Table->FfsFindNextVolume(S.PeiServices, 0, &Volume), EFI_SUCCESS);
  Check(S.Tally, "volume 0, the boot firmware volume", reinterpret_cast<UINT32>(Volume), flash_layout::kBfvBase);
  EFI_PEI_FV_HANDLE Other = NULL;
  Check(S.Tally, "FfsFindNextVolume(1)", Table->FfsFindNextVolume(S.PeiServices, 1, &Other), EFI_NOT_FOUND);
  Check(S.Tally, "FfsFindNextVolume, null handle", Table->FfsFindNextVolume(S.PeiServices, 0, NULL),
        EFI_INVALID_PARAMETER);
  BOOLEAN OwnFound = FALSE, Unused = FALSE;
  (void)CountFiles(S, Volume, EFI_FV_FILETYPE_PEIM, Own, &OwnFound);
  Check(S.Tally, "FfsFindNextFile, the probe among the PEIMs", OwnFound, TRUE);
  Check(S.Tally, "FfsFindNextFile, PEI core files", CountFiles(S, Volume, EFI_FV_FILETYPE_PEI_CORE, NULL, &Unused), 1);
  EFI_PEI_FILE_HANDLE File = NULL;
  Check(S.Tally, "FfsFindNextFile, another volume",
        Table->FfsFindNextFile(S.PeiServices, EFI_FV_FILETYPE_ALL,
                               reinterpret_cast<EFI_PEI_FV_HANDLE>(flash_layout::kNvStorageBase), &File),
        EFI_INVALID_PARAMETER);
  File = static_cast<UINT8*>(Own) + 8;
  Check(S.Tally, "FfsFindNextFile, a handle inside a file",
        Table->FfsFindNextFile(S.PeiServices, EFI_FV_FILETYPE_ALL, Volume, &File), EFI_INVALID_PARAMETER);
  Check(S.Tally, "FfsFindNextFile, null handle",
        Table->FfsFindNextFile(S.PeiServices, EFI_FV_FILETYPE_ALL, Volume, NULL), EFI_INVALID_PARAMETER);
  VOID* Data = NULL;
  Check(S.Tally, "FfsFindSectionData, the probe's name",
        Table->FfsFindSectionData(S.PeiServices, EFI_SECTION_USER_INTERFACE, Own, &Data), EFI_SUCCESS);
  const CHAR8 Name[] = "CoreProbePei";
  UINT32 Same = 0;
  for (UINT32 I = 0; I < sizeof(Name) && Data != NULL; ++I) Same += static_cast<const CHAR16*>(Data)[I] == Name[I];
  Check(S.Tally, "the probe's name, CoreProbePei", Same, sizeof(Name));
  Check(S.Tally, "FfsFindSectionData, a section the probe lacks",
        Table->FfsFindSectionData(S.PeiServices, EFI_SECTION_PEI_DEPEX, Own, &Data), EFI_NOT_FOUND);
  Check(S.Tally, "FfsFindSectionData, a handle inside a file",
        Table->FfsFindSectionData(S.PeiServices, EFI_SECTION_TE, static_cast<UINT8*>(Own) + 4, &Data),
        EFI_INVALID_PARAMETER);
  Check(S.Tally, "FfsFindSectionData, null data", Table->FfsFindSectionData(S.PeiServices, EFI_SECTION_TE, Own, NULL),
        EFI_INVALID_PARAMETER);
}

// --- Dispatch notifications -------------------------------------------------------------

// Registered OnLate then OnEarly; Early installed before Late, so OnEarly
// is queued first; OnLateAgain, registered once Late is installed, third;
// Finish last. None may run before the entry point returns.
VOID QueueDispatchNotifications(PROBE_STATE& S) {
  Check(S.Tally, "NotifyPpi, dispatch on Late", Notify(S, &S.Notify[kOnLate]), EFI_SUCCESS);
  Check(S.Tally, "NotifyPpi, dispatch on Early", Notify(S, &S.Notify[kOnEarly]), EFI_SUCCESS);
  Check(S.Tally, "InstallPpi Early", Install(S, &S.Ppis[kPpiEarly]), EFI_SUCCESS);
  Check(S.Tally, "InstallPpi Late", Install(S, &S.Ppis[kPpiLate]), EFI_SUCCESS);
  Check(S.Tally, "NotifyPpi, dispatch on installed Late", Notify(S, &S.Notify[kOnLateAgain]), EFI_SUCCESS);
  Check(S.Tally, "NotifyPpi, dispatch on Finish", Notify(S, &S.Notify[kFinish]), EFI_SUCCESS);
  Check(S.Tally, "InstallPpi Finish", Install(S, &S.Ppis[kPpiFinish]), EFI_SUCCESS);
}

struct DISPATCH_EXPECTED {
  const CHAR8* What;
  NOTIFY Notification;
  PPI Ppi;
};
constexpr DISPATCH_EXPECTED kDispatchOrder[] = {
    {"dispatch on Early", kOnEarly, kPpiEarly},
    {"dispatch on Late", kOnLate, kPpiLate},
    {"dispatch on Late, registered after its install", kOnLateAgain, kPpiLate},
    {"dispatch on Finish", kFinish, kPpiFinish},
};

// Run by the Finish notification: the deferred checks, then the summary.
VOID FinishChecks(PROBE_STATE& S) {
  UINT32 Place = S.SequenceAtReturn;
  for (const DISPATCH_EXPECTED& D : kDispatchOrder) {
    const NOTIFY_RUNS& R = S.Runs[D.Notification];
    Check(S.Tally, D.What, "runs", R.Runs, 1);
    Check(S.Tally, D.What, "runs before the entry returned", R.EarlyRuns, 0);
    Check(S.Tally, D.What, "its place among the runs", R.Order, ++Place);
    CheckPointer(S.Tally, D.What, "its PPI", R.Ppi, Interface(S, D.Ppi));
  }
  Check(S.Tally, "dispatch on the refused PPI", "runs", S.Runs[kOnRefused].Runs, 0);
  Check(S.Tally, "notifications of refused lists", S.StrayRuns, 0);
  PrintSummary(S.Tally);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI CoreProbeEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices) {
  PROBE_STATE* S = CreateProbeState<PROBE_STATE>(PeiServices, &kStateGuid);
  if (S == NULL) {
    SerialPrint("CoreProbe: FAILED its state could not be created\n");
    return EFI_OUT_OF_RESOURCES;
  }
  SetUp(*S, PeiServices);
  CheckServicesTable(*S);
  CheckMemoryServices(*S);
  CheckRefusals(*S);
  CheckPpiDatabase(*S);
  CheckCallbacks(*S);
  CheckHobs(*S);
  CheckBootMode(*S);
  CheckFfs(*S, FileHandle);
  QueueDispatchNotifications(*S);
  S->SequenceAtReturn = S->Sequence;
  S->EntryReturned = TRUE;
  return EFI_SUCCESS;
}
