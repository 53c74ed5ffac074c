// What the PE32 and the TE parser share: the section header, the sizes of a
// section and the walk over base relocation blocks, the same in both formats.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "PeImage.h"

namespace pei::image {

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
