// PE32 and TE images of IA32 as the firmware runs them: in place from
// flash when the image was linked (rebased) for the address it lies at, or
// loaded into RAM and relocated otherwise.
#pragma once
#include <Uefi.h>

struct PE_IMAGE_INFO {
  UINT32 ImageBase;      // the address the image was linked for (TE: as the PE image's)
  UINT32 SizeOfImage;    // bytes from RVA 0 to the end of the last section
  UINT32 EntryPointRva;
  UINT32 SectionAlignment;
  BOOLEAN IsTe;
  UINT32 HeaderAddress;  // where the image's header lies now
  UINT32 Rva0Address;    // where RVA 0 lies for the image as it lies now
};

// Reads the headers of a PE32 or TE image of SectionType (EFI_SECTION_PE32 or
// EFI_SECTION_TE) lying at Image (Size bytes): machine IA32, sections and
// relocations inside the image. EFI_UNSUPPORTED for anything else.
EFI_STATUS PeImageGetInfo(const VOID* Image, UINT32 Size, UINT8 SectionType, PE_IMAGE_INFO* Info);

// True when the image can run where it lies: its link address is the
// address of its RVA 0 now.
BOOLEAN PeImageRunsInPlace(const PE_IMAGE_INFO* Info);

// Copies the image (Size bytes at Image) so that its RVA 0 lies at
// Destination (SectionAlignment aligned, SizeOfImage bytes of room; gaps
// and uninitialised data zeroed), applies its base relocations for that
// address, and gives the entry point's address. EFI_UNSUPPORTED for a
// relocation type other than ABSOLUTE and HIGHLOW or one outside the image.
EFI_STATUS PeImageLoad(const VOID* Image, UINT32 Size, const PE_IMAGE_INFO* Info, VOID* Destination,
                       UINT32* EntryPoint);

// The entry point's address for an image that runs in place.
UINT32 PeImageEntryPoint(const PE_IMAGE_INFO* Info);
