// The PEI services pointer from the word just below the IDT base.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/PeiServicesTablePointerLib.h>

const EFI_PEI_SERVICES** PeekPeiServicesPointer() {
  IDTR_RECORD Idtr;
  ReadIdtr(&Idtr);
  return *reinterpret_cast<const EFI_PEI_SERVICES** const*>(Idtr.Base - sizeof(UINT32));
}

const EFI_PEI_SERVICES** ReadPeiServicesPointer() {
  const EFI_PEI_SERVICES** PeiServices = PeekPeiServicesPointer();
  CHECK_ASSERT(PeiServices != NULL, "PeiServices != ((void *) 0)");
  return PeiServices;
}
