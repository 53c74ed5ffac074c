// What the PE32 and the TE parser share: the PE32 header fields both read,
// the section header, the sizes of a section, the file offset of an RVA and
// the walk over base relocation blocks, the same in both formats.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "PeImage.h"

namespace pei::image {

// PE32 headers: the DOS header's pointer to the PE signature, the COFF file
// header behind the signature, the optional header behind that.
inline constexpr uint32_t kDosLfanewOffset = 0x3C;         // u32: offset of the PE signature
inline constexpr uint32_t kCoffHeaderSize = 20;            // after the signature
inline constexpr uint32_t kCoffNumberOfSections = 2;       // u16
inline constexpr uint32_t kCoffSizeOfOptionalHeader = 16;  // u16
inline constexpr uint16_t kMachineI386 = 0x14C;
inline constexpr uint16_t kPe32Magic = 0x10B;              // the optional header's magic for PE32
inline constexpr uint32_t kOptImageBase = 28;              // u32: address of RVA 0
inline constexpr uint32_t kOptFileAlignment = 36;          // u32
inline constexpr uint32_t kOptSizeOfImage = 56;            // u32
inline constexpr uint32_t kOptSizeOfHeaders = 60;          // u32
inline constexpr uint32_t kOptNumberOfRvaAndSizes = 92;
inline constexpr uint32_t kOptDataDirectories = 96;        // {RVA u32, Size u32} each
inline constexpr uint32_t kDataDirectorySize = 8;
inline constexpr uint32_t kBaseRelocDirectory = 5;

// TE header fields both forms touch.
inline constexpr uint32_t kTeHeaderSize = 0x28;
inline constexpr uint32_t kTeImageBase = 0x10;  // u64: address of RVA 0

// An image of a PEI module lies in flash: no larger than the flash window.
inline constexpr uint32_t kMaxImageSize = 16u << 20;

// Section header.
inline constexpr uint32_t kSectionHeaderSize = 40;
inline constexpr uint32_t kSectionNameSize = 8;
inline constexpr uint32_t kSecVirtualSize = 8;
inline constexpr uint32_t kSecVirtualAddress = 12;
inline constexpr uint32_t kSecSizeOfRawData = 16;
inline constexpr uint32_t kSecPointerToRawData = 20;
inline constexpr uint32_t kSecCharacteristics = 36;

// Size of a section in memory: its virtual size, or its raw size when the
// linker left the virtual size 0.
inline uint32_t MemorySize(const ImageSection& S) { return S.VirtualSize != 0 ? S.VirtualSize : S.RawSize; }
// Bytes of a section that come from the file.
inline uint32_t LoadedSize(const ImageSection& S) { return std::min(S.RawSize, MemorySize(S)); }

// File offset of the RVA range [Rva, Rva+Length) when it lies in the loaded
// data of one section (or in the headers of a PE32 image).
std::optional<uint64_t> RvaToFileOffset(const PeImage& Image, uint64_t Rva, uint64_t Length);

// The section header at Bytes[At], which the caller has checked lies in the
// file; RawOffset is the header's PointerToRawData.
ImageSection ReadSectionHeader(std::span<const uint8_t> Bytes, uint64_t At);

// Reads the base relocation blocks in Bytes[Start, End) into
// Image.HighLowFixups. IA32 images carry only HIGHLOW entries (and ABSOLUTE
// padding); CheckTarget(EntryOffset, TargetRva) refuses a target the format
// cannot patch.
void ReadRelocationBlocks(std::span<const uint8_t> Bytes, uint64_t Start, uint64_t End, PeImage& Image,
                          const std::string& Name,
                          const std::function<void(uint64_t EntryOffset, uint64_t TargetRva)>& CheckTarget);

// Fails at EntryPointField unless the entry point lies in a section.
void CheckEntryPointInSection(const PeImage& Image, const std::string& Name, uint64_t EntryPointField);

}  // namespace pei::image
