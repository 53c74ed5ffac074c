// ErrorLevelPei: carries the debug message level chosen in the variable
// "DebugMessageConfig" into the boot as the error-level HOB.
#pragma once
#include <Guid/DebugMessageConfig.h>
#include <PiPei.h>

// The error-level mask of a configuration record; pure, reads offsets 0 and
// 4 to 21 only.
UINT32 ConfigToErrorLevel(const DEBUG_MESSAGE_CONFIG* Config);

extern "C" {
EFI_STATUS EFIAPI ErrorLevelPeiEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices);
EFI_STATUS EFIAPI OnReadOnlyVariableReady(const EFI_PEI_SERVICES** PeiServices,
                                          EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, VOID* Ppi);
}
