// The scenarios `pei-emu measure` reports figures for; `pei-emu coverage`
// runs them all when it is given no run options.
#pragma once
#include <functional>
#include <vector>

#include "Emulator/Platform.h"

namespace pei::tool {

struct NamedScenario {
  const char* Name;
  std::function<void(Scenario&)> Setup;
};

std::vector<NamedScenario> MeasureScenarios();

}  // namespace pei::tool
