// NeverDispatchedPei: a PEIM whose dependency expression names a PPI nobody
// installs, so a dispatcher must never run it. Its entry point does nothing
// and returns; a boot shows it is passed over.
#include <PiPei.h>

extern "C" EFI_STATUS EFIAPI NeverDispatchedEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                  const EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  (void)PeiServices;
  return EFI_SUCCESS;
}
