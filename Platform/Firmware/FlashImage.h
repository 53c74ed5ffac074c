// The flash image of our firmware for QEMU's PC (and a board like it): the
// NV-storage volume at the bottom, the boot firmware volume above it up to
// 4 GiB, holding the PEI core, the variable PEIM, the PEIMs given byte for
// byte, and the SEC core as the volume top file whose last bytes are the
// reset vector. The layout is that of Firmware/Include/FlashLayout.h.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "FirmwareVolume.h"
#include "Guid.h"
#include "Image/PeImage.h"

namespace pei {

// One of our firmware's own components: its image (linked for 0), its file
// name and the text of its user-interface section.
struct FirmwareComponent {
  PeImage Image;
  Guid FileName;
  std::string UiName;
};

struct FlashImageParts {
  FirmwareComponent SecCore;         // packed as PE32, rebased in place
  std::vector<uint8_t> ResetVector;  // the raw blob that ends at 4 GiB
  FirmwareComponent PeiCore;         // TE, rebased in place
  FirmwareComponent VariablePei;     // TE, rebased in place
  std::vector<FfsInput> Peims;       // byte for byte, in dispatch order
  std::vector<uint8_t> NvStorage;    // the NV-storage volume, at most its region
};

// The whole image (FlashLayout kFlashSize bytes). Bad parts (a blob without
// its zero slots, files that do not fit) throw InputError.
std::vector<uint8_t> BuildFlashImage(const FlashImageParts& Parts);

// An image of a built flash image as it will run: its file, the address of
// its RVA 0 and the address it is linked for (equal when it runs in place;
// otherwise the PEI core loads it into RAM).
struct FlashImageEntry {
  Guid FileName;
  std::string UiName;
  uint8_t FileType = 0;
  uint32_t Rva0Address = 0;
  uint32_t LinkBase = 0;
  bool RunsInPlace() const { return Rva0Address == LinkBase; }
};
std::vector<FlashImageEntry> ListFlashImages(std::span<const uint8_t> Flash, const std::string& Name);

}  // namespace pei
