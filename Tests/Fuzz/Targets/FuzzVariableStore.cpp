// NVRAM variable-store parser (whole flash, NV-storage volume or bare store).
#include <cstddef>
#include <cstdint>
#include <span>

#include "Error.h"
#include "Variables/VariableStoreDump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  try {
    auto Store = pei::vars::ParseVariableStoreImage(std::span<const uint8_t>(Data, Size), "fuzz");
    pei::vars::LiveVariables(Store);
  } catch (const pei::InputError&) {
  }
  return 0;
}
