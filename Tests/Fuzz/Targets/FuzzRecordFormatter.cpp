// The console listener: a status-code record of any bytes, with a guest
// memory whose only readable range is the input itself, formatted as a
// debug message, an assertion and another status code; and the host
// record decoder of the configuration tool.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "Config/DebugConfig.h"
#include "Console/ConsoleFormatter.h"
#include "Error.h"

namespace {
constexpr uint32_t kInputAddress = 0x00100000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::vector<uint8_t> Bytes(Data, Data + Size);
  pei::GuestMemoryReader Reader = [&Bytes](uint32_t Address, void* Out, size_t Length) {
    if (Address < kInputAddress || Address - kInputAddress > Bytes.size() ||
        Length > Bytes.size() - (Address - kInputAddress))
      return false;
    std::memcpy(Out, Bytes.data() + (Address - kInputAddress), Length);
    return true;
  };
  for (uint32_t Type : {0x00000003u, 0x90000002u, 0x00000001u}) {
    pei::StatusCodeRecord Record;
    Record.Type = Type;
    Record.Value = Type == 0x90000002u ? 0x03050007u : 0x03050000u;
    Record.DataAddress = kInputAddress;
    Record.Data = Bytes;
    pei::console::FormatStatusCode(Record, Reader);
  }
  try {
    pei::config::DescribeRecord(Bytes);
  } catch (const pei::InputError&) {
  }
  return 0;
}
