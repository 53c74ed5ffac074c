// A debug companion's DWARF call-frame table (.debug_frame) as the tool reads
// it: for an address of the image's code (as linked), the rule for the
// canonical frame address and where the caller's registers are. Only the
// DWARF 2-4 forms an IA32 table uses are read; an entry with other
// instructions gives no row, never a guessed one.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "Symbolizer.h"

namespace pei::backtrace {

inline constexpr size_t kDwarfRegisters = 9;  // EAX..EDI, EIP
inline constexpr uint8_t kDwarfEsp = 4, kDwarfEbp = 5, kDwarfEip = 8;

struct RegisterRule {
  enum Kind : uint8_t { SameValue, Undefined, AtCfaOffset } How = SameValue;
  int32_t Offset = 0;  // AtCfaOffset: the register is at CFA + Offset
};

struct FrameRule {
  uint8_t CfaRegister = kDwarfEsp;
  int32_t CfaOffset = 4;
  std::array<RegisterRule, kDwarfRegisters> Registers{};
};

class FrameTable {
 public:
  // The table of a companion (InputError when its .debug_frame is malformed;
  // an empty table when it has none).
  static FrameTable Of(const coverage::DebugCompanion& Companion);
  std::optional<FrameRule> RuleAt(uint32_t LinkedAddress) const;
  bool Empty() const { return Entries.empty(); }

 private:
  struct Cie {
    uint64_t CodeAlignment = 1;
    int64_t DataAlignment = -4;
    uint8_t ReturnRegister = kDwarfEip;
    std::span<const uint8_t> Initial;
  };
  struct Fde {
    uint32_t Begin = 0, End = 0;
    Cie Common;
    std::span<const uint8_t> Instructions;
  };
  std::vector<uint8_t> Section;
  std::map<uint32_t, Fde> Entries;  // by first address
};

}  // namespace pei::backtrace
