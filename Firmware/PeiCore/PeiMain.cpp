// The PEI core's entry from SEC: it checks the hand-off, carves its private
// data off the top of PeiTemporaryRam, lays the HOB list at the bottom,
// builds the services table, publishes the services pointer below the IDT,
// installs SEC's PPIs, dispatches the PEIMs and, in place of a DXE phase,
// prints the HOB list and ends the boot.
#include <FlashLayout.h>
#include <Library/FvLib.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>
#include <Library/SerialPortLib.h>

#include "PeiCore.h"

namespace {

constexpr UINT32 kInstanceAlignment = 16;
constexpr UINT32 kServicesTableSize = __builtin_offsetof(EFI_PEI_SERVICES, ResetSystem2) + sizeof(VOID*);
static_assert(kServicesTableSize == 0x84);
constexpr UINT16 kUartLineStatusPort = flash_layout::kCom1Port + 5;
constexpr UINT8 kUartLineStatusTransmitterIdle = 0x40;  // nothing left to shift out
constexpr UINT32 kUartDrainPolls = 100000;

// The IDTR as SIDT stores it in 32-bit mode.
struct __attribute__((packed)) IDTR_VALUE {
  UINT16 Limit;
  UINT32 Base;
};
static_assert(sizeof(IDTR_VALUE) == 6);

UINT32 AlignDown(UINT32 Value, UINT32 Alignment) { return Value & ~(Alignment - 1); }

// What SEC may still be sending is let out before the core sets the UART up
// again (its FIFO reset would drop it).
VOID InitializeConsole() {
  for (UINT32 Poll = 0; Poll < kUartDrainPolls; ++Poll)
    if (IoRead8(kUartLineStatusPort) & kUartLineStatusTransmitterIdle) break;
  SerialPortInitialize();
}

VOID BuildServicesTable(EFI_PEI_SERVICES* Table) {
  VOID* const Unsupported = reinterpret_cast<VOID*>(&PeiUnsupportedService);
  Table->Hdr.Signature = kPeiServicesSignature;
  Table->Hdr.Revision = kPeiServicesRevision;
  // The table's extent, 0x84, as the emulated platform gives it: sizeof
  // would add the tail padding that the UINT64 signature's alignment brings.
  Table->Hdr.HeaderSize = kServicesTableSize;
  Table->Hdr.CRC32 = 0;
  Table->Hdr.Reserved = 0;
  Table->InstallPpi = PeiInstallPpi;
  Table->ReInstallPpi = PeiReInstallPpi;
  Table->LocatePpi = PeiLocatePpi;
  Table->NotifyPpi = PeiNotifyPpi;
  Table->GetBootMode = PeiGetBootMode;
  Table->SetBootMode = PeiSetBootMode;
  Table->GetHobList = PeiGetHobList;
  Table->CreateHob = PeiCreateHob;
  Table->FfsFindNextVolume = PeiFfsFindNextVolume;
  Table->FfsFindNextFile = PeiFfsFindNextFile;
  Table->FfsFindSectionData = PeiFfsFindSectionData;
  Table->InstallPeiMemory = Unsupported;
  Table->AllocatePages = Unsupported;
  Table->AllocatePool = PeiAllocatePool;
  Table->CopyMem = PeiCopyMem;
  Table->SetMem = PeiSetMem;
  Table->ReportStatusCode = PeiReportStatusCode;
  Table->ResetSystem = PeiResetSystem;
  // Pointers to PPIs this platform does not have.
  Table->CpuIo = NULL;
  Table->PciCfg = NULL;
  Table->FfsFindFileByName = Unsupported;
  Table->FfsGetFileInfo = Unsupported;
  Table->FfsGetVolumeInfo = Unsupported;
  Table->RegisterForShadow = Unsupported;
  Table->FindSectionData3 = Unsupported;
  Table->FfsGetFileInfo2 = Unsupported;
  Table->ResetSystem2 = Unsupported;
}

// The word just below the IDT base, where PEIMs look for PeiServices.
VOID PublishServicesPointer(PEI_CORE_INSTANCE* Core) {
  IDTR_VALUE Idtr;
  __asm__ volatile("sidt %0" : "=m"(Idtr));
  if (Idtr.Base < sizeof(UINT32)) PeiCoreFail("the IDT base leaves no word below it for the services pointer");
  *reinterpret_cast<volatile UINT32*>(Idtr.Base - sizeof(UINT32)) = reinterpret_cast<UINT32>(&Core->ServicesCell);
}

// Carves the instance off the top of PeiTemporaryRam and lays the HOB list
// below it.
PEI_CORE_INSTANCE* CreateInstance(const EFI_SEC_PEI_HAND_OFF* SecCoreData) {
  if (SecCoreData == NULL || SecCoreData->DataSize < sizeof(EFI_SEC_PEI_HAND_OFF))
    PeiCoreFail("SEC handed over no (or a short) EFI_SEC_PEI_HAND_OFF");
  const UINT32 Base = reinterpret_cast<UINT32>(SecCoreData->PeiTemporaryRamBase);
  const UINT32 Size = SecCoreData->PeiTemporaryRamSize;
  if (Base % kHobAlignment != 0 || Size > 0xFFFFFFFFu - Base || Size < sizeof(PEI_CORE_INSTANCE) + kInstanceAlignment)
    PeiCoreFail("PeiTemporaryRam is misaligned, wraps or cannot hold the core's data");
  const UINT32 At = AlignDown(Base + Size - sizeof(PEI_CORE_INSTANCE), kInstanceAlignment);
  PEI_CORE_INSTANCE* Core = reinterpret_cast<PEI_CORE_INSTANCE*>(At);
  ZeroBytes(Core, sizeof(PEI_CORE_INSTANCE));
  Core->Signature = kPeiCoreSignature;
  Core->ServicesCell = &Core->Services;
  BuildServicesTable(&Core->Services);
  Core->BootMode = BOOT_WITH_FULL_CONFIGURATION;
  if (!InitializeHobList(Core, Base, At, Base + Size)) PeiCoreFail("PeiTemporaryRam has no room for the HOB list");
  return Core;
}

VOID FindBootFirmwareVolume(PEI_CORE_INSTANCE* Core, const EFI_SEC_PEI_HAND_OFF* SecCoreData) {
  Core->Bfv = FvCheckVolume(SecCoreData->BootFirmwareVolumeBase);
  if (Core->Bfv == NULL) PeiCoreFail("the boot firmware volume SEC names is not a sound firmware volume");
}

VOID InstallSecPpis(PEI_CORE_INSTANCE* Core, const EFI_PEI_PPI_DESCRIPTOR* PpiList) {
  if (PpiList == NULL) return;  // SEC provides none
  const EFI_STATUS Status = InstallPpiList(Core, PpiList);
  if (EFI_ERROR(Status)) {
    SerialPrint("PEI core: SEC's PPI list was refused: %r\n", Status);
    PeiCoreFail("SEC's PPIs could not be installed");
  }
}

[[noreturn]] VOID EndOfPei(const PEI_CORE_INSTANCE* Core) {
  PrintHobList(Core);
  SerialPortWriteString("PEI phase complete\n");
  IoWrite8(flash_layout::kDebugExitPort, flash_layout::kDebugExitPeiComplete);
  CpuDeadLoop();  // without the debug-exit device: stop here
}

}  // namespace

