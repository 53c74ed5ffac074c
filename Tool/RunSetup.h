// A run as `pei-emu run`'s input and scenario options describe it, for the
// commands that run the module the same way (`pei-emu coverage`).
#pragma once
#include <map>
#include <memory>
#include <string>

#include "Commands.h"
#include "Emulator/Platform.h"

namespace pei::tool {

struct PreparedRun {
  std::string Image;  // the input as given (or the default image)
  FlashLayout Flash;
  Scenario Used;
  std::map<std::string, std::string> Folders;  // PEIM name -> folder of its map and debug companion
};

// The options as parsed: IMAGE, the variable source, the scenario flags.
struct RunInputs;

// Adds run's input and scenario options to Command; PrepareRun, called from
// its callback, turns what was given into the run (bad input: InputError).
std::shared_ptr<RunInputs> AddRunInputOptions(CLI::App& Command);
PreparedRun PrepareRun(const RunInputs& Inputs, const CommandContext& Context);

}  // namespace pei::tool
