// Linux efivarfs file reader, and the record decoder run on what it yields.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Config/DebugConfig.h"
#include "Config/HostFiles.h"
#include "Error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  try {
    auto File = pei::config::ParseEfiVar(std::span<const uint8_t>(Data, Size),
                                 "DebugMessageConfig-091aae73-6d75-479e-8d16-8e38d8c858c6");
    pei::config::DescribeRecord(File.Data);
  } catch (const pei::InputError&) {
  }
  return 0;
}
