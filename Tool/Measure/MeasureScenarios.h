// The scenarios `pei-emu measure` reports figures for, in its order;
// `pei-emu coverage` runs them all when it is given no run options, and the
// engine tests hold the block engine to the instruction engine over them.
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
