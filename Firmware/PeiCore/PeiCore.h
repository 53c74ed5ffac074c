// The PEI core's private data and the functions its parts share. The core
// runs in place from read-only flash, so everything it keeps lives in one
// PEI_CORE_INSTANCE that it carves off the top of PeiTemporaryRam; each
// service finds it again from the PeiServices argument (the instance holds
// the cell that PeiServices points at).
#pragma once
#include <Pi/PiFirmwareVolume.h>
#include <Pi/PiSecPeiHandOff.h>
#include <PiPei.h>

#include "PeiHobTypes.h"

// --- Bounds --------------------------------------------------------------------
// Tables are fixed arrays; a request that does not fit is refused with
// EFI_OUT_OF_RESOURCES before anything changes.
inline constexpr UINT32 kMaxPpis = 256;             // installed PPIs
inline constexpr UINT32 kMaxNotifications = 128;    // registered notifications
inline constexpr UINT32 kMaxPendingDispatch = 256;  // dispatch notifications waiting to run
inline constexpr UINT32 kMaxListEntries = 256;      // entries of one PPI or notification list
inline constexpr UINT32 kMaxPeims = 64;             // PEIMs in the boot firmware volume
// A notification that keeps re-queueing itself, or callbacks that install
// what triggers them again, would never end: past these the core gives up.
inline constexpr UINT32 kMaxNotificationRuns = 10000;  // as the emulated platform bounds them
inline constexpr UINT32 kMaxNotificationDepth = 16;

inline constexpr UINT32 kPeiCoreSignature = 0x45524F43;  // "CORE"
// The PEI services table: "PEI SERV", revision 1.70.
inline constexpr UINT64 kPeiServicesSignature = 0x5652455320494550ull;
inline constexpr UINT32 kPeiServicesRevision = (1u << 16) | 70;

struct PEI_PPI_RECORD {
  EFI_GUID Name;  // copied at install: lookups never depend on the PEIM's memory
  const EFI_PEI_PPI_DESCRIPTOR* Descriptor;
  VOID* Ppi;
};

struct PEI_NOTIFY_RECORD {
  EFI_GUID Name;
  const EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
  BOOLEAN Callback;  // else a dispatch notification
};

struct PEI_PENDING_DISPATCH {
  UINT32 Notification;  // index into Notifications
  VOID* Ppi;
};

enum class PEIM_STATE : UINT8 {
  NotDispatched,
  Started,          // its entry point ran (or the core tried and gave up on its image)
  DepexMalformed,   // never dispatchable: its expression cannot be evaluated
};

struct PEI_CORE_INSTANCE {
  UINT32 Signature;
  // PeiServices, as every PEIM gets it, is the address of this cell.
  const EFI_PEI_SERVICES* ServicesCell;
  EFI_PEI_SERVICES Services;

  const EFI_FIRMWARE_VOLUME_HEADER* Bfv;
  EFI_BOOT_MODE BootMode;

  // The HOB list: PHIT at the bottom of PeiTemporaryRam, the end-of-list HOB
  // at HobEnd; free memory from HobEnd + 8 up to FreeTop, where pages are
  // taken downwards. The core trusts its own copy, not the PHIT's.
  EFI_HOB_HANDOFF_INFO_TABLE* Phit;
  UINT32 HobEnd;
  UINT32 FreeTop;
  UINT32 MemoryTop;

  UINT32 PpiCount;
  PEI_PPI_RECORD Ppis[kMaxPpis];
  UINT32 NotificationCount;
  PEI_NOTIFY_RECORD Notifications[kMaxNotifications];
  // A FIFO ring; Reserved counts the places promised to an install or
  // registration still firing its notifications.
  UINT32 PendingHead;
  UINT32 PendingCount;
  UINT32 PendingReserved;
  PEI_PENDING_DISPATCH Pending[kMaxPendingDispatch];
  UINT32 NotificationRuns;
  UINT32 NotificationDepth;

  UINT32 PeimCount;
  PEIM_STATE PeimStates[kMaxPeims];
};

// --- PeiMain.cpp ----------------------------------------------------------------
// The instance behind a PeiServices argument; NULL when it is not the core's.
PEI_CORE_INSTANCE* InstanceFromServices(const EFI_PEI_SERVICES** PeiServices);
// "PEI core: <Why>", the debug exit for a core failure, halt.
[[noreturn]] VOID PeiCoreFail(const CHAR8* Why);
VOID ZeroBytes(VOID* Buffer, UINTN Length);
VOID CopyBytes(VOID* Destination, const VOID* Source, UINTN Length);

