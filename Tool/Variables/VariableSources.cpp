#include "VariableSources.h"

#include "DebugConfig.h"
#include "Error.h"
#include "HostFiles.h"
#include "InputFile.h"
#include "VariableStoreDump.h"

namespace pei::vars {

namespace {

uint8_t ParsePreset(const std::string& Text) {
  size_t End = 0;
  unsigned long Value = 0;
  try {
    Value = std::stoul(Text, &End, 0);
  } catch (const std::exception&) {
    End = 0;
  }
  if (End == 0 || End != Text.size() || Value > 255)
    throw InputError("--preset: '" + Text + "' is not a preset number from 0 to 255");
  return static_cast<uint8_t>(Value);
}

struct SourceOption {
  const char* Name;
  VariableSource Source;
  const char* Value;
  const char* Help;
};

constexpr SourceOption SourceOptions[] = {
    {"--preset", VariableSource::Preset, "N", "DebugMessageConfig with preset N (0-255; 0-4 name a mask), e.g. --preset 2"},
    {"--levels", VariableSource::Levels, "LIST",
     "DebugMessageConfig in custom mode with these switches on, e.g. --levels INFO,ERROR"},
    {"--record", VariableSource::Record, "HEX", "DebugMessageConfig holding these bytes (any length), e.g. --record 02000000000000"},
    {"--record-file", VariableSource::RecordFile, "FILE", "DebugMessageConfig holding the bytes of FILE, e.g. --record-file cfg.bin"},
    {"--efivar", VariableSource::EfiVar, "FILE",
     "a Linux efivarfs file (attributes, then data), e.g. --efivar DebugMessageConfig-091aae73-6d75-479e-8d16-8e38d8c858c6"},
    {"--varstore", VariableSource::VarStore, "FILE",
     "the live variables of an NVRAM dump (flash image, NV volume or bare store), e.g. --varstore nvram.bin"},
};

}  // namespace

void AddVariableSourceOptions(CLI::App& App, VariableSourceOptions& Options) {
  std::vector<CLI::Option*> Added;
  Added.push_back(App.add_flag_callback(
      "--no-variable", [&Options] { Options.Source = VariableSource::None; },
      "serve no variable at all (GetVariable answers EFI_NOT_FOUND), e.g. --no-variable"));
  for (const auto& S : SourceOptions) {
    auto Source = S.Source;
    auto* Option = App.add_option_function<std::string>(
        S.Name,
        [&Options, Source](const std::string& Value) {
          Options.Source = Source;
          Options.Argument = Value;
        },
        S.Help);
    Option->type_name(S.Value);
    // The range in the message (CommandLine.cpp words it), not in the value name.
    if (Source == VariableSource::Preset) Option->check(CLI::Range(0, 255).description(""));
    Added.push_back(Option);
  }
  for (auto* A : Added)
    for (auto* B : Added)
      if (A != B) A->excludes(B);
}

std::optional<VariableStore> BuildVariableStore(const VariableSourceOptions& Options) {
  const std::string& Arg = Options.Argument;
  switch (Options.Source) {
    case VariableSource::Default:
      return VariableStore::Default();
    case VariableSource::None:
      return VariableStore{};
    case VariableSource::Preset:
      return VariableStore::WithDebugMessageConfig(config::EncodePreset(ParsePreset(Arg)));
    case VariableSource::Levels:
      return VariableStore::WithDebugMessageConfig(config::EncodeLevels(Arg, "--levels"));
    case VariableSource::Record:
      return VariableStore::WithDebugMessageConfig(config::ParseHex(Arg, "--record"));
    case VariableSource::RecordFile:
      return VariableStore::WithDebugMessageConfig(ReadInputFile(Arg, InputKind::Record));
    case VariableSource::EfiVar: {
      auto File = config::ParseEfiVar(ReadInputFile(Arg, InputKind::EfiVar), Arg);
      VariableStore Store;
      Store.Set({File.VendorGuid, File.Name, File.Attributes, std::move(File.Data)});
      return Store;
    }
    case VariableSource::VarStore:
      return LiveVariables(ParseVariableStoreImage(ReadInputFile(Arg, InputKind::Firmware), Arg));
  }
  return VariableStore::Default();
}

std::string DescribeVariableSource(const VariableSourceOptions& Options, const VariableStore& Store) {
  std::string Line = "variable: ";
  for (const auto& S : SourceOptions)
    if (S.Source == Options.Source) Line += std::string(S.Name) + " " + Options.Argument + ": ";
  if (Options.Source == VariableSource::Default) Line += "built-in default: ";
  if (Options.Source == VariableSource::None) Line += "--no-variable: ";
  const Variable* Config = Store.Find(guids::DebugMessageConfig, DebugMessageConfigName);
  if (!Config) return Line + "no DebugMessageConfig (" + std::to_string(Store.All().size()) + " variables)";
  return Line + "DebugMessageConfig, " + std::to_string(Config->Data.size()) + " bytes, attributes " +
         AttributeNames(Config->Attributes) + ": " + config::ToHex(Config->Data);
}

}  // namespace pei::vars
