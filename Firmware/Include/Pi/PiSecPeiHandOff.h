// The hand-off from SEC to the PEI core: what SEC knows of the boot
// firmware volume, temporary RAM and the stack, and the core's entry point.
#pragma once
#include <PiPei.h>

struct EFI_SEC_PEI_HAND_OFF {
  UINT16 DataSize;  // sizeof(EFI_SEC_PEI_HAND_OFF)
  VOID* BootFirmwareVolumeBase;
  UINTN BootFirmwareVolumeSize;
  VOID* TemporaryRamBase;
  UINTN TemporaryRamSize;
  VOID* PeiTemporaryRamBase;  // for the core's HOB list and pool
  UINTN PeiTemporaryRamSize;
  VOID* StackBase;
  UINTN StackSize;
};

// PpiList: the PPIs SEC provides, ended by the entry with TERMINATE_LIST.
typedef VOID(EFIAPI* EFI_PEI_CORE_ENTRY_POINT)(const EFI_SEC_PEI_HAND_OFF* SecCoreData,
                                               const EFI_PEI_PPI_DESCRIPTOR* PpiList);

#if defined(__i386__)
static_assert(sizeof(EFI_SEC_PEI_HAND_OFF) == 0x24);
static_assert(__builtin_offsetof(EFI_SEC_PEI_HAND_OFF, BootFirmwareVolumeBase) == 0x04);
static_assert(__builtin_offsetof(EFI_SEC_PEI_HAND_OFF, BootFirmwareVolumeSize) == 0x08);
static_assert(__builtin_offsetof(EFI_SEC_PEI_HAND_OFF, TemporaryRamBase) == 0x0C);
static_assert(__builtin_offsetof(EFI_SEC_PEI_HAND_OFF, TemporaryRamSize) == 0x10);
static_assert(__builtin_offsetof(EFI_SEC_PEI_HAND_OFF, PeiTemporaryRamBase) == 0x14);
static_assert(__builtin_offsetof(EFI_SEC_PEI_HAND_OFF, PeiTemporaryRamSize) == 0x18);
static_assert(__builtin_offsetof(EFI_SEC_PEI_HAND_OFF, StackBase) == 0x1C);
static_assert(__builtin_offsetof(EFI_SEC_PEI_HAND_OFF, StackSize) == 0x20);
#endif