// --- PpiDatabase.cpp ---------------------------------------------------------------
EFI_STATUS InstallPpiList(PEI_CORE_INSTANCE* Core, const EFI_PEI_PPI_DESCRIPTOR* List);
BOOLEAN PpiInstalled(const PEI_CORE_INSTANCE* Core, const EFI_GUID* Name);
// Runs the dispatch notifications that are due, oldest first, until none is.
VOID RunPendingDispatch(PEI_CORE_INSTANCE* Core);
EFI_STATUS EFIAPI PeiInstallPpi(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_PPI_DESCRIPTOR* PpiList);
EFI_STATUS EFIAPI PeiReInstallPpi(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                  const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
EFI_STATUS EFIAPI PeiLocatePpi(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, UINTN Instance,
                               EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, VOID** Ppi);
EFI_STATUS EFIAPI PeiNotifyPpi(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);

// --- HobServices.cpp ---------------------------------------------------------------
// Lays the PHIT and the end-of-list HOB at Base, with free memory up to
// FreeTop and the PHIT's memory up to MemoryTop; FALSE when there is no room.
BOOLEAN InitializeHobList(PEI_CORE_INSTANCE* Core, UINT32 Base, UINT32 FreeTop, UINT32 MemoryTop);
EFI_STATUS CreateHob(PEI_CORE_INSTANCE* Core, UINT16 Type, UINT16 Length, VOID** Hob);
// Takes Size bytes (rounded up to whole pages) from the top of free memory,
// aligned to Alignment (a power of two, at least a page), leaving room for a
// HOB of HobRoom bytes below them.
EFI_STATUS AllocatePagesTop(PEI_CORE_INSTANCE* Core, UINT32 Size, UINT32 Alignment, UINT32 HobRoom,
                            UINT32* Address, UINT32* Length);
// Gives back the pages AllocatePagesTop handed out last.
VOID ReleasePagesTop(PEI_CORE_INSTANCE* Core, UINT32 Address, UINT32 Length);
EFI_STATUS EFIAPI PeiGetBootMode(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE* BootMode);
EFI_STATUS EFIAPI PeiSetBootMode(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE BootMode);
EFI_STATUS EFIAPI PeiGetHobList(const EFI_PEI_SERVICES** PeiServices, VOID** HobList);
EFI_STATUS EFIAPI PeiCreateHob(const EFI_PEI_SERVICES** PeiServices, UINT16 Type, UINT16 Length, VOID** Hob);
EFI_STATUS EFIAPI PeiAllocatePool(const EFI_PEI_SERVICES** PeiServices, UINTN Size, VOID** Buffer);

// --- FfsServices.cpp ---------------------------------------------------------------
// True when File is a file of the boot firmware volume (found by walking it).
BOOLEAN IsBfvFile(const PEI_CORE_INSTANCE* Core, const VOID* File);
EFI_STATUS EFIAPI PeiFfsFindNextVolume(const EFI_PEI_SERVICES** PeiServices, UINTN Instance,
                                       EFI_PEI_FV_HANDLE* VolumeHandle);
EFI_STATUS EFIAPI PeiFfsFindNextFile(const EFI_PEI_SERVICES** PeiServices, EFI_FV_FILETYPE SearchType,
                                     EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE* FileHandle);
EFI_STATUS EFIAPI PeiFfsFindSectionData(const EFI_PEI_SERVICES** PeiServices, EFI_SECTION_TYPE SectionType,
                                        EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData);

// --- MiscServices.cpp --------------------------------------------------------------
VOID EFIAPI PeiCopyMem(VOID* Destination, VOID* Source, UINTN Length);
VOID EFIAPI PeiSetMem(VOID* Buffer, UINTN Size, UINT8 Value);
EFI_STATUS EFIAPI PeiReportStatusCode(const EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE Type,
                                      EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId,
                                      const EFI_STATUS_CODE_DATA* Data);
EFI_STATUS EFIAPI PeiResetSystem(const EFI_PEI_SERVICES** PeiServices);
// Every member the core does not serve.
EFI_STATUS EFIAPI PeiUnsupportedService();

// --- Depex.cpp -----------------------------------------------------------------------
enum class DEPEX_VALUE : UINT8 { Holds, DoesNotHold, Malformed };
DEPEX_VALUE EvaluateDepex(const PEI_CORE_INSTANCE* Core, const UINT8* Depex, UINT32 Size);

// --- ImageLoader.cpp ----------------------------------------------------------------
// Finds File's image, runs it in place or loads it into RAM, prints its
// "Loading PEIM" line and calls its entry point. FALSE (after one line that
// says why) when it could not be started.
BOOLEAN StartPeim(PEI_CORE_INSTANCE* Core, const EFI_FFS_FILE_HEADER* File);
// The file's user-interface name (UCS-2, not necessarily NUL-ended) and its
// length in characters; Length 0 when it has none.
VOID PeimName(const EFI_FFS_FILE_HEADER* File, const CHAR16** Name, UINT32* Length);
// "<Prefix><GUID> (<name>)<Rest>", the name "-" when the file has none.
VOID PrintPeim(const CHAR8* Prefix, const EFI_FFS_FILE_HEADER* File, const CHAR8* Rest);

// --- Dispatcher.cpp ------------------------------------------------------------------
// Dispatches the PEIMs of the boot firmware volume until a pass starts none,
// then prints one line for each left over.
VOID DispatchPeims(PEI_CORE_INSTANCE* Core);

// --- HobPrint.cpp --------------------------------------------------------------------
// "HOB list at 0x...:" then one line per HOB, as `pei-emu run` prints them.
VOID PrintHobList(const PEI_CORE_INSTANCE* Core);
