// FFS file and firmware volume parser, and the scan of a whole flash image.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Error.h"
#include "Firmware/Ffs.h"
#include "Firmware/FirmwareVolume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::span<const uint8_t> Bytes(Data, Size);
  try {
    pei::ScanFlashImage(Bytes, "fuzz");
  } catch (const pei::InputError&) {
  }
  try {
    pei::ParseLoneFfsFile(Bytes, "fuzz");
  } catch (const pei::InputError&) {
  }
  return 0;
}
