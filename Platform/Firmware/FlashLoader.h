// Turns what a user hands the platform — a PE32 or TE image, an FFS file, a
// firmware volume or a whole flash image holding volumes — into the flash
// layout the emulated PEI phase maps and dispatches from.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Emulator/Platform.h"

namespace pei {

enum class FirmwareInputKind { Pe32, Te, FfsFile, Volume, FlashImage };

// What Bytes hold, from their first bytes ("MZ", "VZ", an FFS file header, a
// volume header at 0 whose FvLength is the whole file, else a flash image to
// scan). Does not check the rest.
FirmwareInputKind DetectFirmwareInput(std::span<const uint8_t> Bytes);
const char* FirmwareInputKindName(FirmwareInputKind Kind);

// How a whole flash image lies in the address space: the part of the dump
// the processor sees, and where.
struct FlashMapping {
  uint64_t DumpOffset = 0;  // of the first byte mapped
  uint64_t Size = 0;        // bytes mapped
  uint32_t Address = 0;     // where DumpOffset lands
  std::string How;          // "flash descriptor: BIOS region 0x300000..0x7FFFFF", ...
  // The address of dump offset 0, as if the whole dump were mapped.
  uint64_t Origin() const { return Address - DumpOffset; }
};

// The mapping of a whole flash image:
//  - FlashBase given: the dump's first byte lies at FlashBase; what lies
//    inside the flash window (the top 16 MiB) is mapped;
//  - an Intel flash descriptor (0x0FF0A55A at 0x10): its BIOS region, its
//    last byte at 0xFFFFFFFF, whatever the dump's size;
//  - else the whole dump, ending at 0xFFFFFFFF, when it is at most 16 MiB.
// Anything else (a larger dump without descriptor, a BIOS region past the
// dump or larger than the window) is an InputError that says why.
FlashMapping MapFlashImage(std::span<const uint8_t> Bytes, const std::string& Name,
                           std::optional<uint32_t> FlashBase = std::nullopt);

struct LoadedFirmware {
  FirmwareInputKind Kind = FirmwareInputKind::Pe32;
  FlashLayout Flash;
  std::optional<FlashMapping> Mapping;  // whole flash images only
};

// The flash layout for Bytes (Name for messages):
//  - a PE32 or TE image is rebased to run in place at Base (default
//    kDefaultFlashBase, or lower for an image larger than the megabyte above
//    it; a TE image a little above, so that its RVA 0 is aligned) and gets
//    the platform's default file handle;
//  - an FFS file is put into a volume built for Base;
//  - a lone volume is mapped at Base, by default at the address its first
//    image was rebased for;
//  - a whole flash image is mapped as MapFlashImage says (Base is then the
//    address of its first byte); each volume in the mapped part must lie
//    where its images were linked for, else the error names the volume's
//    offset, its link address and its address on the map.
// The PEIM files, in volume order, each with its file header as file handle
// and its PEI depex. Every problem is an InputError naming the offset.
LoadedFirmware LoadFirmware(std::span<const uint8_t> Bytes, const std::string& Name,
                            std::optional<uint32_t> Base = std::nullopt);
FlashLayout LoadFirmwareInput(std::span<const uint8_t> Bytes, const std::string& Name,
                              std::optional<uint32_t> Base = std::nullopt);

}  // namespace pei
