// Binary layout of the PI firmware file system: volume header, FFS file and
// section headers, PEI dependency expressions; plus the alignment and checksum
// helpers the readers and writers of these formats share.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "ByteOrder.h"

namespace pei::ffs {

// --- Firmware volume header ---------------------------------------------------
inline constexpr uint32_t kFvZeroVector = 0x00;      // 16 bytes, free for the reset vector
inline constexpr uint32_t kFvFileSystemGuid = 0x10;  // GUID
inline constexpr uint32_t kFvLength = 0x20;          // u64: the whole volume
inline constexpr uint32_t kFvSignature = 0x28;       // u32 "_FVH"
inline constexpr uint32_t kFvAttributes = 0x2C;      // u32
inline constexpr uint32_t kFvHeaderLength = 0x30;    // u16, block map included
inline constexpr uint32_t kFvChecksum = 0x32;        // u16: header words sum to 0
inline constexpr uint32_t kFvExtHeaderOffset = 0x34; // u16, 0: none
inline constexpr uint32_t kFvRevision = 0x37;        // u8
inline constexpr uint32_t kFvBlockMap = 0x38;        // {NumBlocks u32, Length u32}... {0,0}
inline constexpr uint32_t kFvBlockMapEntrySize = 8;
inline constexpr uint32_t kFvSignatureValue = 0x4856465F;  // "_FVH"
inline constexpr uint8_t kFvRevisionValue = 2;
inline constexpr uint32_t kFvAttrErasePolarity = 0x800;  // erased bytes read 0xFF
inline constexpr uint32_t kFvExtHeaderMinSize = 0x14;    // FvName GUID, ExtHeaderSize u32
// Smallest header: the fixed part, one block map entry and the terminator.
inline constexpr uint32_t kFvMinHeaderLength = kFvBlockMap + 2 * kFvBlockMapEntrySize;

// --- FFS file header -----------------------------------------------------------
inline constexpr uint32_t kFileName = 0x00;            // GUID
inline constexpr uint32_t kFileHeaderChecksum = 0x10;  // u8
inline constexpr uint32_t kFileDataChecksum = 0x11;    // u8
inline constexpr uint32_t kFileType = 0x12;            // u8
inline constexpr uint32_t kFileAttributes = 0x13;      // u8
inline constexpr uint32_t kFileSize = 0x14;            // 24-bit: the whole file
inline constexpr uint32_t kFileState = 0x17;           // u8
inline constexpr uint32_t kFileExtendedSize = 0x18;    // u64, large files only
inline constexpr uint32_t kFileHeaderSize = 0x18;
inline constexpr uint32_t kLargeFileHeaderSize = 0x20;
inline constexpr uint32_t kFileAlignment = 8;          // files start 8-aligned in a volume
inline constexpr uint8_t kFixedFileChecksum = 0xAA;    // file checksum without kAttrChecksum

inline constexpr uint8_t kAttrLargeFile = 0x01;
inline constexpr uint8_t kAttrChecksum = 0x40;  // the data is covered by the file checksum

// State bits; on an erase-polarity-1 volume they are stored inverted.
inline constexpr uint8_t kStateHeaderConstruction = 0x01;
inline constexpr uint8_t kStateHeaderValid = 0x02;
inline constexpr uint8_t kStateDataValid = 0x04;
inline constexpr uint8_t kStateMarkedForUpdate = 0x08;
inline constexpr uint8_t kStateDeleted = 0x10;
inline constexpr uint8_t kStateHeaderInvalid = 0x20;
inline constexpr uint8_t kStateKnownBits = 0x3F;
// A complete, valid file.
inline constexpr uint8_t kStateValidFile = kStateHeaderConstruction | kStateHeaderValid | kStateDataValid;

inline constexpr uint8_t kTypeRaw = 0x01;
inline constexpr uint8_t kTypeFreeform = 0x02;
inline constexpr uint8_t kTypeSecCore = 0x03;
inline constexpr uint8_t kTypePeiCore = 0x04;
inline constexpr uint8_t kTypeDxeCore = 0x05;
inline constexpr uint8_t kTypePeim = 0x06;
inline constexpr uint8_t kTypeDriver = 0x07;
inline constexpr uint8_t kTypeCombinedPeimDriver = 0x08;
inline constexpr uint8_t kTypeApplication = 0x09;
inline constexpr uint8_t kTypeMm = 0x0A;
inline constexpr uint8_t kTypeFvImage = 0x0B;
inline constexpr uint8_t kTypeCombinedMmDxe = 0x0C;
inline constexpr uint8_t kTypeMmCore = 0x0D;
inline constexpr uint8_t kTypeMmStandalone = 0x0E;
inline constexpr uint8_t kTypeMmCoreStandalone = 0x0F;
inline constexpr uint8_t kTypePad = 0xF0;

// --- Sections ------------------------------------------------------------------
inline constexpr uint32_t kSectionHeaderSize = 4;          // Size[3], Type
inline constexpr uint32_t kSectionExtendedHeaderSize = 8;  // Size[3] = 0xFFFFFF, Type, Size u32
inline constexpr uint32_t kSectionSizeInExtendedField = 0xFFFFFF;
inline constexpr uint32_t kSectionAlignment = 4;

inline constexpr uint8_t kSectionCompression = 0x01;
inline constexpr uint8_t kSectionGuidDefined = 0x02;
inline constexpr uint8_t kSectionDisposable = 0x03;
inline constexpr uint8_t kSectionPe32 = 0x10;
inline constexpr uint8_t kSectionPic = 0x11;
inline constexpr uint8_t kSectionTe = 0x12;
inline constexpr uint8_t kSectionDxeDepex = 0x13;
inline constexpr uint8_t kSectionVersion = 0x14;
inline constexpr uint8_t kSectionUserInterface = 0x15;
inline constexpr uint8_t kSectionCompatibility16 = 0x16;
inline constexpr uint8_t kSectionFvImage = 0x17;
inline constexpr uint8_t kSectionFreeformSubtypeGuid = 0x18;
inline constexpr uint8_t kSectionRaw = 0x19;
inline constexpr uint8_t kSectionPeiDepex = 0x1B;
inline constexpr uint8_t kSectionMmDepex = 0x1C;

// --- PEI dependency expressions ---------------------------------------------
inline constexpr uint8_t kDepexBefore = 0x00;  // + GUID
inline constexpr uint8_t kDepexAfter = 0x01;   // + GUID
inline constexpr uint8_t kDepexPush = 0x02;    // + GUID
inline constexpr uint8_t kDepexAnd = 0x03;
inline constexpr uint8_t kDepexOr = 0x04;
inline constexpr uint8_t kDepexNot = 0x05;
inline constexpr uint8_t kDepexTrue = 0x06;
inline constexpr uint8_t kDepexFalse = 0x07;
inline constexpr uint8_t kDepexEnd = 0x08;

// --- Helpers -------------------------------------------------------------------
using pei::AlignUp;

// 8-bit sum of a byte range.
inline uint8_t Sum8(std::span<const uint8_t> B) {
  uint8_t Sum = 0;
  for (uint8_t V : B) Sum = static_cast<uint8_t>(Sum + V);
  return Sum;
}

// 16-bit sum of the little-endian words of an even-sized range.
inline uint16_t Sum16(std::span<const uint8_t> B) {
  uint16_t Sum = 0;
  for (size_t I = 0; I + 1 < B.size(); I += 2) Sum = static_cast<uint16_t>(Sum + Get16(B, I));
  return Sum;
}

// Names of the types, for listings and messages ("0x42" when unknown).
std::string FileTypeName(uint8_t Type);
std::string SectionTypeName(uint8_t Type);
bool IsKnownSectionType(uint8_t Type);
// File types whose data is a series of sections.
bool FileHasSections(uint8_t Type);

}  // namespace pei::ffs
