// Where `pei-emu run` takes its variables from: the built-in default, none,
// a preset, a list of level switches, a raw record (hex or file), a Linux
// efivarfs file, or an NVRAM dump.
#pragma once
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "VariableStore.h"

namespace pei::vars {

enum class VariableSource { Default, None, Preset, Levels, Record, RecordFile, EfiVar, VarStore };

struct VariableSourceOptions {
  VariableSource Source = VariableSource::Default;
  std::string Argument;  // the option's value (number, list, hex or path)
};

// Adds --no-variable, --preset, --levels, --record, --record-file, --efivar
// and --varstore (at most one of them) to App.
void AddVariableSourceOptions(CLI::App& App, VariableSourceOptions& Options);

// The store the emulated read-only variable PPI serves; an empty store for
// --no-variable. Bad input throws InputError.
std::optional<VariableStore> BuildVariableStore(const VariableSourceOptions& Options);

// One line for the run's report: "variable: --preset 2: DebugMessageConfig, 23 bytes".
std::string DescribeVariableSource(const VariableSourceOptions& Options, const VariableStore& Store);

}  // namespace pei::vars