PEI_CORE_INSTANCE* InstanceFromServices(const EFI_PEI_SERVICES** PeiServices) {
  if (PeiServices == NULL) return NULL;
  // The cell is a member of the instance: step back to the instance's start.
  const UINT32 Cell = reinterpret_cast<UINT32>(PeiServices);
  const UINT32 Offset = __builtin_offsetof(PEI_CORE_INSTANCE, ServicesCell);
  if (Cell < Offset) return NULL;
  PEI_CORE_INSTANCE* Core = reinterpret_cast<PEI_CORE_INSTANCE*>(Cell - Offset);
  if (Core->Signature != kPeiCoreSignature || Core->ServicesCell != &Core->Services) return NULL;
  return Core;
}

[[noreturn]] VOID PeiCoreFail(const CHAR8* Why) {
  SerialPortWriteString("PEI core: ");
  SerialPortWriteString(Why);
  SerialPortWriteString("\n");
  IoWrite8(flash_layout::kDebugExitPort, flash_layout::kDebugExitCoreFailure);
  CpuDeadLoop();
}

VOID ZeroBytes(VOID* Buffer, UINTN Length) {
  VOID* Next = Buffer;
  __asm__ volatile("rep stosb" : "+D"(Next), "+c"(Length) : "a"(0) : "memory");
}

VOID CopyBytes(VOID* Destination, const VOID* Source, UINTN Length) {
  VOID* To = Destination;
  const VOID* From = Source;
  __asm__ volatile("rep movsb" : "+D"(To), "+S"(From), "+c"(Length) : : "memory");
}

// The core's entry point (EFI_PEI_CORE_ENTRY_POINT), on SEC's stack in
// temporary RAM; it never returns.
extern "C" VOID EFIAPI PeiCoreEntry(const EFI_SEC_PEI_HAND_OFF* SecCoreData, const EFI_PEI_PPI_DESCRIPTOR* PpiList) {
  InitializeConsole();
  PEI_CORE_INSTANCE* Core = CreateInstance(SecCoreData);
  FindBootFirmwareVolume(Core, SecCoreData);
  PublishServicesPointer(Core);
  InstallSecPpis(Core, PpiList);
  RunPendingDispatch(Core);
  DispatchPeims(Core);
  EndOfPei(Core);
}
