// The module's control flow: the entry point registers a dispatch-level
// notification on the read-only variable PPI; the notification reads
// "DebugMessageConfig", publishes the error-level HOB and logs the mask.
#include "ErrorLevelPei.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/ReadOnlyVariable2.h>

namespace {

constexpr CHAR16 kDebugMessageConfigName[] = u"DebugMessageConfig";
constexpr UINT32 kHobErrorLevelMessageLevel = 0x80000042u;

}  // namespace

// A list of one entry, so it carries the terminate flag itself.
constexpr EFI_PEI_NOTIFY_DESCRIPTOR VariableReadyNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID,
    OnReadOnlyVariableReady,
};

extern "C" EFI_STATUS EFIAPI ErrorLevelPeiEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  // Never call through a missing services pointer.
  if (PeiServices == NULL || *PeiServices == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return (*PeiServices)->NotifyPpi(PeiServices, &VariableReadyNotifyDescriptor);
}

extern "C" EFI_STATUS EFIAPI OnReadOnlyVariableReady(const EFI_PEI_SERVICES** PeiServices,
                                                     EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, VOID* Ppi) {
  // The arguments are not used: the services pointer comes from below the IDT
  // and the PPI from LocatePpi.
  (void)PeiServices;
  (void)NotifyDescriptor;
  (void)Ppi;

  const EFI_PEI_SERVICES** Services = ReadPeiServicesPointer();
  if (Services == NULL) {
    return EFI_NOT_READY;  // already reported; nothing can be called
  }
  VOID* Located = NULL;
  EFI_STATUS Status = (*Services)->LocatePpi(Services, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, 0, NULL, &Located);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(Located);
  if (Variables == NULL) {
    return EFI_NOT_FOUND;  // success without a PPI: there is nothing to read
  }

  // Cleared first, so a stored record shorter than 23 bytes reads as zeros
  // beyond its end instead of stale stack bytes: five 32-bit units, then the
  // last four bytes (19 to 22).
  DEBUG_MESSAGE_CONFIG Config;
  UINT8* ConfigBytes = reinterpret_cast<UINT8*>(&Config);
  ClearDwords(ConfigBytes, sizeof(Config) / 4);
  WriteDwordAt(ConfigBytes + sizeof(Config) - 4, 0);
  UINTN DataSize = sizeof(DEBUG_MESSAGE_CONFIG);
  Status = Variables->GetVariable(Variables, kDebugMessageConfigName, &DEBUG_MESSAGE_CONFIG_GUID, NULL, &DataSize,
                                  &Config);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  ERROR_LEVEL_HOB_DATA Payload;
  Payload.HobErrorLevel = ConfigToErrorLevel(&Config);
  AddGuidDataHob(&Payload);
  // "%X" takes the low 32 bits of the 64-bit value: the mask.
  EmitDebugMessage(kHobErrorLevelMessageLevel, "HobErrorLevel : 0x%X\n", Payload.HobErrorLevel);
  return Status;
}
