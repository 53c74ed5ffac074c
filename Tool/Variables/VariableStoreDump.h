// NVRAM dumps: a whole flash image or a region holding the NV-storage
// firmware volume, or a bare variable store, in the normal or authenticated
// variable format. The parser checks every size and offset against the file
// and throws InputError naming the file offset; the writer builds such dumps
// (used by tests and fixtures).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "VariableStore.h"

namespace pei::vars {

// Variable states: bits are cleared as a variable goes through its life.
namespace state {
inline constexpr uint8_t HeaderValidOnly = 0x7F;
inline constexpr uint8_t Added = 0x3F;
inline constexpr uint8_t InDeletedTransition = 0x3E;  // Added with 0x01 cleared
inline constexpr uint8_t Deleted = 0x3D;              // Added with 0x02 cleared
inline constexpr uint8_t DeletedInTransition = 0x3C;
}  // namespace state

struct ParsedVariable {
  std::u16string Name;
  Guid VendorGuid;
  uint32_t Attributes = 0;
  uint8_t State = 0;
  uint32_t Offset = 0;  // file offset of the variable header
  bool Live = false;    // the instance a reader of the store gets
  std::vector<uint8_t> Data;
};

struct ParsedVariableStore {
  bool Authenticated = false;
  bool InNvFv = false;      // found inside an NV-storage firmware volume
  uint32_t FvOffset = 0;    // file offset of that volume
  uint32_t StoreOffset = 0; // file offset of the variable store header
  uint32_t StoreSize = 0;
  std::vector<ParsedVariable> Variables;  // in store order
};

ParsedVariableStore ParseVariableStoreImage(std::span<const uint8_t> Bytes, const std::string& FileName);
// The store of the NV-storage volume or the bare store header at Offset.
ParsedVariableStore ParseVariableStoreAt(std::span<const uint8_t> Bytes, const std::string& FileName, uint64_t Offset);
std::vector<ParsedVariable> ParseVariableStoreDump(std::span<const uint8_t> Bytes, const std::string& FileName);

// The live variables of a dump as the emulated variable PPI serves them.
VariableStore LiveVariables(const ParsedVariableStore& Store);

// "added", "deleted", "in deleted transition", "header valid only", "0x5B".
std::string StateName(uint8_t State);
// "NV|BS|RT", "0" for none; unnamed bits in hex.
std::string AttributeNames(uint32_t Attributes);

// A variable for the writer, with the state its header is to carry.
struct StoredVariable {
  Variable Var;
  uint8_t State = state::Added;
};

// A variable store holding Vars in order, then erased space (0xFF); wrapped in
// an NV-storage firmware volume (erase polarity 1, valid header checksum) when
// WrapInNvFv is set. VolumeLength (a multiple of 4 KiB) fixes the volume's
// length, the store filling it; 0 gives the smallest volume.
std::vector<uint8_t> BuildVariableStoreImage(const std::vector<StoredVariable>& Vars, bool Authenticated,
                                             bool WrapInNvFv, size_t VolumeLength = 0);

}  // namespace pei::vars
