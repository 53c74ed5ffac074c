// PlatformProbePei: a small PEIM that drives the emulated PEI platform. Its
// entry point behaves like a typical PEIM (it registers a dispatch
// notification on the read-only variable PPI, which reads a variable and
// publishes it in a GUID HOB), and each other function wraps one service or
// one misbehaviour so that tests can call it by name. It writes no global
// data; notifications leave their trace as status codes.
#include <PiPei.h>
#include <Ppi/ReadOnlyVariable2.h>

namespace {

// The HOB the variable-ready notification creates, and the variable it reads.
constexpr EFI_GUID kProbeHobGuid = {0x6B1F0D8A, 0x3C2E, 0x4A57, {0x9E, 0x41, 0x0C, 0x77, 0x52, 0xAB, 0x19, 0xD3}};
constexpr EFI_GUID kConfigGuid = {0x091AAE73, 0x6D75, 0x479E, {0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6}};
constexpr CHAR16 kConfigName[] = u"DebugMessageConfig";

// Size of the variable buffer and of the HOB: header, name, 24 data bytes.
constexpr UINTN kVariableBufferSize = 24;
constexpr UINT16 kProbeHobLength = 24 + 24;

// Status-code value a notification reports when it runs: the low bits carry
// its descriptor's NOTIFY flags (0x20 callback, 0x40 dispatch).
constexpr EFI_STATUS_CODE_VALUE kNotifyRanValue = 0x03030100u;
// Status-code value of the variable-ready notification: Instance = GetVariable status.
constexpr EFI_STATUS_CODE_VALUE kVariableReadValue = 0x03030200u;

struct __attribute__((packed)) IDTR_VALUE {
  UINT16 Limit;
  UINT32 Base;
};

const EFI_PEI_SERVICES** ServicesFromIdt() {
  IDTR_VALUE Idtr;
  __asm__ volatile("sidt %0" : "=m"(Idtr));
  return *reinterpret_cast<const EFI_PEI_SERVICES***>(Idtr.Base - 4);
}

void CopyBytes(UINT8* Destination, const UINT8* Source, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    Destination[Index] = Source[Index];
  }
}

EFI_STATUS EFIAPI OnVariableReady(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                  VOID* Ppi);

const EFI_PEI_NOTIFY_DESCRIPTOR kVariableReadyNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, OnVariableReady};

