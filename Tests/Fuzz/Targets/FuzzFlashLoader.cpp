// Flash loader, rebase and volume builder: any bytes as the input of `run`
// (an image is rebased to run in place, an FFS file put into a volume built
// for it, a volume or flash image mapped and its PEIMs checked), and an image
// through the path of `ffs build` and `fv build` and back into the loader.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Error.h"
#include "Firmware/Ffs.h"
#include "Firmware/FirmwareVolume.h"
#include "Firmware/FlashLoader.h"
#include "Image/PeImage.h"

namespace {
// A base the images were not linked for, so that rebasing moves them.
constexpr uint32_t kOtherBase = 0xFFE01000;
constexpr uint32_t kVolumeBase = 0xFFE00000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::span<const uint8_t> Bytes(Data, Size);
  try {
    pei::LoadFirmwareInput(Bytes, "fuzz");
  } catch (const pei::InputError&) {
  }
  try {
    pei::LoadFirmwareInput(Bytes, "fuzz", kVolumeBase);
  } catch (const pei::InputError&) {
  }
  try {
    const pei::PeImage Image = pei::ParseImage(Bytes, "fuzz");
    if (pei::RunsInPlace(Image)) pei::RebaseInPlace(Image, kOtherBase);
    if (Image.Format != pei::ImageFormat::Pe32) return 0;
    for (const bool Pe32 : {false, true}) {
      pei::FfsBuildOptions Options;
      Options.UiName = "Fuzz";
      Options.Pe32 = Pe32;
      const std::vector<uint8_t> File = pei::BuildFfsFile(Image, Options);
      const std::vector<uint8_t> Volume = pei::BuildFirmwareVolume({{"fuzz.ffs", File}}, kVolumeBase);
      pei::LoadFirmwareInput(Volume, "fuzz.fv");
    }
  } catch (const pei::InputError&) {
  }
  return 0;
}
