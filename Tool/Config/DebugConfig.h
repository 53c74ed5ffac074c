// The DebugMessageConfig record on the host: the customary debug level names,
// the record's layout, and a model of the mapping from record to error-level
// mask that the tool uses to explain a record without running the module.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VariableStore.h"

namespace pei::config {

// DEBUG_MESSAGE_CONFIG: 23 bytes, every field one byte.
inline constexpr size_t RecordSize = 23;
inline constexpr size_t PresetLevelOffset = 0;
inline constexpr size_t CustomModeOffset = 4;
inline constexpr size_t FirstSwitchOffset = 5;
inline constexpr size_t SwitchCount = 17;
// Presets 0 to 4 select a mask; any higher preset gives the mask 0.
inline constexpr unsigned PresetCount = 5;

// Attributes of the variable as the platform firmware stores it: NV|BS|RT.
inline constexpr uint32_t RecordAttributes = attr::NonVolatile | attr::BootserviceAccess | attr::RuntimeAccess;

struct LevelName {
  std::string_view Name;
  uint32_t Bit;
};

// The customary debug level names, in the order the tool lists them: INFO,
// ERROR and WARN first (the classes of the module's own messages), then the
// others by ascending bit.
std::span<const LevelName> LevelNames();

// The level bit each switch of LevelBitEnable adds, by switch index.
std::span<const LevelName> Switches();

// "INFO|ERROR|WARN|INIT|0x08000000": named bits in the order of LevelNames(),
// then each unnamed bit in hex by ascending bit. "none" for 0.
std::string DescribeMask(uint32_t Mask);

// The mask preset N selects (0 for N >= PresetCount).
uint32_t PresetMask(uint8_t Preset);

// The mapping from record to mask. Reads the record as 23 bytes: a shorter
// one is zero-extended (as the module reads it: cleared, then filled), bytes
// beyond 23 are ignored.
uint32_t ConfigMaskModel(std::span<const uint8_t> Record);

// The mask the module publishes for stored data of this size, or nullopt when
// GetVariable refuses the data (longer than the 23-byte buffer: no HOB).
std::optional<uint32_t> PublishedMask(std::span<const uint8_t> Record);

// 23-byte records. EncodeLevels takes a comma-separated list of switch names
// (any case, e.g. "INFO,ERROR"); an unknown name or one without a switch
// throws InputError naming Origin and listing the valid names.
std::vector<uint8_t> EncodePreset(uint8_t Preset);
std::vector<uint8_t> EncodeLevels(std::string_view List, std::string_view Origin);

// Hex bytes, e.g. "00 00 00 00 01 ff" or "00000000:01ff": pairs of hex digits;
// blanks, ':' and '-' between pairs are ignored, a leading "0x" too. Bad text
// throws InputError naming Origin and the character offset.
std::vector<uint8_t> ParseHex(std::string_view Text, std::string_view Origin);
std::string ToHex(std::span<const uint8_t> Bytes);  // "00 01 ff"

// What a record says as the module reads it: mode, preset or switches, mask,
// and what the module publishes for a record of this size.
struct RecordFacts {
  size_t Size = 0;
  bool Custom = false;         // CustomMode (byte 4) is not 0
  uint8_t CustomMode = 0;
  uint8_t Preset = 0;          // PresetLevel (byte 0)
  bool KnownPreset = false;    // a preset that selects a mask
  std::vector<std::string_view> SwitchesOn;  // custom mode: in record order
  uint32_t Mask = 0;           // of the first 23 bytes, zero-extended
  std::optional<uint32_t> Published;  // the ErrorLevel HOB, if any
};
RecordFacts ExplainRecord(std::span<const uint8_t> Record);

// What `config decode` prints: the facts above as lines.
std::string DescribeRecord(std::span<const uint8_t> Record);

}  // namespace pei::config