// Reads the variable and publishes what it got in a GUID HOB: size u32, then
// the data; reports the GetVariable status as the Instance of a status code.
EFI_STATUS EFIAPI OnVariableReady(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  const EFI_PEI_SERVICES** Services = ServicesFromIdt();
  VOID* Located = nullptr;
  EFI_STATUS Status = (*Services)->LocatePpi(Services, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, 0, nullptr, &Located);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const auto* Variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(Located);
  UINT8 Buffer[kVariableBufferSize];
  UINTN Size = sizeof(Buffer);
  Status = Variables->GetVariable(Variables, kConfigName, &kConfigGuid, nullptr, &Size, Buffer);
  (*Services)->ReportStatusCode(Services, EFI_PROGRESS_CODE, kVariableReadValue, Status, &gEfiCallerIdGuid, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8* Hob = nullptr;
  Status = (*Services)->CreateHob(Services, EFI_HOB_TYPE_GUID_EXTENSION, kProbeHobLength,
                                  reinterpret_cast<VOID**>(&Hob));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyBytes(Hob + 8, reinterpret_cast<const UINT8*>(&kProbeHobGuid), sizeof(EFI_GUID));
  CopyBytes(Hob + 24, reinterpret_cast<const UINT8*>(&Size), 4);
  CopyBytes(Hob + 28, Buffer, Size < 20 ? Size : 20);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI ProbeEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  return (*PeiServices)->NotifyPpi(PeiServices, &kVariableReadyNotify);
}

// --- One service each --------------------------------------------------------

EFI_STATUS EFIAPI ProbeInstall(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_PPI_DESCRIPTOR* List) {
  return (*PeiServices)->InstallPpi(PeiServices, List);
}

EFI_STATUS EFIAPI ProbeNotify(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR* List) {
  return (*PeiServices)->NotifyPpi(PeiServices, List);
}

EFI_STATUS EFIAPI ProbeLocate(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, UINTN Instance,
                              EFI_PEI_PPI_DESCRIPTOR** Descriptor, VOID** Ppi) {
  return (*PeiServices)->LocatePpi(PeiServices, Guid, Instance, Descriptor, Ppi);
}

EFI_STATUS EFIAPI ProbeGetHobList(const EFI_PEI_SERVICES** PeiServices, VOID** HobList) {
  return (*PeiServices)->GetHobList(PeiServices, HobList);
}

EFI_STATUS EFIAPI ProbeCreateHob(const EFI_PEI_SERVICES** PeiServices, UINT16 Type, UINT16 Length, VOID** Hob) {
  return (*PeiServices)->CreateHob(PeiServices, Type, Length, Hob);
}

EFI_STATUS EFIAPI ProbeReport(const EFI_PEI_SERVICES** PeiServices, UINT32 Type, UINT32 Value, UINT32 Instance,
                              const EFI_GUID* CallerId, const EFI_STATUS_CODE_DATA* Data) {
  return (*PeiServices)->ReportStatusCode(PeiServices, Type, Value, Instance, CallerId, Data);
}

// Calls the services-table slot at byte offset Offset with PeiServices only.
EFI_STATUS EFIAPI ProbeCallSlot(const EFI_PEI_SERVICES** PeiServices, UINT32 Offset) {
  typedef EFI_STATUS(EFIAPI * ANY_SERVICE)(const EFI_PEI_SERVICES**);
  const UINT8* Table = reinterpret_cast<const UINT8*>(*PeiServices);
  return (*reinterpret_cast<const ANY_SERVICE*>(Table + Offset))(PeiServices);
}

// The PeiServices value the word below the IDT holds.
UINT32 EFIAPI ProbeServicesFromIdt() { return reinterpret_cast<UINT32>(ServicesFromIdt()); }

// A notification: reports (PROGRESS, kNotifyRanValue | its NOTIFY flags,
// Instance = Ppi) through the PeiServices it was given, returns EFI_SUCCESS.
EFI_STATUS EFIAPI ProbeNotifyReport(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor,
                                    VOID* Ppi) {
  UINT32 Kind = Descriptor->Flags & (EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH);
  (*PeiServices)->ReportStatusCode(PeiServices, EFI_PROGRESS_CODE, kNotifyRanValue | Kind,
                                   reinterpret_cast<UINT32>(Ppi), &gEfiCallerIdGuid, nullptr);
  return EFI_SUCCESS;
}

// A notification whose PPI is itself a PPI descriptor list: it installs that
// list, so notifications nest.
EFI_STATUS EFIAPI ProbeNotifyInstall(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID* Ppi) {
  return (*PeiServices)->InstallPpi(PeiServices, static_cast<const EFI_PEI_PPI_DESCRIPTOR*>(Ppi));
}

// --- Plain computations ------------------------------------------------------

// Loops Count times; the instruction count grows with Count.
UINT32 EFIAPI ProbeLoop(UINT32 Count) {
  volatile UINT32 Sum = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    Sum = Sum + Index;
  }
  return Sum;
}

// Uses Depth frames of about 256 bytes of stack each.
UINT32 EFIAPI ProbeRecurse(UINT32 Depth) {
  volatile UINT8 Frame[256];
  const UINT32 Slot = Depth & 0xFF;  // a varying index keeps the whole frame
  Frame[Slot] = static_cast<UINT8>(Depth);
  if (Depth == 0) {
    return Frame[Slot];
  }
  return ProbeRecurse(Depth - 1) + Frame[Slot];
}

UINT64 EFIAPI ProbeMake64(UINT32 Low, UINT32 High) { return (static_cast<UINT64>(High) << 32) | Low; }

UINT32 EFIAPI ProbeRead32(UINT32 Address) { return *reinterpret_cast<volatile UINT32*>(Address); }

// --- Misbehaviour for the guards ---------------------------------------------

