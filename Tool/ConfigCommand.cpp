// `pei-emu config encode|decode`: writes a DebugMessageConfig record (raw, as
// an efivarfs file, or into a copy of an NVRAM dump) and explains one, by the
// host model of the mapping.
#include <cstdio>
#include <filesystem>
#include <optional>

#include "Commands.h"
#include "ConsoleFormatter.h"
#include "DebugConfig.h"
#include "Error.h"
#include "HostFiles.h"
#include "InputFile.h"
#include "JsonOutput.h"
#include "VariableStoreDump.h"
#include "VariableStoreWriter.h"

namespace pei::tool {

namespace {

// The parser fills this object, and RunEncode reads it once the parsing is done. The rules about
// which options may be combined live in AddEncode, so RunEncode doesn't check them again.
struct EncodeOptions {
  // -1 means not given. RunEncode casts this field to a byte only when Levels is unset, and the
  // option group then guarantees a value from 0 to 255.
  int Preset = -1;
  std::optional<std::string> Levels;  // an empty list is custom mode with no switch on
  std::string Out;
  bool EfiVar = false;
  std::string VarStore;  // a dump to write the record into, as a variable driver would
  bool Reclaim = false;
};

// One of File, Hex and EfiVar is the source. RunDecode tests EfiVar first, then Hex, and otherwise
// reads File.
struct DecodeOptions {
  std::string File;
  std::optional<std::string> Hex;
  std::string EfiVar;
  bool Json = false;
};

// DebugMessageConfig set in a copy of the dump, with the attributes of its
// live instance (NV|BS|RT for a new one).
void WriteIntoStore(const EncodeOptions& O, const std::vector<uint8_t>& Record) {
  vars::VariableChange Change;
  Change.VendorGuid = guids::DebugMessageConfig;
  Change.Name = DebugMessageConfigName;
  Change.Data = Record;
  Change.Reclaim = O.Reclaim;
  // Nothing is printed until WriteVariableFile has returned, so a write that throws leaves no
  // success lines behind. Each line is escaped, since it goes straight to the terminal.
  for (const std::string& Line : vars::WriteVariableFile(O.VarStore, Change, O.Out))
    std::printf("%s\n", console::ForTerminal(Line).c_str());
  std::printf("%s", config::DescribeRecord(Record).c_str());
}

// The bare record is built first and then goes to one of three places: a copy of a dump, standard
// output as hex, or a file.
void RunEncode(const EncodeOptions& O) {
  auto Record = O.Levels ? config::EncodeLevels(*O.Levels, "--levels")
                         : config::EncodePreset(static_cast<uint8_t>(O.Preset));
  // This comes before the efivarfs framing because the store takes the bare record; four attribute
  // bytes in front would become part of the variable's data.
  if (!O.VarStore.empty()) return WriteIntoStore(O, Record);
  // Framing puts four attribute bytes in front, so the 23-byte record becomes a 27-byte file.
  auto Bytes = O.EfiVar ? config::EncodeEfiVar(config::RecordAttributes, Record) : Record;
  if (O.Out.empty()) {
    std::printf("%s\n", config::ToHex(Bytes).c_str());
    return;
  }
  std::string Path = O.Out;
  std::error_code Ec;
  // The error_code overload reports a path that doesn't exist as "not a directory" instead of
  // throwing, so a new file name passes through unchanged. Without --efivar a directory isn't
  // extended with a file name.
  if (O.EfiVar && std::filesystem::is_directory(Path, Ec))
    Path = (std::filesystem::path(Path) / config::EfiVarFileName(DebugMessageConfigName, guids::DebugMessageConfig)).string();
  config::WriteFileBytes(Path, Bytes);
  // The byte count includes the attribute prefix, while the description is made from Record, which
  // lacks it.
  std::printf("wrote %zu bytes to %s%s\n%s", Bytes.size(), console::ForTerminal(Path).c_str(),
              O.EfiVar ? " (efivarfs: attributes NV|BS|RT, then the record)" : "",
              config::DescribeRecord(Record).c_str());
}

// `config decode --json`: the record's facts, as the text lines give them.
Json RecordJson(std::span<const uint8_t> Record) {
  const config::RecordFacts F = config::ExplainRecord(Record);
  Json Doc;
  Doc["record"] = {{"size", F.Size}, {"bytes", config::ToHex(Record)}};
  Doc["mode"] = F.Custom ? "custom" : "preset";
  // The keys depend on the mode: customMode and switches appear for a custom record, preset and
  // knownPreset for a preset one. A reader of the JSON has to look at "mode" first.
  if (F.Custom) {
    Doc["customMode"] = F.CustomMode;
    // Created before the loop, so a custom record with no switch on gives an empty array rather
    // than no key.
    Doc["switches"] = Json::array();
    for (std::string_view Name : F.SwitchesOn) Doc["switches"].push_back(std::string(Name));
  } else {
    Doc["preset"] = F.Preset;
    Doc["knownPreset"] = F.KnownPreset;
  }
  Doc["mask"] = {{"value", F.Mask}, {"names", config::DescribeMask(F.Mask)}};
  // An explicit null keeps the key present and distinguishes "nothing published" from a published
  // level of 0.
  Doc["published"] = F.Published ? Json{{"errorLevelHob", *F.Published}} : Json(nullptr);
  return Doc;
}

void RunDecode(const DecodeOptions& O) {
  if (!O.EfiVar.empty()) {
    auto Var = config::ParseEfiVar(ReadInputFile(O.EfiVar, InputKind::EfiVar), O.EfiVar);
    // Both the GUID and the name must match. A mismatch doesn't stop the decoding; it shows up as
    // a note in the text or as a false "readByTheModule" in the JSON.
    const bool ReadByTheModule = Var.VendorGuid == guids::DebugMessageConfig && Var.Name == DebugMessageConfigName;
    if (O.Json) {
      Json Doc{{"path", O.EfiVar},
               {"variable",
                {{"name", config::ToUtf8(Var.Name)},
                 {"guid", Var.VendorGuid.ToString()},
                 {"attributes", Var.Attributes},
                 {"attributeNames", vars::AttributeNames(Var.Attributes)},
                 {"readByTheModule", ReadByTheModule}}}};
      // Merges the record's keys into the top level, next to "path" and "variable". The key names
      // don't overlap, so nothing is overwritten.
      Doc.update(RecordJson(Var.Data));
      return PrintJson(Doc);
    }
    std::printf("variable: %s %s, attributes %s\n", console::ForTerminal(config::ToUtf8(Var.Name)).c_str(), Var.VendorGuid.ToString().c_str(),
                vars::AttributeNames(Var.Attributes).c_str());
    if (!ReadByTheModule)
      std::printf("note: the module reads DebugMessageConfig %s only; decoding the data anyway\n",
                  guids::DebugMessageConfig.ToString().c_str());
    std::printf("%s", config::DescribeRecord(Var.Data).c_str());
    return;
  }
  auto Record = O.Hex ? config::ParseHex(*O.Hex, "--hex") : ReadInputFile(O.File, InputKind::Record);
  if (O.Json) {
    // Hex input has no file behind it, so its document carries no "path" key.
    Json Doc = O.Hex ? Json::object() : Json{{"path", O.File}};
    Doc.update(RecordJson(Record));
    return PrintJson(Doc);
  }
  std::printf("%s", config::DescribeRecord(Record).c_str());
}

void AddEncode(CLI::App& Config) {
  // The options are shared because parsing happens after this function has returned. The parser
  // writes through references into the object, and the callback's copy of the pointer keeps it
  // alive until then.
  auto O = std::make_shared<EncodeOptions>();
  auto* Encode = Config.add_subcommand("encode", "Write a DebugMessageConfig record (23 bytes) or an efivarfs file");
  auto* Source = Encode->add_option_group("source", "exactly one of");
  // The range check makes the later cast to a byte lossless; without it 256 would turn into preset
  // 0.
  Source->add_option("--preset", O->Preset, "preset mode with preset N (0-255; 0-4 name a mask), e.g. --preset 0")
      ->type_name("N")
      ->check(CLI::Range(0, 255).description(""));
  Source->add_option("--levels", O->Levels, "custom mode with these switches on, e.g. --levels INFO,ERROR,WARN")
      ->type_name("LIST");
  Source->require_option(1);
  auto* Out = Encode->add_option("--out", O->Out,
                     "write to FILE (a directory with --efivar gets the efivarfs file name); without it the bytes are "
                     "printed in hex, e.g. --out cfg.bin")
      ->type_name("FILE");
  auto* EfiVar = Encode->add_flag("--efivar", O->EfiVar,
                   "write an efivarfs file: attributes NV|BS|RT (7) as 4 bytes, then the record, e.g. --efivar --out .");
  auto* VarStore = Encode->add_option("--varstore", O->VarStore,
                                      "write a copy of this NVRAM dump (IN@OFFSET: the store at that offset) to --out "
                                      "with DebugMessageConfig set as a variable driver sets it, e.g. --varstore fw.bin "
                                      "--out fw-new.bin");
  // WriteIntoStore writes to --out and has no hex fallback, so --out is mandatory here. It also
  // ignores the efivarfs flag, hence the exclusion.
  VarStore->type_name("IN")->excludes(EfiVar)->needs(Out);
  // Reclaim is read on the dump path alone, so the flag is refused without --varstore instead of
  // being silently ignored.
  Encode->add_flag("--reclaim", O->Reclaim,
                   "with --varstore: first rewrite the store with only its live variables, e.g. --reclaim")
      ->needs(VarStore);
  Encode->footer("Example: pei-emu config encode --levels INFO,ERROR --efivar --out /tmp\n"
                 "Files only: paths on a live efivarfs (" +
                 std::string(config::LiveEfivarfsDir) + ") are refused.");
  Encode->callback([O] { RunEncode(*O); });
}

void AddDecode(CLI::App& Config) {
  auto O = std::make_shared<DecodeOptions>();
  auto* Decode = Config.add_subcommand("decode", "Explain a DebugMessageConfig record: mode, preset or switches, mask");
  auto* Source = Decode->add_option_group("source", "exactly one of");
  Source->add_option("FILE", O->File, "a raw record file, e.g. pei-emu config decode cfg.bin");
  Source->add_option("--hex", O->Hex, "the record in hex (any length), e.g. --hex 00000000010101")->type_name("HEX");
  Source->add_option("--efivar", O->EfiVar, "an efivarfs file (attributes, then the record), e.g. --efivar DebugMessageConfig-091aae73-6d75-479e-8d16-8e38d8c858c6")
      ->type_name("FILE");
  // With exactly one source required, RunDecode can treat "neither EfiVar nor Hex" as meaning that
  // File was given.
  Source->require_option(1);
  Decode->add_flag("--json", O->Json, "print the explanation as one JSON document, e.g. --json > record.json");
  Decode->footer("Example: pei-emu config decode --hex 00000000010000000000000000000000000000000000ff\n"
                 "         pei-emu config decode --json cfg.bin");
  Decode->callback([O] { RunDecode(*O); });
}

}  // namespace

void AddConfigCommand(CLI::App& App) {
  auto* Config = App.add_subcommand("config", "Write or explain the DebugMessageConfig variable");
  // A bare "config" is a parse error, since the work is done in the callbacks of the two
  // subcommands.
  Config->require_subcommand(1);
  Config->footer("Examples: pei-emu config encode --preset 2 --out cfg.bin; pei-emu config decode cfg.bin");
  AddEncode(*Config);
  AddDecode(*Config);
}

}  // namespace pei::tool
