// The processor's IDTR, stored by SIDT.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

VOID ReadIdtr(IDTR_RECORD* Idtr) {
  if (!CHECK_ASSERT(Idtr != NULL, "Idtr != ((void *) 0)")) {
    return;
  }
  __asm__ volatile("sidt %0" : "=m"(*Idtr));
}
