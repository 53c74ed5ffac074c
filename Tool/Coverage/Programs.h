// Other programs the tool runs (the LLVM symbolizer, genhtml): found on PATH
// and started with an argument vector, never through a shell, so no file name
// or option value is ever parsed as a command line.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace pei::coverage {

struct ProgramResult {
  int ExitStatus = -1;  // -1: ended by a signal
  std::string Out, Err;
};

// The first of Names that is an executable file in a PATH folder.
std::optional<std::string> FindProgram(const std::vector<std::string>& Names);

// Runs Program (a path) with Arguments (Arguments[0] is its name), Input on
// its standard input, and collects what it writes. Throws std::runtime_error
// when it cannot be started.
ProgramResult RunProgram(const std::string& Program, const std::vector<std::string>& Arguments,
                         const std::string& Input = {});

}  // namespace pei::coverage
