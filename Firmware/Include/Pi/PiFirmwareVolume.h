// PI firmware volumes and the firmware file system (FFS2) as the firmware
// reads them from flash: the volume header and block map, the FFS file
// header and the section header, with the constants of their fields.
#pragma once
#include <Uefi.h>

typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;
typedef VOID* EFI_PEI_FV_HANDLE;  // the address of a volume header

inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID EFI_SYSTEM_NV_DATA_FV_GUID = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
// The file that ends exactly at the end of the boot firmware volume; its last
// bytes hold the reset vector.
inline constexpr EFI_GUID EFI_FFS_VOLUME_TOP_FILE_GUID = {
    0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}};

inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
inline constexpr UINT32 EFI_FVB2_ERASE_POLARITY = 0x00000800;
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;  // the block map included
  UINT16 Checksum;      // the header's 16-bit words sum to 0
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];  // ended by {0, 0}
};

struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};

// --- FFS files ---------------------------------------------------------------

inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;  // FfsFindNextFile: any type
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEI_CORE = 0x04;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEIM = 0x06;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_PAD = 0xF0;

inline constexpr UINT8 FFS_ATTRIB_LARGE_FILE = 0x01;
inline constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

// State bits as the standard names them; on an erase-polarity-1 volume they
// are stored inverted (a valid file reads 0xF8).
inline constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
inline constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
inline constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr UINT8 EFI_FILE_DELETED = 0x10;
inline constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT8 HeaderChecksum;  // with FileChecksum and State taken as 0, the header sums to 0
  UINT8 FileChecksum;
  EFI_FV_FILETYPE Type;
  UINT8 Attributes;
  UINT8 Size[3];  // the whole file, header included
  UINT8 State;
};

// With FFS_ATTRIB_LARGE_FILE (FFS3 volumes only).
struct EFI_FFS_FILE_HEADER2 {
  EFI_FFS_FILE_HEADER Header;
  UINT64 ExtendedSize;
};

// --- Sections ----------------------------------------------------------------

inline constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_TE = 0x12;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_VERSION = 0x14;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PEI_DEPEX = 0x1B;

// Sections are 4-byte aligned within the file. Size 0xFFFFFF means the
// extended 32-bit size follows (EFI_COMMON_SECTION_HEADER2).
struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
};

struct EFI_COMMON_SECTION_HEADER2 {
  EFI_COMMON_SECTION_HEADER Header;
  UINT32 ExtendedSize;
};

// PEI dependency expression opcodes.
inline constexpr UINT8 EFI_DEP_BEFORE = 0x00;
inline constexpr UINT8 EFI_DEP_AFTER = 0x01;
inline constexpr UINT8 EFI_DEP_PUSH = 0x02;
inline constexpr UINT8 EFI_DEP_AND = 0x03;
inline constexpr UINT8 EFI_DEP_OR = 0x04;
inline constexpr UINT8 EFI_DEP_NOT = 0x05;
inline constexpr UINT8 EFI_DEP_TRUE = 0x06;
inline constexpr UINT8 EFI_DEP_FALSE = 0x07;
inline constexpr UINT8 EFI_DEP_END = 0x08;

static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 0x40);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 0x10);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 0x2C);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 0x32);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 0x37);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 0x38);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 0x14);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 0x18);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum) == 0x10);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, FileChecksum) == 0x11);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Type) == 0x12);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes) == 0x13);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Size) == 0x14);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, State) == 0x17);
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 0x20);
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);
