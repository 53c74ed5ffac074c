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
  BOOLEAN SectionsInPlace;  // every section's bytes lie at their RVA, none needs zeroing
};

// Reads the headers of a PE32 or TE image of SectionType (EFI_SECTION_PE32 or
// EFI_SECTION_TE) lying at Image (Size bytes, 4-byte aligned): machine IA32,
// sections behind the headers and inside SizeOfImage with their bytes inside
// Size, the entry point inside a section, relocations inside the image.
// EFI_UNSUPPORTED for anything else. A TE image records neither SizeOfImage
// nor its section alignment: SizeOfImage is taken up to the end of its last
// section, the alignment as the largest power of two (at most 4 KiB) that
// every section RVA is a multiple of.
EFI_STATUS PeImageGetInfo(const VOID* Image, UINT32 Size, UINT8 SectionType, PE_IMAGE_INFO* Info);

// True when the image can run where it lies: its link address is the
// address of its RVA 0 now, and its sections lie at their RVAs.
BOOLEAN PeImageRunsInPlace(const PE_IMAGE_INFO* Info);

// Copies the image (Size bytes at Image) so that its RVA 0 lies at
// Destination (SectionAlignment aligned, SizeOfImage bytes of room; gaps
// and uninitialised data zeroed), applies its base relocations for that
// address, and gives the entry point's address. The loaded headers' ImageBase
// is set to Destination. EFI_UNSUPPORTED for a relocation type other than
// ABSOLUTE and HIGHLOW or one outside the image; EFI_INVALID_PARAMETER when
// Info is not this image's, Destination is not SectionAlignment aligned, or
// the room would pass 4 GiB or overlap the image.
EFI_STATUS PeImageLoad(const VOID* Image, UINT32 Size, const PE_IMAGE_INFO* Info, VOID* Destination,
                       UINT32* EntryPoint);

// The entry point's address for an image that runs in place.
UINT32 PeImageEntryPoint(const PE_IMAGE_INFO* Info);
