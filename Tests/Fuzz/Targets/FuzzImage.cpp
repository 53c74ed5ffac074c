// PE32 and TE loader: parse, lay out (images of any size the parser takes,
// up to 16 MiB), and (for PE32) convert to TE.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Error.h"
#include "Image/PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  try {
    pei::PeImage Image = pei::ParseImage(std::span<const uint8_t>(Data, Size), "fuzz");
    pei::LayoutImage(Image, 0xFFF00000);
    if (Image.Format == pei::ImageFormat::Pe32) pei::ConvertToTe(Image);
  } catch (const pei::InputError&) {
  }
  return 0;
}
