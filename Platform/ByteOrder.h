// Little-endian access to byte buffers, hex formatting of values, alignment
// of offsets, and the one-line error the host's parsers throw for bad input. The accessors do not
// check bounds: each parser checks an offset against its input before it reads
// or writes there.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "Error.h"

namespace pei {

// An offset, size or value in the shortest hex form: "0x1F".
inline std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// A 32-bit address, mask or status with all eight digits: "0x0000A000"
// (wider values take as many digits as they need).
inline std::string Hex32(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%08llX", static_cast<unsigned long long>(Value));
  return Text;
}

// Value rounded up to a multiple of Alignment.
inline uint64_t AlignUp(uint64_t Value, uint64_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

// Throws the one-line error for bad input: "<name>: offset 0x..: <problem>".
[[noreturn]] inline void Fail(const std::string& Name, uint64_t Offset, const std::string& Problem) {
  throw InputError(Name + ": offset " + Hex(Offset) + ": " + Problem);
}

// The same where no offset applies (a file missing or not a file, an option's
// value, an input as a whole): "<name>: <problem>".
[[noreturn]] inline void Fail(const std::string& Name, const std::string& Problem) {
  throw InputError(Name + ": " + Problem);
}

// The little-endian value of 2, 3, 4 or 8 bytes at B[At].
inline uint16_t Get16(std::span<const uint8_t> B, uint64_t At) {
  return static_cast<uint16_t>(B[At] | B[At + 1] << 8);
}
inline uint32_t Get24(std::span<const uint8_t> B, uint64_t At) {
  return static_cast<uint32_t>(B[At]) | static_cast<uint32_t>(B[At + 1]) << 8 | static_cast<uint32_t>(B[At + 2]) << 16;
}
inline uint32_t Get32(std::span<const uint8_t> B, uint64_t At) {
  return Get24(B, At) | static_cast<uint32_t>(B[At + 3]) << 24;
}
inline uint64_t Get64(std::span<const uint8_t> B, uint64_t At) { return Get32(B, At) | uint64_t(Get32(B, At + 4)) << 32; }

// Stores the low Bytes bytes of Value at B[At], least significant first.
inline void PutLe(std::vector<uint8_t>& B, uint64_t At, uint64_t Value, int Bytes) {
  for (int I = 0; I < Bytes; ++I) B[At + I] = static_cast<uint8_t>(Value >> (8 * I));
}
inline void Put16(std::vector<uint8_t>& B, uint64_t At, uint16_t Value) { PutLe(B, At, Value, 2); }
inline void Put32(std::vector<uint8_t>& B, uint64_t At, uint32_t Value) { PutLe(B, At, Value, 4); }
inline void Put64(std::vector<uint8_t>& B, uint64_t At, uint64_t Value) { PutLe(B, At, Value, 8); }

// Appends Bytes to B: room made first, then copied behind the end. g++ 12
// takes the range insert and the resize of a vector whose size it knows for
// stores and reads past its end (-Wstringop-overread, -Wstringop-overflow);
// this form sets off neither.
inline void AppendBytes(std::vector<uint8_t>& B, std::span<const uint8_t> Bytes) {
  B.reserve(B.size() + Bytes.size());
  std::copy(Bytes.begin(), Bytes.end(), std::back_inserter(B));
}

}  // namespace pei
