// Where `pei-emu run` takes its variables from: the built-in default, none,
// a preset, a list of level switches, a raw record (hex or file), a Linux
// efivarfs file, an NVRAM dump (FILE or FILE@OFFSET), or the flash image's
// own store.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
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

// The flash image a run dispatches from: its own variable store is served
// when no variable option is given.
struct RunImage {
  std::span<const uint8_t> Bytes;  // the whole dump
  std::string Name;
  uint64_t From = 0;  // the part the processor sees
  uint64_t To = 0;
};

struct ServedVariables {
  VariableStore Store;
  std::string Line;  // "variable: ..." for the run's report: the source, the store and the live instance
};

// What a run serves: the option's variables; with none, the store of the
// first NV-storage volume in the image's mapped part (the line names its
// offset, format and live DebugMessageConfig, and how many volumes there
// are), else the built-in default. A store of the image that does not parse
// is an InputError that names a variable option as the way around it.
ServedVariables ServeVariables(const VariableSourceOptions& Options, const std::optional<RunImage>& Image);

}  // namespace pei::vars
