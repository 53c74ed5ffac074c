// What the PEI core probes share: a tally of checks that prints one line per
// failed check and a summary line on COM1, and the probe's state block. A
// PEIM has no writable data of its own, and what its notifications need
// outlives its entry's stack, so the state lives in pool memory and is
// published as a PPI: a notification finds it again with LocatePpi.
//
// Lines, for the boot tests to match:
//   "<Probe>: FAILED <what>: 0x<got>, wanted 0x<want>"  (pointers as their address)
//   "<Probe>: <n> checks, <m> failed"
#pragma once
#include <Library/PrintLib.h>
#include <PiPei.h>

struct PROBE_TALLY {
  const CHAR8* Probe;  // the name that starts each line
  UINT32 Checks;
  UINT32 Failed;
};

// What may come in two parts, "<What>, <Aspect>", for the checks of a table row.
inline VOID Check(PROBE_TALLY& Tally, const CHAR8* What, const CHAR8* Aspect, UINT32 Got, UINT32 Want) {
  ++Tally.Checks;
  if (Got == Want) return;
  ++Tally.Failed;
  SerialPrint("%a: FAILED %a%a%a: 0x%08X, wanted 0x%08X\n", Tally.Probe, What, Aspect ? ", " : "", Aspect ? Aspect : "",
              Got, Want);
}

inline VOID Check(PROBE_TALLY& Tally, const CHAR8* What, UINT32 Got, UINT32 Want) {
  Check(Tally, What, NULL, Got, Want);
}

// A check of a pointer (this is a 32-bit firmware).
inline VOID CheckPointer(PROBE_TALLY& Tally, const CHAR8* What, const CHAR8* Aspect, const VOID* Got,
                         const VOID* Want) {
  Check(Tally, What, Aspect, reinterpret_cast<UINT32>(Got), reinterpret_cast<UINT32>(Want));
}

inline VOID CheckPointer(PROBE_TALLY& Tally, const CHAR8* What, const VOID* Got, const VOID* Want) {
  CheckPointer(Tally, What, NULL, Got, Want);
}

inline VOID PrintSummary(const PROBE_TALLY& Tally) {
  SerialPrint("%a: %u checks, %u failed\n", Tally.Probe, Tally.Checks, Tally.Failed);
}

inline constexpr UINTN kPpiEnd = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
inline constexpr UINTN kCallbackEnd = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
inline constexpr UINTN kDispatchEnd = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// Zeroed pool memory for a STATE that begins with its own PPI descriptor,
// installed under Name with the state as the PPI; NULL when either fails.
template <typename STATE>
STATE* CreateProbeState(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Name) {
  VOID* Memory = NULL;
  if ((*PeiServices)->AllocatePool(PeiServices, sizeof(STATE), &Memory) != EFI_SUCCESS) return NULL;
  (*PeiServices)->SetMem(Memory, sizeof(STATE), 0);
  STATE* State = static_cast<STATE*>(Memory);
  State->Published = {kPpiEnd, Name, State};
  if ((*PeiServices)->InstallPpi(PeiServices, &State->Published) != EFI_SUCCESS) return NULL;
  return State;
}

template <typename STATE>
STATE* FindProbeState(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Name) {
  VOID* Ppi = NULL;
  if ((*PeiServices)->LocatePpi(PeiServices, Name, 0, NULL, &Ppi) != EFI_SUCCESS) return NULL;
  return static_cast<STATE*>(Ppi);
}
