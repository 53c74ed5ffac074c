// Starting one PEIM: its image (a TE section, else a PE32 section) runs in
// place when it was linked for where it lies in flash; otherwise it is
// loaded into pages taken from PeiTemporaryRam, relocated for them and
// recorded by a memory allocation HOB. Either way the core prints where it
// is, stops at PeiCoreImageLoaded for a debugger, then calls its entry.
#include <Library/FvLib.h>
#include <Library/PeImageLib.h>
#include <Library/PrintLib.h>

#include "PeiCore.h"

// The place where a debugger breaks to load the symbols of the PEIM about
// to run: ImageBase is the address of its RVA 0, LinkBase the address it was
// linked for (they differ when the core relocated it). It does nothing, but
// the empty asm keeps both the call and its arguments.
extern "C" __attribute__((noinline)) VOID EFIAPI PeiCoreImageLoaded(UINT32 ImageBase, UINT32 LinkBase,
                                                                   const EFI_GUID* FileName) {
  __asm__ volatile("" : : "r"(ImageBase), "r"(LinkBase), "r"(FileName) : "memory");
}

namespace {

constexpr UINT32 kPageSize = 0x1000;

struct PEIM_IMAGE {
  const VOID* Data;
  UINT32 Size;
  UINT8 SectionType;
  PE_IMAGE_INFO Info;
};

// "PEIM <GUID> (<name>) not started: <Why> (<status>)"
BOOLEAN NotStarted(const EFI_FFS_FILE_HEADER* File, const CHAR8* Why, EFI_STATUS Status) {
  PrintPeim("PEIM ", File, " not started: ");
  SerialPrint("%a (%r)\n", Why, Status);
  return FALSE;
}

EFI_STATUS FindImage(const EFI_FFS_FILE_HEADER* File, PEIM_IMAGE* Image) {
  Image->SectionType = EFI_SECTION_TE;
  EFI_STATUS Status = FvFindSection(File, EFI_SECTION_TE, &Image->Data, &Image->Size);
  if (Status == EFI_NOT_FOUND) {
    Image->SectionType = EFI_SECTION_PE32;
    Status = FvFindSection(File, EFI_SECTION_PE32, &Image->Data, &Image->Size);
  }
  return Status;
}

// Loads the image into fresh pages and records them with a memory
// allocation HOB naming the file.
EFI_STATUS LoadIntoRam(PEI_CORE_INSTANCE* Core, const EFI_FFS_FILE_HEADER* File, const PEIM_IMAGE* Image,
                       UINT32* Base, UINT32* Entry) {
  const UINT32 Alignment = Image->Info.SectionAlignment > kPageSize ? Image->Info.SectionAlignment : kPageSize;
  UINT32 Pages = 0, Length = 0;
  EFI_STATUS Status = AllocatePagesTop(Core, Image->Info.SizeOfImage, Alignment,
                                       sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE), &Pages, &Length);
  if (EFI_ERROR(Status)) return Status;
  Status = PeImageLoad(Image->Data, Image->Size, &Image->Info, reinterpret_cast<VOID*>(Pages), Entry);
  if (EFI_ERROR(Status)) {
    ReleasePagesTop(Core, Pages, Length);
    return Status;
  }
  VOID* Hob = NULL;
  Status = CreateHob(Core, EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE), &Hob);
  if (EFI_ERROR(Status)) return Status;
  EFI_HOB_MEMORY_ALLOCATION_MODULE* Record = static_cast<EFI_HOB_MEMORY_ALLOCATION_MODULE*>(Hob);
  CopyBytes(&Record->MemoryAllocationHeader.Name, &EFI_HOB_MEMORY_ALLOC_MODULE_GUID, sizeof(EFI_GUID));
  Record->MemoryAllocationHeader.MemoryBaseAddress = Pages;
  Record->MemoryAllocationHeader.MemoryLength = Length;
  Record->MemoryAllocationHeader.MemoryType = EfiBootServicesCode;
  CopyBytes(&Record->ModuleName, &File->Name, sizeof(EFI_GUID));
  Record->EntryPoint = *Entry;
  *Base = Pages;
  return EFI_SUCCESS;
}

}  // namespace

VOID PeimName(const EFI_FFS_FILE_HEADER* File, const CHAR16** Name, UINT32* Length) {
  const VOID* Data = NULL;
  UINT32 Size = 0;
  *Name = NULL;
  *Length = 0;
  if (FvFindSection(File, EFI_SECTION_USER_INTERFACE, &Data, &Size) != EFI_SUCCESS) return;
  const CHAR16* Text = static_cast<const CHAR16*>(Data);
  UINT32 Count = 0;
  while (Count < Size / sizeof(CHAR16) && Text[Count] != 0) ++Count;
  *Name = Text;
  *Length = Count;
}

VOID PrintPeim(const CHAR8* Prefix, const EFI_FFS_FILE_HEADER* File, const CHAR8* Rest) {
  const CHAR16* Name = NULL;
  UINT32 Length = 0;
  PeimName(File, &Name, &Length);
  if (Length == 0)
    SerialPrint("%a%g (-)%a", Prefix, &File->Name, Rest);
  else
    SerialPrint("%a%g (%.*s)%a", Prefix, &File->Name, static_cast<INT32>(Length), Name, Rest);
}

BOOLEAN StartPeim(PEI_CORE_INSTANCE* Core, const EFI_FFS_FILE_HEADER* File) {
  PEIM_IMAGE Image;
  EFI_STATUS Status = FindImage(File, &Image);
  if (EFI_ERROR(Status)) return NotStarted(File, "it holds no TE or PE32 image", Status);
  Status = PeImageGetInfo(Image.Data, Image.Size, Image.SectionType, &Image.Info);
  if (EFI_ERROR(Status)) return NotStarted(File, "its image is not an IA32 image the core can run", Status);
  UINT32 Base = 0, Entry = 0;
  if (PeImageRunsInPlace(&Image.Info)) {
    Base = Image.Info.Rva0Address;
    Entry = PeImageEntryPoint(&Image.Info);
  } else {
    Status = LoadIntoRam(Core, File, &Image, &Base, &Entry);
    if (EFI_ERROR(Status)) return NotStarted(File, "its image could not be loaded into RAM", Status);
  }
  PrintPeim("Loading PEIM ", File, "");
  SerialPrint(" at 0x%08X entry 0x%08X\n", Base, Entry);
  PeiCoreImageLoaded(Base, Image.Info.ImageBase, &File->Name);
  const EFI_PEIM_ENTRY_POINT2 EntryPoint = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(Entry);
  (void)EntryPoint(const_cast<EFI_FFS_FILE_HEADER*>(File), &Core->ServicesCell);
  return TRUE;
}
