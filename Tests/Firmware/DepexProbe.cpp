// DepexProbePei: a test PEIM that is dispatched only once the read-only
// variable PPI is installed (its build description gives that dependency).
// Its entry point leaves a GUID HOB holding the 16 bytes its file handle
// points at, i.e. the name of its own FFS file, so a test sees both that it
// ran and which file handle the PEI Foundation passed.
#include <PiPei.h>

namespace {

// Name of the HOB the entry point creates.
constexpr EFI_GUID kDepexProbeHobGuid = {0x4C3D2A19, 0x8E7F, 0x4B60, {0xA1, 0x52, 0x3E, 0x9D, 0x07, 0xC4, 0x6B, 0x28}};

// Header, name, and the 16 bytes read through the file handle.
constexpr UINT16 kHobLength = 24 + 16;

void CopyBytes(UINT8* Destination, const UINT8* Source, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    Destination[Index] = Source[Index];
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DepexProbeEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices) {
  VOID* Hob = nullptr;
  EFI_STATUS Status = (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, kHobLength, &Hob);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8* Bytes = static_cast<UINT8*>(Hob);
  CopyBytes(Bytes + 8, reinterpret_cast<const UINT8*>(&kDepexProbeHobGuid), sizeof(EFI_GUID));
  CopyBytes(Bytes + 24, static_cast<const UINT8*>(FileHandle), sizeof(EFI_GUID));
  return EFI_SUCCESS;
}
