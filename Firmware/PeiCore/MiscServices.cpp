// The remaining services: memory copy and fill, status codes (to the
// built-in listener on COM1), the platform reset, and the answer of every
// member the core does not serve.
#include <Library/IoLib.h>
#include <Library/StatusCodeListenerLib.h>

#include "PeiCore.h"

namespace {

// The PC's reset control register: writing "full reset" and "reset CPU"
// together resets the machine.
constexpr UINT16 kResetControlPort = 0xCF9;
constexpr UINT8 kResetControlFullReset = 0x06;

}  // namespace

// Overlapping ranges are copied as if through a buffer: backwards when the
// destination lies above the source.
VOID EFIAPI PeiCopyMem(VOID* Destination, VOID* Source, UINTN Length) {
  const UINT32 To = reinterpret_cast<UINT32>(Destination);
  const UINT32 From = reinterpret_cast<UINT32>(Source);
  if (Length == 0 || To == From) return;
  if (To < From || To - From >= Length) return CopyBytes(Destination, Source, Length);
  VOID* Last = static_cast<UINT8*>(Destination) + Length - 1;
  const VOID* LastSource = static_cast<const UINT8*>(Source) + Length - 1;
  __asm__ volatile("std; rep movsb; cld" : "+D"(Last), "+S"(LastSource), "+c"(Length) : : "memory", "cc");
}

VOID EFIAPI PeiSetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  VOID* Next = Buffer;
  __asm__ volatile("rep stosb" : "+D"(Next), "+c"(Size) : "a"(Value) : "memory");
}

EFI_STATUS EFIAPI PeiReportStatusCode(const EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE Type,
                                      EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId,
                                      const EFI_STATUS_CODE_DATA* Data) {
  if (InstanceFromServices(PeiServices) == NULL) return EFI_INVALID_PARAMETER;
  StatusCodeListenerReport(Type, Value, Instance, CallerId, Data);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiResetSystem(const EFI_PEI_SERVICES** PeiServices) {
  (void)PeiServices;
  IoWrite8(kResetControlPort, kResetControlFullReset);
  CpuDeadLoop();
}

// Called with whatever arguments its member takes; cdecl leaves them to the
// caller to pop, so one function answers for every member.
EFI_STATUS EFIAPI PeiUnsupportedService() { return EFI_UNSUPPORTED; }
