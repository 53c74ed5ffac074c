// CoreProbeMemoryPei: a PEIM that fills the PEI core's free memory with HOBs
// up to its last byte, then checks that a HOB that fits exactly is taken,
// anything more is refused with EFI_OUT_OF_RESOURCES, and the PHIT and the
// end-of-list HOB end exactly at the top of free memory. It leaves no memory
// for anything after it, so it is the last PEIM of its boot. Its lines:
//   "CoreProbeMemory: <n> checks, <m> failed"
// after one "CoreProbeMemory: FAILED ..." line per failed check.
#include "CoreProbeCheck.h"

namespace {

// The PHIT's fields from EfiFreeMemoryTop on.
struct PHIT_FREE_MEMORY {
  UINT64 EfiFreeMemoryTop;
  UINT64 EfiFreeMemoryBottom;
  UINT64 EfiEndOfHobList;
};
constexpr UINT32 kPhitFreeMemoryOffset = 0x20;

constexpr UINT16 kHobTypeUnused = 0xFFFE;
constexpr UINT16 kHobTypeMemoryPool = 0x0007;
constexpr UINT16 kMaxHobLength = 0xFFF8;
constexpr UINT32 kLeftForLast = 0x1000;  // free bytes left for the exact-fit checks
constexpr UINT32 kFillLimit = 64;        // HOBs of the fill: more than the memory holds

const PHIT_FREE_MEMORY* FreeMemory(const EFI_PEI_SERVICES** PeiServices) {
  VOID* List = NULL;
  if ((*PeiServices)->GetHobList(PeiServices, &List) != EFI_SUCCESS) return NULL;
  return reinterpret_cast<const PHIT_FREE_MEMORY*>(static_cast<const UINT8*>(List) + kPhitFreeMemoryOffset);
}

UINT32 FreeBytes(const PHIT_FREE_MEMORY* Free) {
  return static_cast<UINT32>(Free->EfiFreeMemoryTop - Free->EfiFreeMemoryBottom);
}

EFI_STATUS CreateUnusedHob(const EFI_PEI_SERVICES** PeiServices, UINT32 Length) {
  VOID* Hob = NULL;
  return (*PeiServices)->CreateHob(PeiServices, kHobTypeUnused, static_cast<UINT16>(Length), &Hob);
}

// The largest pool a HOB can carry, and one byte more.
VOID CheckPoolBound(PROBE_TALLY& Tally, const EFI_PEI_SERVICES** PeiServices) {
  VOID* Pool = NULL;
  Check(Tally, "AllocatePool(0xFFF1)", (*PeiServices)->AllocatePool(PeiServices, 0xFFF1, &Pool), EFI_OUT_OF_RESOURCES);
  Check(Tally, "AllocatePool(0xFFF0)", (*PeiServices)->AllocatePool(PeiServices, 0xFFF0, &Pool), EFI_SUCCESS);
  const EFI_HOB_GENERIC_HEADER* Hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(Pool) - 1;
  Check(Tally, "AllocatePool(0xFFF0), its HOB's type", Pool != NULL ? Hob->HobType : 0, kHobTypeMemoryPool);
  Check(Tally, "AllocatePool(0xFFF0), its HOB's length", Pool != NULL ? Hob->HobLength : 0, kMaxHobLength);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI CoreProbeMemoryEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  PROBE_TALLY Tally = {"CoreProbeMemory", 0, 0};
  const PHIT_FREE_MEMORY* Free = FreeMemory(PeiServices);
  if (Free == NULL) {
    SerialPrint("CoreProbeMemory: FAILED GetHobList\n");
    return EFI_NOT_FOUND;
  }
  const UINT64 Top = Free->EfiFreeMemoryTop;
  CheckPoolBound(Tally, PeiServices);
  // Fill down to kLeftForLast free bytes.
  for (UINT32 Hobs = 0; FreeBytes(Free) > kLeftForLast && Hobs < kFillLimit; ++Hobs) {
    const UINT32 Over = FreeBytes(Free) - kLeftForLast;
    Check(Tally, "CreateHob, filling free memory",
          CreateUnusedHob(PeiServices, Over < kMaxHobLength ? Over : kMaxHobLength), EFI_SUCCESS);
  }
  Check(Tally, "free bytes left by the fill", FreeBytes(Free), kLeftForLast);
  // The end-of-list HOB keeps its 8 bytes: a HOB of all the free bytes fits
  // exactly, 8 more do not.
  Check(Tally, "CreateHob, 1 byte more than is free", CreateUnusedHob(PeiServices, kLeftForLast + 1),
        EFI_OUT_OF_RESOURCES);
  Check(Tally, "CreateHob, all that is free", CreateUnusedHob(PeiServices, kLeftForLast), EFI_SUCCESS);
  Check(Tally, "PHIT EfiFreeMemoryBottom, at the top", static_cast<UINT32>(Free->EfiFreeMemoryBottom),
        static_cast<UINT32>(Top));
  Check(Tally, "PHIT EfiFreeMemoryTop, unmoved", static_cast<UINT32>(Free->EfiFreeMemoryTop), static_cast<UINT32>(Top));
  const UINT32 End = static_cast<UINT32>(Free->EfiEndOfHobList);
  Check(Tally, "PHIT EfiEndOfHobList, just below the top", End, static_cast<UINT32>(Top) - 8);
  Check(Tally, "the end-of-list HOB's type", reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(End)->HobType,
        EFI_HOB_TYPE_END_OF_HOB_LIST);
  Check(Tally, "CreateHob, a bare header with nothing free", CreateUnusedHob(PeiServices, 8), EFI_OUT_OF_RESOURCES);
  VOID* Pool = NULL;
  Check(Tally, "AllocatePool(0) with nothing free", (*PeiServices)->AllocatePool(PeiServices, 0, &Pool),
        EFI_OUT_OF_RESOURCES);
  PrintSummary(Tally);
  return EFI_SUCCESS;
}
