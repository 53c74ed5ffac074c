// PI types of the PEI phase for IA32: the PEI services table, PPI and
// notification descriptors, HOB headers and status-code data.
#pragma once
#include <Uefi.h>

typedef VOID* EFI_PEI_FILE_HANDLE;
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;
// What the firmware is booting for (0: a full configuration); kept in the PHIT.
typedef UINT32 EFI_BOOT_MODE;
// The address of a firmware volume's header, of an FFS file's header; the
// file and section types of the firmware file system. (Firmware/Include/Pi/
// PiFirmwareVolume.h names the same types, identically.)
typedef VOID* EFI_PEI_FV_HANDLE;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;

// Declared ahead because the function types below take pointers to these structures, while the
// structures hold pointers of those function types.
struct EFI_PEI_SERVICES;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

// --- Descriptors -------------------------------------------------------------

constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PIC = 0x00000001u;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010u;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020u;
// A dispatch notification runs later, from the PEI dispatcher, whereas a callback one (0x20) runs
// while the PPI is being installed.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040u;
// Descriptor lists carry no count. The last entry must have this bit, or the bytes behind it are
// taken for further descriptors. A one-entry dispatch list therefore has flags 0x40 | 0x80000000 =
// 0x80000040.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000u;

struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  VOID* Ppi;
};

typedef EFI_STATUS(EFIAPI* EFI_PEIM_NOTIFY_ENTRY_POINT)(const EFI_PEI_SERVICES** PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                                        VOID* Ppi);

// Same shape as EFI_PEI_PPI_DESCRIPTOR, with a function where that one has an interface pointer;
// the flag bits tell which kind an entry is.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

// --- Status-code data --------------------------------------------------------

constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_TYPE_MASK = 0x000000FFu;
constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001u;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002u;
constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003u;
// The severity lies in the high bits and is ORed onto a type in the low byte: 0x90000000 | 0x02 =
// 0x90000002, from which EFI_STATUS_CODE_TYPE_MASK recovers 0x02.
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000u;
// The upper half names the reporting software class, the lower 16 bits the operation: ORed with
// 0x0007 it gives 0x03050007, while EFI_DC_UNSPECIFIED leaves it unchanged.
constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_DXE_BS_DRIVER = 0x03050000u;
constexpr EFI_STATUS_CODE_VALUE EFI_DC_UNSPECIFIED = 0x00000000u;
constexpr EFI_STATUS_CODE_VALUE EFI_SW_EC_ILLEGAL_SOFTWARE_STATE = 0x00000007u;

// Header of every extended-data record; the data follows at HeaderSize.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  // Bytes of data behind the header, the header not counted. A 512-byte record leaves 512 - 20 =
  // 492 for it.
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);
static_assert(__builtin_offsetof(EFI_STATUS_CODE_DATA, HeaderSize) == 0);
static_assert(__builtin_offsetof(EFI_STATUS_CODE_DATA, Size) == 2);
static_assert(__builtin_offsetof(EFI_STATUS_CODE_DATA, Type) == 4);

// --- HOBs --------------------------------------------------------------------

constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
// The HOB list has no count either: a walk adds HobLength to the current address until it meets
// this type.
constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;  // the whole HOB, header included
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(__builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobType) == 0);
static_assert(__builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2);
static_assert(__builtin_offsetof(EFI_HOB_GENERIC_HEADER, Reserved) == 4);

