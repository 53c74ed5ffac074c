#include "VariableSources.h"

#include "ByteOrder.h"
#include "DebugConfig.h"
#include "Error.h"
#include "HostFiles.h"
#include "InputFile.h"
#include "NvStores.h"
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
     "the live variables of an NVRAM dump (flash image, NV volume or bare store; FILE@OFFSET: the NV volume or "
     "store at that offset, as vars lists them), e.g. --varstore nvram.bin@0x10000"},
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
      return LiveVariables(ReadChosenStore(Arg).Store);
  }
  return VariableStore::Default();
}

namespace {

// "DebugMessageConfig at 0x64, 23 bytes, attributes NV|BS|RT: 00 ..." (the
// offset when the store came from a dump), or "no DebugMessageConfig (N variables)".
std::string DescribeConfig(const VariableStore& Store, const ParsedVariableStore* Parsed) {
  const Variable* Config = Store.Find(guids::DebugMessageConfig, DebugMessageConfigName);
  const size_t Count = Store.All().size();
  if (!Config) return "no DebugMessageConfig (" + std::to_string(Count) + (Count == 1 ? " variable)" : " variables)");
  std::string At;
  if (Parsed)
    for (const ParsedVariable& V : Parsed->Variables)
      if (V.Live && V.VendorGuid == guids::DebugMessageConfig && V.Name == DebugMessageConfigName)
        At = " live at " + Hex(V.Offset) + " (" + StateName(V.State) + ")";
  return "DebugMessageConfig" + At + ", " + std::to_string(Config->Data.size()) + " bytes, attributes " +
         AttributeNames(Config->Attributes) + ": " + config::ToHex(Config->Data);
}

std::string OfCount(size_t Count, const std::string& Path) {
  if (Count <= 1) return "";
  return ", the first of " + std::to_string(Count) + " NV-storage volumes (" + Path + "@OFFSET picks another)";
}

ServedVariables FromChosenStore(const VariableSourceOptions& Options) {
  const ChosenStore Chosen = ReadChosenStore(Options.Argument);
  const StoreArgument Arg = SplitStoreArgument(Options.Argument);
  ServedVariables Served{LiveVariables(Chosen.Store), ""};
  Served.Line = "variable: --varstore " + Options.Argument + ": " + DescribeStorePlace(Chosen.Store) +
                (Arg.Offset ? "" : OfCount(Chosen.Count, "--varstore " + Arg.Path)) + ": " +
                DescribeConfig(Served.Store, &Chosen.Store);
  return Served;
}

ServedVariables FromImage(const RunImage& Image) {
  const auto Volumes = FindNvVolumes(Image.Bytes, Image.From, Image.To);
  if (Volumes.empty()) {
    ServedVariables Served{VariableStore::Default(), ""};
    Served.Line = "variable: built-in default (the image holds no NV-storage volume): " + DescribeConfig(Served.Store, nullptr);
    return Served;
  }
  ParsedVariableStore Store;
  try {
    Store = ParseVariableStoreAt(Image.Bytes, Image.Name, Volumes.front());
  } catch (const InputError& E) {
    throw InputError(std::string(E.what()) + " (the image's own store; a variable option such as --varstore or "
                                             "--no-variable runs without it)");
  }
  ServedVariables Served{LiveVariables(Store), ""};
  Served.Line = "variable: the image's own store, " + DescribeStorePlace(Store) +
                OfCount(Volumes.size(), "--varstore " + Image.Name) + ": " + DescribeConfig(Served.Store, &Store);
  return Served;
}

}  // namespace

ServedVariables ServeVariables(const VariableSourceOptions& Options, const std::optional<RunImage>& Image) {
  if (Options.Source == VariableSource::VarStore) return FromChosenStore(Options);
  if (Options.Source == VariableSource::Default && Image) return FromImage(*Image);
  ServedVariables Served;
  if (auto Store = BuildVariableStore(Options)) Served.Store = std::move(*Store);
  Served.Line = DescribeVariableSource(Options, Served.Store);
  return Served;
}

std::string DescribeVariableSource(const VariableSourceOptions& Options, const VariableStore& Store) {
  std::string Line = "variable: ";
  for (const auto& S : SourceOptions)
    if (S.Source == Options.Source) Line += std::string(S.Name) + " " + Options.Argument + ": ";
  if (Options.Source == VariableSource::Default) Line += "built-in default: ";
  if (Options.Source == VariableSource::None) Line += "--no-variable: ";
  return Line + DescribeConfig(Store, nullptr);
}

}  // namespace pei::vars
