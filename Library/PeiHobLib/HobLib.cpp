// The HOB list: its start, the GUID-extension HOB searches of the level gate,
// and the creation of the error-level HOB.
#include <Guid/DebugMessageConfig.h>
#include <Guid/DebugSwitchHob.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesTablePointerLib.h>

namespace {

constexpr UINT16 kErrorLevelHobDataLength = sizeof(ERROR_LEVEL_HOB_DATA);
constexpr UINT16 kErrorLevelHobLength = sizeof(EFI_HOB_GUID_TYPE) + kErrorLevelHobDataLength;
static_assert(kErrorLevelHobLength == 0x20);

const EFI_HOB_GENERIC_HEADER* NextHob(const EFI_HOB_GENERIC_HEADER* Hob) {
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const UINT8*>(Hob) + Hob->HobLength);
}

// A HOB too short to hold its own header cannot lead to the next one: the
// walk ends there, as at the end of the list, instead of circling forever.
bool CanAdvance(const EFI_HOB_GENERIC_HEADER* Hob) {
  return Hob->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER);
}

}  // namespace

VOID* FetchHobList() {
  VOID* HobList = NULL;
  const EFI_PEI_SERVICES** PeiServices = ReadPeiServicesPointer();
  if (PeiServices != NULL) {
    EFI_STATUS Status = (*PeiServices)->GetHobList(PeiServices, &HobList);
    // The report of this failure passes a level gate that must not come back
    // here, or a lasting failure would be reported without end.
    ASSERT_EFI_ERROR_QUIET_GATE(Status);
  }
  CHECK_ASSERT(HobList != NULL, "HobList != ((void *) 0)");
  return HobList;
}

VOID* PeekHobList() {
  const EFI_PEI_SERVICES** PeiServices = PeekPeiServicesPointer();
  if (PeiServices == NULL) {
    return NULL;
  }
  // Like FetchHobList, the pointer the service left counts whatever its
  // status; only the report of a failure is left out.
  VOID* HobList = NULL;
  (void)(*PeiServices)->GetHobList(PeiServices, &HobList);
  return HobList;
}

VOID* FindHobOfType(const VOID* HobStart) {
  if (!CHECK_ASSERT(HobStart != NULL, "HobStart != ((void *) 0)")) {
    return NULL;
  }
  const EFI_HOB_GENERIC_HEADER* Hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(HobStart);
  for (;;) {
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return NULL;
    }
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      return const_cast<EFI_HOB_GENERIC_HEADER*>(Hob);
    }
    if (!CanAdvance(Hob)) {
      return NULL;
    }
    Hob = NextHob(Hob);
  }
}

VOID* FindGuidHob(const VOID* HobStart) {
  const EFI_HOB_GUID_TYPE* Hob = static_cast<const EFI_HOB_GUID_TYPE*>(FindHobOfType(HobStart));
  while (Hob != NULL) {
    if (GuidsEqual(&DEBUG_SWITCH_HOB_GUID, &Hob->Name)) {
      return const_cast<EFI_HOB_GUID_TYPE*>(Hob);
    }
    if (!CanAdvance(&Hob->Header)) {
      return NULL;
    }
    Hob = static_cast<const EFI_HOB_GUID_TYPE*>(FindHobOfType(NextHob(&Hob->Header)));
  }
  return NULL;
}

VOID* CreateHobOfType(UINT16 Length) {
  VOID* Hob = NULL;
  const EFI_PEI_SERVICES** PeiServices = ReadPeiServicesPointer();
  if (PeiServices != NULL) {
    EFI_STATUS Status = (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, Length, &Hob);
    if (EFI_ERROR(Status)) {
      Hob = NULL;
    }
  }
  CHECK_ASSERT(Hob != NULL, "Hob != ((void *) 0)");
  return Hob;
}

VOID* AddGuidDataHob(const VOID* Data) {
  // The data length is fixed at 8, so only the pointer can fail the check;
  // without data no HOB is made.
  if (!CHECK_ASSERT(Data != NULL, "Data != ((void *) 0) || DataLength == 0")) {
    return NULL;
  }
  EFI_HOB_GUID_TYPE* Hob = static_cast<EFI_HOB_GUID_TYPE*>(CreateHobOfType(kErrorLevelHobLength));
  if (Hob == NULL) {
    return NULL;
  }
  CopyGuidValue(&Hob->Name, &DEBUG_MESSAGE_CONFIG_GUID);
  return CopyBytes(Hob + 1, Data, kErrorLevelHobDataLength);
}
