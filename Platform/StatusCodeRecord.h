// A status code as the recording listener keeps it: every field the module
// handed to ReportStatusCode, and the bytes of the data record it pointed at
// (the EFI_STATUS_CODE_DATA header included), copied during the call.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Guid.h"

namespace pei {

struct StatusCodeRecord {
  uint32_t Type = 0;
  uint32_t Value = 0;
  uint32_t Instance = 0;
  std::optional<Guid> CallerId;  // absent when the caller passed null
  uint32_t DataAddress = 0;      // guest address of the record, 0 when none
  std::vector<uint8_t> Data;     // HeaderSize + Size bytes from DataAddress
};

// Reads guest memory as it stood when the report was made (strings, GUIDs and
// times a message's arguments point at). Returns false when any byte of the
// range is outside guest memory.
using GuestMemoryReader = std::function<bool(uint32_t Address, void* Out, size_t Length)>;

}  // namespace pei
