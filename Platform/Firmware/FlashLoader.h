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

// What Bytes hold, from their first bytes ("MZ", "VZ", "_FVH" at 0x28, an FFS
// file header, else a flash image to scan). Does not check the rest.
FirmwareInputKind DetectFirmwareInput(std::span<const uint8_t> Bytes);
const char* FirmwareInputKindName(FirmwareInputKind Kind);

// The flash layout for Bytes (Name for messages):
//  - a PE32 or TE image is rebased to run in place at Base (default
//    kDefaultFlashBase, or lower for an image larger than the megabyte above
//    it; a TE image a little above, so that its RVA 0 is aligned) and gets
//    the platform's default file handle;
//  - an FFS file is put into a volume built for Base;
//  - a volume or flash image is mapped at Base, by default at the address
//    its first image was rebased for; its PEIM files, in volume order, each
//    with its file header as file handle and its PEI depex.
// Every problem is an InputError naming the offset.
FlashLayout LoadFirmwareInput(std::span<const uint8_t> Bytes, const std::string& Name,
                              std::optional<uint32_t> Base = std::nullopt);

}  // namespace pei
