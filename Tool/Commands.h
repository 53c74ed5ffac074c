// The subcommands of pei-emu. Each Add*Command registers its subcommand with
// its options and an action. An action reports bad input by throwing
// InputError (one line, exit status 2) and sets ExitCode for anything else.
#pragma once
#include <CLI/CLI.hpp>

namespace pei::tool {

struct CommandContext {
  int ExitCode = 0;
  std::string DefaultImage;  // build/ErrorLevelPei.efi beside the tool
};

void AddRunCommand(CLI::App& App, CommandContext& Context);
void AddVarsCommand(CLI::App& App, CommandContext& Context);
void AddConfigCommand(CLI::App& App, CommandContext& Context);
void AddFvCommand(CLI::App& App, CommandContext& Context);
void AddMeasureCommand(CLI::App& App, CommandContext& Context);

}  // namespace pei::tool
