// The HOB list and the memory of PeiTemporaryRam: the PHIT first, HOBs
// created back to back behind it with the end-of-list HOB always last, and
// pages for loaded images taken from the top of free memory downwards. The
// boot mode lives in the PHIT as well.
#include "PeiCore.h"

namespace {

constexpr UINT32 kPageSize = 0x1000;

UINT32 RoundUp(UINT32 Value, UINT32 Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }

VOID WriteHeader(UINT32 At, UINT16 Type, UINT16 Length) {
  EFI_HOB_GENERIC_HEADER* Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(At);
  Header->HobType = Type;
  Header->HobLength = Length;
  Header->Reserved = 0;
}

// The PHIT's view of the list after HobEnd or FreeTop moved.
VOID UpdatePhit(PEI_CORE_INSTANCE* Core) {
  Core->Phit->EfiFreeMemoryTop = Core->FreeTop;
  Core->Phit->EfiFreeMemoryBottom = Core->HobEnd + sizeof(EFI_HOB_GENERIC_HEADER);
  Core->Phit->EfiEndOfHobList = Core->HobEnd;
}

}  // namespace

BOOLEAN InitializeHobList(PEI_CORE_INSTANCE* Core, UINT32 Base, UINT32 FreeTop, UINT32 MemoryTop) {
  const UINT32 Needed = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
  if (FreeTop < Base || FreeTop - Base < Needed) return FALSE;
  EFI_HOB_HANDOFF_INFO_TABLE* Phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(Base);
  WriteHeader(Base, EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  Phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Phit->BootMode = Core->BootMode;
  Phit->EfiMemoryTop = MemoryTop;
  Phit->EfiMemoryBottom = Base;
  Core->Phit = Phit;
  Core->HobEnd = Base + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  Core->FreeTop = FreeTop;
  Core->MemoryTop = MemoryTop;
  WriteHeader(Core->HobEnd, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  UpdatePhit(Core);
  return TRUE;
}

EFI_STATUS CreateHob(PEI_CORE_INSTANCE* Core, UINT16 Type, UINT16 Length, VOID** Hob) {
  if (Hob == NULL || Length < kMinHobLength || Length > kMaxHobLength) return EFI_INVALID_PARAMETER;
  const UINT32 Rounded = RoundUp(Length, kHobAlignment);
  // The new HOB and the end-of-list HOB behind it must stay below free top.
  if (static_cast<UINT64>(Core->HobEnd) + Rounded + sizeof(EFI_HOB_GENERIC_HEADER) > Core->FreeTop)
    return EFI_OUT_OF_RESOURCES;
  const UINT32 New = Core->HobEnd;
  WriteHeader(New, Type, static_cast<UINT16>(Rounded));
  ZeroBytes(reinterpret_cast<VOID*>(New + sizeof(EFI_HOB_GENERIC_HEADER)), Rounded - sizeof(EFI_HOB_GENERIC_HEADER));
  Core->HobEnd = New + Rounded;
  WriteHeader(Core->HobEnd, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  UpdatePhit(Core);
  *Hob = reinterpret_cast<VOID*>(New);
  return EFI_SUCCESS;
}

EFI_STATUS AllocatePagesTop(PEI_CORE_INSTANCE* Core, UINT32 Size, UINT32 Alignment, UINT32 HobRoom,
                            UINT32* Address, UINT32* Length) {
  if (Alignment < kPageSize || (Alignment & (Alignment - 1)) != 0) return EFI_UNSUPPORTED;
  if (Size == 0 || Size > Core->FreeTop) return EFI_OUT_OF_RESOURCES;
  const UINT32 Pages = RoundUp(Size, kPageSize);
  if (Pages < Size || Pages > Core->FreeTop) return EFI_OUT_OF_RESOURCES;
  const UINT32 Start = (Core->FreeTop - Pages) & ~(Alignment - 1);
  // Free memory below them still takes the HOB and the end-of-list HOB.
  if (static_cast<UINT64>(Core->HobEnd) + HobRoom + sizeof(EFI_HOB_GENERIC_HEADER) > Start)
    return EFI_OUT_OF_RESOURCES;
  Core->FreeTop = Start;
  UpdatePhit(Core);
  *Address = Start;
  *Length = Pages;
  return EFI_SUCCESS;
}

VOID ReleasePagesTop(PEI_CORE_INSTANCE* Core, UINT32 Address, UINT32 Length) {
  if (Address != Core->FreeTop) return;  // only the latest pages can go back
  Core->FreeTop = Address + Length;
  UpdatePhit(Core);
}

// --- Services --------------------------------------------------------------------

EFI_STATUS EFIAPI PeiGetBootMode(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE* BootMode) {
  const PEI_CORE_INSTANCE* Core = InstanceFromServices(PeiServices);
  if (Core == NULL || BootMode == NULL) return EFI_INVALID_PARAMETER;
  *BootMode = Core->BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiSetBootMode(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE BootMode) {
  PEI_CORE_INSTANCE* Core = InstanceFromServices(PeiServices);
  if (Core == NULL) return EFI_INVALID_PARAMETER;
  Core->BootMode = BootMode;
  Core->Phit->BootMode = BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiGetHobList(const EFI_PEI_SERVICES** PeiServices, VOID** HobList) {
  const PEI_CORE_INSTANCE* Core = InstanceFromServices(PeiServices);
  if (Core == NULL || HobList == NULL) return EFI_INVALID_PARAMETER;
  *HobList = Core->Phit;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiCreateHob(const EFI_PEI_SERVICES** PeiServices, UINT16 Type, UINT16 Length, VOID** Hob) {
  PEI_CORE_INSTANCE* Core = InstanceFromServices(PeiServices);
  if (Core == NULL) return EFI_INVALID_PARAMETER;
  return CreateHob(Core, Type, Length, Hob);
}

// A pool is a MEMORY_POOL HOB; the caller gets the bytes behind its header.
EFI_STATUS EFIAPI PeiAllocatePool(const EFI_PEI_SERVICES** PeiServices, UINTN Size, VOID** Buffer) {
  PEI_CORE_INSTANCE* Core = InstanceFromServices(PeiServices);
  if (Core == NULL || Buffer == NULL) return EFI_INVALID_PARAMETER;
  if (Size > kMaxHobLength - sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_OUT_OF_RESOURCES;
  VOID* Hob = NULL;
  const EFI_STATUS Status =
      CreateHob(Core, EFI_HOB_TYPE_MEMORY_POOL, static_cast<UINT16>(sizeof(EFI_HOB_GENERIC_HEADER) + Size), &Hob);
  if (EFI_ERROR(Status)) return Status;
  *Buffer = static_cast<UINT8*>(Hob) + sizeof(EFI_HOB_GENERIC_HEADER);
  return EFI_SUCCESS;
}
