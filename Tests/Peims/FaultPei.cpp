// FaultPei: a PEIM whose entry point executes an undefined opcode (ud2), so
// a boot shows how the firmware's IDT reports a processor exception raised in
// a PEIM. The fault leaves the saved instruction pointer on the ud2 itself, so
// should a handler ever return, the PEIM faults again instead of going on.
#include <PiPei.h>

extern "C" EFI_STATUS EFIAPI FaultEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  (void)PeiServices;
  for (;;) __asm__ volatile("ud2");
}
