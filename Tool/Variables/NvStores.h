// The variable stores of a dump: every NV-storage volume of a flash image,
// the one a user picks by offset (FILE@OFFSET), and the one a run takes from
// the flash image it runs.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VariableStoreDump.h"

namespace pei::vars {

// "nvram.bin@0x10000": the path and the offset. The text after the last '@'
// is an offset when it is a number (hex with 0x, or decimal); otherwise the
// whole text is the path.
struct StoreArgument {
  std::string Path;
  std::optional<uint64_t> Offset;
};
StoreArgument SplitStoreArgument(const std::string& Text);

// The file offsets of every NV-storage volume header ("_FVH" with the
// NV-storage file system GUID) in [From, To) of Bytes, in order; a volume
// whose FvLength is sound is skipped over whole.
std::vector<uint64_t> FindNvVolumes(std::span<const uint8_t> Bytes, uint64_t From = 0,
                                    uint64_t To = UINT64_MAX);

// Every store of the dump: that of each NV-storage volume, or, with no
// volume, the bare store the parser finds.
std::vector<ParsedVariableStore> ParseAllStores(std::span<const uint8_t> Bytes, const std::string& Name);

// The store an argument names: FILE@OFFSET that one, FILE alone the first
// (Count says how many NV-storage volumes the file holds).
struct ChosenStore {
  std::vector<uint8_t> Bytes;  // the whole file
  ParsedVariableStore Store;
  size_t Count = 1;
};
ChosenStore ReadChosenStore(const std::string& Argument);

// "NV-storage volume at 0x10000, store at 0x10048 (normal format)", or
// "bare store at 0x0 (authenticated format)".
std::string DescribeStorePlace(const ParsedVariableStore& Store);

}  // namespace pei::vars