void EFIAPI ProbeWrite32(UINT32 Address, UINT32 Value) { *reinterpret_cast<volatile UINT32*>(Address) = Value; }

// Writes into the image's own read-only data.
void EFIAPI ProbeWriteOwnConstant() {
  *const_cast<volatile UINT32*>(reinterpret_cast<const volatile UINT32*>(&kProbeHobGuid)) = 0;
}

void EFIAPI ProbeJump(UINT32 Address) { reinterpret_cast<void(EFIAPI*)()>(Address)(); }

void EFIAPI ProbeHang() {
  volatile UINT32 Forever = 1;
  while (Forever != 0) {
  }
}

__attribute__((naked)) void EFIAPI ProbeClobberEbx() { __asm__("movl $0x12345678, %ebx\n\tret"); }
__attribute__((naked)) void EFIAPI ProbeClobberEsi() { __asm__("movl $0x12345678, %esi\n\tret"); }
__attribute__((naked)) void EFIAPI ProbeClobberEdi() { __asm__("movl $0x12345678, %edi\n\tret"); }
__attribute__((naked)) void EFIAPI ProbeClobberEbp() { __asm__("movl $0x12345678, %ebp\n\tret"); }
__attribute__((naked)) void EFIAPI ProbeSetDirectionFlag() { __asm__("std\n\tret"); }
__attribute__((naked)) void EFIAPI ProbeHalt() { __asm__("nop\n\thlt\n\tret"); }

}  // extern "C"

// C++ names, for look-up by plain name and for an ambiguous plain name.
UINT32 EFIAPI ProbeAdd(UINT32 A, UINT32 B) { return A + B; }
UINT32 EFIAPI ProbeTwice(UINT32 A) { return A * 2; }
UINT32 EFIAPI ProbeTwice(UINT32 A, UINT32 B) { return (A + B) * 2; }

// The linker drops what the entry point does not reach; keep every probe.
#pragma comment(linker, "/INCLUDE:_ProbeInstall")
#pragma comment(linker, "/INCLUDE:_ProbeNotify")
#pragma comment(linker, "/INCLUDE:_ProbeLocate")
#pragma comment(linker, "/INCLUDE:_ProbeGetHobList")
#pragma comment(linker, "/INCLUDE:_ProbeCreateHob")
#pragma comment(linker, "/INCLUDE:_ProbeReport")
#pragma comment(linker, "/INCLUDE:_ProbeCallSlot")
#pragma comment(linker, "/INCLUDE:_ProbeServicesFromIdt")
#pragma comment(linker, "/INCLUDE:_ProbeNotifyReport")
#pragma comment(linker, "/INCLUDE:_ProbeNotifyInstall")
#pragma comment(linker, "/INCLUDE:_ProbeLoop")
#pragma comment(linker, "/INCLUDE:_ProbeRecurse")
#pragma comment(linker, "/INCLUDE:_ProbeMake64")
#pragma comment(linker, "/INCLUDE:_ProbeRead32")
#pragma comment(linker, "/INCLUDE:_ProbeWrite32")
#pragma comment(linker, "/INCLUDE:_ProbeWriteOwnConstant")
#pragma comment(linker, "/INCLUDE:_ProbeJump")
#pragma comment(linker, "/INCLUDE:_ProbeHang")
#pragma comment(linker, "/INCLUDE:_ProbeClobberEbx")
#pragma comment(linker, "/INCLUDE:_ProbeClobberEsi")
#pragma comment(linker, "/INCLUDE:_ProbeClobberEdi")
#pragma comment(linker, "/INCLUDE:_ProbeClobberEbp")
#pragma comment(linker, "/INCLUDE:_ProbeSetDirectionFlag")
#pragma comment(linker, "/INCLUDE:_ProbeHalt")
#pragma comment(linker, "/INCLUDE:?ProbeAdd@@YAIII@Z")
#pragma comment(linker, "/INCLUDE:?ProbeTwice@@YAII@Z")
#pragma comment(linker, "/INCLUDE:?ProbeTwice@@YAIII@Z")
