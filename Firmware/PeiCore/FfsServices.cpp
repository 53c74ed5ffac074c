// The firmware-file-system services: the boot firmware volume as volume 0,
// its files, and the sections of a file. Handles PEIMs pass in are only
// used once the core has found them to be its own (the BFV, one of the
// BFV's files), so a stray pointer is refused instead of walked.
#include <Library/FvLib.h>

#include "PeiCore.h"

BOOLEAN IsBfvFile(const PEI_CORE_INSTANCE* Core, const VOID* File) {
  if (File == NULL) return FALSE;
  const EFI_FFS_FILE_HEADER* Next = NULL;
  while (FvFindNextFile(Core->Bfv, EFI_FV_FILETYPE_ALL, &Next) == EFI_SUCCESS)
    if (Next == File) return TRUE;
  return FALSE;
}

EFI_STATUS EFIAPI PeiFfsFindNextVolume(const EFI_PEI_SERVICES** PeiServices, UINTN Instance,
                                       EFI_PEI_FV_HANDLE* VolumeHandle) {
  const PEI_CORE_INSTANCE* Core = InstanceFromServices(PeiServices);
  if (Core == NULL || VolumeHandle == NULL) return EFI_INVALID_PARAMETER;
  if (Instance != 0) return EFI_NOT_FOUND;
  *VolumeHandle = const_cast<EFI_FIRMWARE_VOLUME_HEADER*>(Core->Bfv);
  return EFI_SUCCESS;
}

// *FileHandle NULL starts at the volume's first file; on EFI_NOT_FOUND it is
// left as it was.
EFI_STATUS EFIAPI PeiFfsFindNextFile(const EFI_PEI_SERVICES** PeiServices, EFI_FV_FILETYPE SearchType,
                                     EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE* FileHandle) {
  const PEI_CORE_INSTANCE* Core = InstanceFromServices(PeiServices);
  if (Core == NULL || FileHandle == NULL || VolumeHandle != Core->Bfv) return EFI_INVALID_PARAMETER;
  const EFI_FFS_FILE_HEADER* File = static_cast<const EFI_FFS_FILE_HEADER*>(*FileHandle);
  if (File != NULL && !IsBfvFile(Core, File)) return EFI_INVALID_PARAMETER;
  const EFI_STATUS Status = FvFindNextFile(Core->Bfv, SearchType, &File);
  if (EFI_ERROR(Status)) return Status;
  *FileHandle = const_cast<EFI_FFS_FILE_HEADER*>(File);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiFfsFindSectionData(const EFI_PEI_SERVICES** PeiServices, EFI_SECTION_TYPE SectionType,
                                        EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData) {
  const PEI_CORE_INSTANCE* Core = InstanceFromServices(PeiServices);
  if (Core == NULL || SectionData == NULL || !IsBfvFile(Core, FileHandle)) return EFI_INVALID_PARAMETER;
  const VOID* Data = NULL;
  UINT32 Size = 0;
  const EFI_STATUS Status =
      FvFindSection(static_cast<const EFI_FFS_FILE_HEADER*>(FileHandle), SectionType, &Data, &Size);
  if (EFI_ERROR(Status)) return Status;
  *SectionData = const_cast<VOID*>(Data);
  return EFI_SUCCESS;
}
