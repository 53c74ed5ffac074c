// PE32 and TE loader: parse, lay out, and (for PE32) convert to TE.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Error.h"
#include "Image/PeImage.h"

namespace {
// Images larger than this are parsed but not laid out, to keep each run fast.
constexpr uint32_t kMaxLaidOutSize = 0x100000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  try {
    pei::PeImage Image = pei::ParseImage(std::span<const uint8_t>(Data, Size), "fuzz");
    if (Image.SizeOfImage > kMaxLaidOutSize) return 0;
    pei::LayoutImage(Image, 0xFFF00000);
    if (Image.Format == pei::ImageFormat::Pe32) pei::ConvertToTe(Image);
  } catch (const pei::InputError&) {
  }
  return 0;
}
