// The SEC core: the first C++ code, called by the reset vector in flat
// 32-bit protected mode with the stack at the top of temporary RAM. It opens
// COM1, installs the exception IDT, finds the PEI core in the boot firmware
// volume and hands over to it. It runs in place from flash, so everything it
// keeps lies on its stack or at FlashLayout's fixed places in temporary RAM.
#include <FlashLayout.h>
#include <Library/FvLib.h>
#include <Library/IoLib.h>
#include <Library/PeImageLib.h>
#include <Library/SerialPortLib.h>
#include <Pi/PiSecPeiHandOff.h>
#include <Ppi/SecIdt.h>

#include "Exceptions.h"

namespace {

constexpr SEC_IDT_PPI kSecIdtPpi = {
    flash_layout::kIdtBase,
    static_cast<UINT16>(flash_layout::kIdtEntries * 8 - 1),
    static_cast<UINT16>(flash_layout::kIdtEntries),
    flash_layout::kServicesPointerWord,
};
static_assert(flash_layout::kServicesPointerWord + 4 == flash_layout::kIdtBase,
              "the services pointer is the word below the IDT");


// The PPIs SEC provides to the PEI core: the IDT's whereabouts. A list of one
// entry, so it carries the terminate flag itself. It lies in flash; the core
// only reads it.
constexpr EFI_PEI_PPI_DESCRIPTOR kSecPpiList[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &SEC_IDT_PPI_GUID,
     const_cast<SEC_IDT_PPI*>(&kSecIdtPpi)},
};

// Reports why SEC cannot go on, asks QEMU to exit, halts.
[[noreturn]] VOID Fail(const CHAR8* Message) {
  SerialPortWriteString(Message);
  SerialPortWriteString("\n");
  IoWrite8(flash_layout::kDebugExitPort, flash_layout::kDebugExitCoreFailure);
  CpuDeadLoop();
}

[[noreturn]] VOID FailWithStatus(const CHAR8* Message, EFI_STATUS Status) {
  SerialPortWriteString(Message);
  SerialPortWriteString(" (status ");
  SerialPortWriteHex(Status, 8);
  SerialPortWriteString(")");
  Fail("");
}

// Modules find the PEI services through the word below the IDT; until the
// PEI core stores its table there, it reads as none.
VOID ClearServicesPointer() { *reinterpret_cast<volatile UINT32*>(flash_layout::kServicesPointerWord) = 0; }

// The PEI core's image in the boot firmware volume: the first PEI_CORE file,
// its TE section or else its PE32 section, linked to run where it lies.
EFI_PEI_CORE_ENTRY_POINT FindPeiCore(const EFI_FIRMWARE_VOLUME_HEADER* Volume) {
  const EFI_FFS_FILE_HEADER* File = NULL;
  EFI_STATUS Status = FvFindNextFile(Volume, EFI_FV_FILETYPE_PEI_CORE, &File);
  if (EFI_ERROR(Status)) FailWithStatus("SEC: no PEI core file in the boot firmware volume", Status);

  UINT8 SectionType = EFI_SECTION_TE;
  const VOID* Image = NULL;
  UINT32 Size = 0;
  Status = FvFindSection(File, SectionType, &Image, &Size);
  if (Status == EFI_NOT_FOUND) {
    SectionType = EFI_SECTION_PE32;
    Status = FvFindSection(File, SectionType, &Image, &Size);
  }
  if (EFI_ERROR(Status)) FailWithStatus("SEC: the PEI core file has no TE or PE32 section", Status);

  PE_IMAGE_INFO Info;
  Status = PeImageGetInfo(Image, Size, SectionType, &Info);
  if (EFI_ERROR(Status)) FailWithStatus("SEC: the PEI core is not a sound IA32 TE or PE32 image", Status);
  if (!PeImageRunsInPlace(&Info)) {
    SerialPortWriteString("SEC: the PEI core is not linked to run in place: image base ");
    SerialPortWriteHex(Info.ImageBase, 8);
    SerialPortWriteString(", RVA 0 at ");
    SerialPortWriteHex(Info.Rva0Address, 8);
    Fail("");
  }
  const UINT32 Entry = PeImageEntryPoint(&Info);
  SerialPortWriteString("SEC: PEI core at ");
  SerialPortWriteHex(Info.Rva0Address, 8);
  SerialPortWriteString(", entry point ");
  SerialPortWriteHex(Entry, 8);
  SerialPortWriteString("\n");
  return reinterpret_cast<EFI_PEI_CORE_ENTRY_POINT>(Entry);
}

}  // namespace

// Called by the reset vector with the boot firmware volume's base (patched
// into the flash by its builder). Never returns.
extern "C" [[noreturn]] VOID EFIAPI SecStartup(UINT32 BootFirmwareVolumeBase) {
  SerialPortInitialize();
  SerialPortWriteString("SEC: ErrorLevelPei firmware, boot firmware volume at ");
  SerialPortWriteHex(BootFirmwareVolumeBase, 8);
  SerialPortWriteString("\n");
  InstallExceptionIdt();
  ClearServicesPointer();

  const EFI_FIRMWARE_VOLUME_HEADER* Volume = FvCheckVolume(reinterpret_cast<const VOID*>(BootFirmwareVolumeBase));
  if (Volume == NULL) Fail("SEC: no sound firmware volume header at the boot firmware volume's base");
  const EFI_PEI_CORE_ENTRY_POINT PeiCore = FindPeiCore(Volume);

  // On SEC's stack frame, which lies above the core's for as long as the
  // core runs: the core never returns.
  EFI_SEC_PEI_HAND_OFF HandOff;
  HandOff.DataSize = sizeof(EFI_SEC_PEI_HAND_OFF);
  HandOff.BootFirmwareVolumeBase = const_cast<EFI_FIRMWARE_VOLUME_HEADER*>(Volume);
  HandOff.BootFirmwareVolumeSize = static_cast<UINTN>(Volume->FvLength);
  HandOff.TemporaryRamBase = reinterpret_cast<VOID*>(flash_layout::kTemporaryRamBase);
  HandOff.TemporaryRamSize = flash_layout::kTemporaryRamSize;
  HandOff.PeiTemporaryRamBase = reinterpret_cast<VOID*>(flash_layout::kPeiTemporaryRamBase);
  HandOff.PeiTemporaryRamSize = flash_layout::kPeiTemporaryRamSize;
  HandOff.StackBase = reinterpret_cast<VOID*>(flash_layout::kStackBase);
  HandOff.StackSize = flash_layout::kStackSize;
  PeiCore(&HandOff, kSecPpiList);

  Fail("SEC: the PEI core returned");
}