// A GUID-extension HOB; its data runs from offset 24 up to HobLength.
struct EFI_HOB_GUID_TYPE {
  // Must stay first, so that a pointer to any HOB can be read as a generic header before its type
  // is known. With an 8-byte payload the whole HOB takes 24 + 8 = 32 bytes.
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(__builtin_offsetof(EFI_HOB_GUID_TYPE, Name) == 8);

// --- The PEI services table --------------------------------------------------

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR* PpiList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_REINSTALL_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                                  const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                                  const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
typedef EFI_STATUS(EFIAPI* EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid,
                                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor,
                                               VOID** Ppi);
typedef EFI_STATUS(EFIAPI* EFI_PEI_NOTIFY_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                               const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_HOB_LIST)(const EFI_PEI_SERVICES** PeiServices, VOID** HobList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_CREATE_HOB)(const EFI_PEI_SERVICES** PeiServices, UINT16 Type,
                                               UINT16 Length, VOID** Hob);
typedef EFI_STATUS(EFIAPI* EFI_PEI_REPORT_STATUS_CODE)(const EFI_PEI_SERVICES** PeiServices,
                                                       EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                       UINT32 Instance, const EFI_GUID* CallerId,
                                                       const EFI_STATUS_CODE_DATA* Data);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_BOOT_MODE)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE* BootMode);
typedef EFI_STATUS(EFIAPI* EFI_PEI_SET_BOOT_MODE)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_NEXT_VOLUME2)(const EFI_PEI_SERVICES** PeiServices, UINTN Instance,
                                                          EFI_PEI_FV_HANDLE* VolumeHandle);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_NEXT_FILE2)(const EFI_PEI_SERVICES** PeiServices,
                                                        EFI_FV_FILETYPE SearchType, EFI_PEI_FV_HANDLE VolumeHandle,
                                                        EFI_PEI_FILE_HANDLE* FileHandle);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_SECTION_DATA2)(const EFI_PEI_SERVICES** PeiServices,
                                                           EFI_SECTION_TYPE SectionType,
                                                           EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData);
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_POOL)(const EFI_PEI_SERVICES** PeiServices, UINTN Size, VOID** Buffer);
typedef VOID(EFIAPI* EFI_PEI_COPY_MEM)(VOID* Destination, VOID* Source, UINTN Length);
typedef VOID(EFIAPI* EFI_PEI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI* EFI_PEI_RESET_SYSTEM)(const EFI_PEI_SERVICES** PeiServices);
// Members no component calls keep an opaque pointer type.
typedef VOID* EFI_PEI_UNUSED_SERVICE;

struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  EFI_PEI_UNUSED_SERVICE InstallPeiMemory;
  EFI_PEI_UNUSED_SERVICE AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;
  EFI_PEI_UNUSED_SERVICE CpuIo;
  EFI_PEI_UNUSED_SERVICE PciCfg;
  EFI_PEI_UNUSED_SERVICE FfsFindFileByName;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo;
  EFI_PEI_UNUSED_SERVICE FfsGetVolumeInfo;
  EFI_PEI_UNUSED_SERVICE RegisterForShadow;
  EFI_PEI_UNUSED_SERVICE FindSectionData3;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo2;
  EFI_PEI_UNUSED_SERVICE ResetSystem2;
};

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(__builtin_offsetof(EFI_PEI_PPI_DESCRIPTOR, Flags) == 0);
static_assert(__builtin_offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4);
static_assert(__builtin_offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8);
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);
static_assert(__builtin_offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Flags) == 0);
static_assert(__builtin_offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Guid) == 4);
static_assert(__builtin_offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, ReInstallPpi) == 0x1C);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x24);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, GetHobList) == 0x30);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, GetBootMode) == 0x28);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, SetBootMode) == 0x2C);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, CreateHob) == 0x34);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, FfsFindNextVolume) == 0x38);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, FfsFindNextFile) == 0x3C);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, FfsFindSectionData) == 0x40);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, AllocatePool) == 0x4C);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, CopyMem) == 0x50);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, SetMem) == 0x54);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, ReportStatusCode) == 0x58);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, ResetSystem) == 0x5C);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, ResetSystem2) == 0x80);
#endif

// PEIM entry point (EFI_PEIM_ENTRY_POINT2).
typedef EFI_STATUS(EFIAPI* EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                  const EFI_PEI_SERVICES** PeiServices);

// The module's file GUID, generated from its build description: the caller
// id of every status code the module reports.
extern const EFI_GUID gEfiCallerIdGuid;
