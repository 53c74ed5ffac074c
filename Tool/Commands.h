// The subcommands of pei-emu. Each Add*Command registers its subcommand with
// its options and an action. An action that returns has succeeded (exit
// status 0); it reports bad input by throwing InputError (one line, exit
// status 2), a guard of the platform by letting GuestFault through (3), and a
// completed run that must still fail by CompletedWithStatus (1).
#pragma once
#include <CLI/CLI.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "Error.h"

namespace pei::tool {

struct CommandContext {
  std::string DefaultImage;  // build/ErrorLevelPei.efi beside the tool
};

void AddRunCommand(CLI::App& App, const CommandContext& Context);
void AddVarsCommand(CLI::App& App);
void AddConfigCommand(CLI::App& App);
void AddFvCommand(CLI::App& App);
void AddMeasureCommand(CLI::App& App, const CommandContext& Context);
void AddCoverageCommand(CLI::App& App, const CommandContext& Context);
void AddFlashCommand(CLI::App& App, const CommandContext& Context);

// Thrown by an action that completed and printed as usual but ends with a
// failure status of its own (run --fail-on-assert): Main prints the note as
// one line on stderr and exits with Status.
struct CompletedWithStatus : std::runtime_error {
  CompletedWithStatus(int Status, const std::string& Note) : std::runtime_error(Note), Status(Status) {}
  int Status;
};

// A guard's stop with the call stack below the faulting instruction: Main
// prints the guard's line, then each of Backtrace as a line of its own.
struct GuardStop : GuestFault {
  GuardStop(const std::string& Line, std::vector<std::string> Backtrace)
      : GuestFault(Line), Backtrace(std::move(Backtrace)) {}
  std::vector<std::string> Backtrace;
};

// A warning on stderr, one line whatever the text holds; the command goes on.
void Warn(const std::string& Text);

}  // namespace pei::tool
