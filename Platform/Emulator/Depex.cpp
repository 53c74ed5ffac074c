// PEI dependency expressions: the one walk of the firmware formats
// (Firmware/Ffs.h), so that the emulated platform dispatches by the rule the
// volume reader checks.
#include "Depex.h"

#include "Firmware/Ffs.h"

namespace pei {

void CheckDepex(std::span<const uint8_t> Depex, const std::string& Name) {
  ValidatePeiDepex(Depex, 0, Depex.size(), Name);
}

bool EvaluateDepex(std::span<const uint8_t> Depex, const std::function<bool(const Guid&)>& Installed) {
  return EvaluatePeiDepex(Depex, "depex", Installed);
}

}  // namespace pei
