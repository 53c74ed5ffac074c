// The PE32 and TE records the image library reads, for IA32: the DOS
// header's pointer to the PE headers, the COFF file header, the PE32
// optional header, section headers, base-relocation blocks and the TE header
// that replaces the PE headers of a stripped image.
#pragma once
#include <Uefi.h>

namespace pe_coff {

inline constexpr UINT16 kDosSignature = 0x5A4D;      // "MZ"
inline constexpr UINT32 kPeSignature = 0x00004550;   // "PE\0\0"
inline constexpr UINT16 kTeSignature = 0x5A56;       // "VZ"
inline constexpr UINT16 kMachineIa32 = 0x014C;
inline constexpr UINT16 kPe32Magic = 0x010B;
inline constexpr UINT32 kBaseRelocationDirectory = 5;

// Base-relocation entries: the type in the top 4 bits, the offset in the
// block's page in the low 12.
inline constexpr UINT16 kRelocationAbsolute = 0;  // padding, no fixup
inline constexpr UINT16 kRelocationHighLow = 3;   // add the delta to a 32-bit word

struct DOS_HEADER {
  UINT16 Magic;
  UINT8 Unused[58];
  UINT32 NewHeaderOffset;  // e_lfanew: where the PE signature lies
};

struct FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};

struct DATA_DIRECTORY {
  UINT32 VirtualAddress;
  UINT32 Size;
};

// The PE32 optional header up to its data directories, which follow it
// (NumberOfRvaAndSizes of them, inside SizeOfOptionalHeader).
struct OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
};

// Signature, file header, optional header: what e_lfanew points at.
struct PE32_HEADERS {
  UINT32 Signature;
  FILE_HEADER File;
  OPTIONAL_HEADER32 Optional;
};

struct SECTION_HEADER {
  UINT8 Name[8];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;  // a file offset of the PE image (TE: less StrippedSize, plus the TE header)
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};

// A stripped image: this header, then the section headers, then the
// sections. ImageBase is 64 bits wide; IA32 reads it as two halves.
struct TE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  UINT16 StrippedSize;  // bytes of PE headers the TE header replaced
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 ImageBaseLow;
  UINT32 ImageBaseHigh;
  DATA_DIRECTORY BaseRelocation;
  DATA_DIRECTORY Debug;
};

struct BASE_RELOCATION_BLOCK {
  UINT32 VirtualAddress;  // the page the entries' offsets are in
  UINT32 SizeOfBlock;     // this header included
};

static_assert(sizeof(DOS_HEADER) == 0x40);
static_assert(__builtin_offsetof(DOS_HEADER, NewHeaderOffset) == 0x3C);
static_assert(sizeof(FILE_HEADER) == 20);
static_assert(__builtin_offsetof(FILE_HEADER, NumberOfSections) == 2);
static_assert(__builtin_offsetof(FILE_HEADER, SizeOfOptionalHeader) == 16);
static_assert(sizeof(DATA_DIRECTORY) == 8);
static_assert(sizeof(OPTIONAL_HEADER32) == 96);
static_assert(__builtin_offsetof(OPTIONAL_HEADER32, AddressOfEntryPoint) == 16);
static_assert(__builtin_offsetof(OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(__builtin_offsetof(OPTIONAL_HEADER32, SectionAlignment) == 32);
static_assert(__builtin_offsetof(OPTIONAL_HEADER32, SizeOfImage) == 56);
static_assert(__builtin_offsetof(OPTIONAL_HEADER32, SizeOfHeaders) == 60);
static_assert(__builtin_offsetof(OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(sizeof(PE32_HEADERS) == 4 + 20 + 96);
static_assert(__builtin_offsetof(PE32_HEADERS, Optional) == 24);
static_assert(sizeof(SECTION_HEADER) == 40);
static_assert(__builtin_offsetof(SECTION_HEADER, VirtualSize) == 8);
static_assert(__builtin_offsetof(SECTION_HEADER, VirtualAddress) == 12);
static_assert(__builtin_offsetof(SECTION_HEADER, SizeOfRawData) == 16);
static_assert(__builtin_offsetof(SECTION_HEADER, PointerToRawData) == 20);
static_assert(sizeof(TE_HEADER) == 0x28);
static_assert(__builtin_offsetof(TE_HEADER, StrippedSize) == 6);
static_assert(__builtin_offsetof(TE_HEADER, AddressOfEntryPoint) == 8);
static_assert(__builtin_offsetof(TE_HEADER, ImageBaseLow) == 0x10);
static_assert(__builtin_offsetof(TE_HEADER, BaseRelocation) == 0x18);
static_assert(__builtin_offsetof(TE_HEADER, Debug) == 0x20);
static_assert(sizeof(BASE_RELOCATION_BLOCK) == 8);

}  // namespace pe_coff
