// `pei-emu vars FILE`: lists the variables of every variable store of an
// NVRAM dump; `vars set` and `vars delete` write a copy of the dump with a
// variable set or deleted as a variable driver would.
#include <cstdio>

#include "ByteOrder.h"
#include "Commands.h"
#include "ConsoleFormatter.h"
#include "DebugConfig.h"
#include "Error.h"
#include "HostFiles.h"
#include "InputFile.h"
#include "JsonOutput.h"
#include "NvStores.h"
#include "VariableStoreDump.h"
#include "VariableStoreWriter.h"

namespace pei::tool {

namespace {

struct VarsOptions {
  std::string File;
  bool ShowData = false;
  bool Json = false;
};

struct ChangeOptions {
  std::string In, Out, Name, Guid, Data, DataFile, Attributes;
  bool Reclaim = false;
};

void PrintStore(const vars::ParsedVariableStore& Store, bool ShowData) {
  if (Store.InNvFv) std::printf("NV-storage volume at 0x%X, ", Store.FvOffset);
  std::printf("variable store at 0x%X: %s format, 0x%X bytes, %zu variable%s\n", Store.StoreOffset,
              Store.Authenticated ? "authenticated" : "normal", Store.StoreSize, Store.Variables.size(),
              Store.Variables.size() == 1 ? "" : "s");
  std::printf("%-10s  %-21s  %-4s  %-10s  %6s  %-36s  %s\n", "OFFSET", "STATE", "LIVE", "ATTRIBUTES", "SIZE", "GUID",
              "NAME");
  for (const auto& V : Store.Variables) {
    std::printf("0x%08X  %-21s  %-4s  %-10s  %6zu  %-36s  %s\n", V.Offset, vars::StateName(V.State).c_str(),
                V.Live ? "yes" : "no", vars::AttributeNames(V.Attributes).c_str(), V.Data.size(),
                V.VendorGuid.ToString().c_str(), console::ForTerminal(config::ToUtf8(V.Name)).c_str());
    if (ShowData && !V.Data.empty()) std::printf("            data: %s\n", config::ToHex(V.Data).c_str());
  }
}

// `vars --json`: the same listing, every variable with its data.
Json StoreJson(const vars::ParsedVariableStore& Store) {
  Json Variables = Json::array();
  for (const auto& V : Store.Variables)
    Variables.push_back({{"offset", V.Offset},
                         {"state", vars::StateName(V.State)},
                         {"stateValue", V.State},
                         {"live", V.Live},
                         {"attributes", V.Attributes},
                         {"attributeNames", vars::AttributeNames(V.Attributes)},
                         {"size", V.Data.size()},
                         {"guid", V.VendorGuid.ToString()},
                         {"name", config::ToUtf8(V.Name)},
                         {"data", config::ToHex(V.Data)}});
  return {{"nvVolumeOffset", Store.InNvFv ? Json(Store.FvOffset) : Json(nullptr)},
          {"storeOffset", Store.StoreOffset},
          {"format", Store.Authenticated ? "authenticated" : "normal"},
          {"size", Store.StoreSize},
          {"variables", std::move(Variables)}};
}

// FILE: every store (each NV-storage volume's, else the bare one); FILE@OFFSET: that one.
void ListStores(const VarsOptions& O) {
  const vars::StoreArgument Arg = vars::SplitStoreArgument(O.File);
  const auto Bytes = ReadInputFile(Arg.Path, InputKind::Firmware);
  const auto Stores = Arg.Offset ? std::vector{vars::ParseVariableStoreAt(Bytes, Arg.Path, *Arg.Offset)}
                                 : vars::ParseAllStores(Bytes, Arg.Path);
  if (O.Json) {
    Json List = Json::array();
    for (const auto& Store : Stores) List.push_back(StoreJson(Store));
    return PrintJson({{"path", Arg.Path}, {"stores", std::move(List)}});
  }
  for (size_t I = 0; I < Stores.size(); ++I) {
    if (I != 0) std::printf("\n");
    PrintStore(Stores[I], O.ShowData);
  }
}

Guid ParseGuidOption(const std::string& Text) {
  auto G = Guid::Parse(Text);
  if (!G) Fail("--guid", 0, "'" + Text + "' is not a registry-form GUID");
  return *G;
}

void RunChange(const ChangeOptions& O, vars::ChangeKind Kind) {
  vars::VariableChange Change;
  Change.Kind = Kind;
  Change.VendorGuid = ParseGuidOption(O.Guid);
  Change.Name = vars::ParseVariableName(O.Name, "--name");
  Change.Reclaim = O.Reclaim;
  if (!O.Attributes.empty()) Change.Attributes = vars::ParseAttributes(O.Attributes, "--attributes");
  if (!O.DataFile.empty())
    Change.Data = ReadInputFile(O.DataFile, InputKind::Record);
  else if (Kind == vars::ChangeKind::Set)
    Change.Data = config::ParseHex(O.Data, "--data");
  for (const std::string& Line : vars::WriteVariableFile(O.In, Change, O.Out))
    std::printf("%s\n", console::ForTerminal(Line).c_str());
}

// The options `vars set` and `vars delete` share.
void AddChangeOptions(CLI::App& Cmd, ChangeOptions& O) {
  Cmd.add_option("IN", O.In,
                 "the dump to start from (flash image, NV volume or bare store; IN@OFFSET: the store at that offset, "
                 "as vars lists them), e.g. nvram.bin@0x10000")
      ->required();
  Cmd.add_option("--name", O.Name, "the variable's name, e.g. --name DebugMessageConfig")->type_name("NAME")->required();
  Cmd.add_option("--guid", O.Guid, "the variable's vendor GUID, e.g. --guid 091AAE73-6D75-479E-8D16-8E38D8C858C6")
      ->type_name("GUID")
      ->required();
  Cmd.add_option("--out", O.Out, "the dump to write (a new file: the input is never written over), e.g. --out new.bin")
      ->type_name("NEW")
      ->required();
  Cmd.add_flag("--reclaim", O.Reclaim,
               "first rewrite the store with only its live variables, in their order (what a driver does when the "
               "store is full), e.g. --reclaim");
}

void AddSet(CLI::App& Vars) {
  auto O = std::make_shared<ChangeOptions>();
  auto* Set = Vars.add_subcommand(
      "set", "Write a copy of a dump with a variable set: the new instance behind the last one, the old one deleted");
  AddChangeOptions(*Set, *O);
  auto* Data = Set->add_option_group("data", "exactly one of");
  Data->add_option("--data", O->Data, "the data in hex, e.g. --data 02000000000000")->type_name("HEX");
  Data->add_option("--data-file", O->DataFile, "the data as the bytes of FILE, e.g. --data-file cfg.bin")->type_name("FILE");
  Data->require_option(1);
  Set->add_option("--attributes", O->Attributes,
                  "NV, BS, RT, HW_ERROR (default: those of the live instance, else NV,BS,RT), e.g. --attributes NV,BS,RT")
      ->type_name("LIST");
  Set->footer("Example: pei-emu vars set fw.bin --name DebugMessageConfig --guid 091AAE73-6D75-479E-8D16-8E38D8C858C6 "
              "--data 02000000000000 --out fw-new.bin");
  Set->callback([O] { RunChange(*O, vars::ChangeKind::Set); });
}

void AddDelete(CLI::App& Vars) {
  auto O = std::make_shared<ChangeOptions>();
  auto* Delete = Vars.add_subcommand("delete", "Write a copy of a dump with a variable's live instance marked deleted");
  AddChangeOptions(*Delete, *O);
  Delete->footer("Example: pei-emu vars delete fw.bin --name DebugMessageConfig "
                 "--guid 091AAE73-6D75-479E-8D16-8E38D8C858C6 --out fw-new.bin");
  Delete->callback([O] { RunChange(*O, vars::ChangeKind::Delete); });
}

}  // namespace

void AddVarsCommand(CLI::App& App) {
  auto Options = std::make_shared<VarsOptions>();
  auto* Vars = App.add_subcommand(
      "vars", "List the variables of an NVRAM dump (name, GUID, attributes, size, state), or write a copy with one set "
              "or deleted");
  Vars->add_option("FILE", Options->File,
                   "a whole flash image (every NV-storage volume is listed), a region holding the NV-storage volume, "
                   "or a bare variable store; FILE@OFFSET: only the store at that offset, e.g. pei-emu vars nvram.bin");
  Vars->add_flag("--data", Options->ShowData, "also print each variable's data in hex, e.g. pei-emu vars --data nvram.bin");
  Vars->add_flag("--json", Options->Json,
                 "print the stores and variables (with their data) as one JSON document, e.g. --json > vars.json");
  Vars->footer("Examples: pei-emu vars build/Tests/Tool/nvram-auth.bin; pei-emu vars fw.bin@0x10000; "
               "pei-emu vars --json fw.bin; pei-emu vars set --help");
  AddSet(*Vars);
  AddDelete(*Vars);
  Vars->callback([Options, Vars] {
    if (!Vars->get_subcommands().empty()) return;
    if (Options->File.empty()) throw CLI::RequiredError("FILE");
    ListStores(*Options);
  });
}

}  // namespace pei::tool
