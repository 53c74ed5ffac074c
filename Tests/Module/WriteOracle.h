// The write oracle: in every scenario the module writes only inside its own
// stack and, of the HOB list, only bytes 8 to 31 (name and payload) of the
// error-level HOBs it created. Anything else is a violation.
#pragma once
#include <sstream>
#include <string>
#include <vector>

#include "Emulator/MemoryMap.h"
#include "Emulator/Platform.h"

namespace pei::test {

inline std::vector<std::string> WriteViolations(const Platform& P, uint32_t StackSize) {
  const uint32_t StackLow = memmap::kStackTop - StackSize;
  std::vector<std::pair<uint32_t, uint32_t>> Allowed = {{StackLow, memmap::kStackTop}};
  // The HOBs CreateHob handed to the module (found even behind a broken HOB).
  for (const Hob& H : P.CreatedHobs()) Allowed.push_back({H.Address + 8, H.Address + 32});
  std::vector<std::string> Violations;
  for (const GuestWrite& W : P.GuestWrites()) {
    bool Inside = false;
    for (auto [Low, High] : Allowed)
      if (W.Address >= Low && uint64_t{W.Address} + W.Size <= High) Inside = true;
    if (!Inside) {
      std::ostringstream Line;
      Line << std::hex << "write of " << W.Size << " bytes at 0x" << W.Address << " by 0x" << W.Pc << " ("
           << P.Disassemble(W.Pc) << ")";
      Violations.push_back(Line.str());
    }
  }
  return Violations;
}

}  // namespace pei::test
