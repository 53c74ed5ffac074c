// `pei-emu vars FILE`: lists the variables of an NVRAM dump.
#include <cstdio>

#include "Commands.h"
#include "ConsoleFormatter.h"
#include "DebugConfig.h"
#include "HostFiles.h"
#include "InputFile.h"
#include "VariableStoreDump.h"

namespace pei::tool {

namespace {

// Registers the vars subcommand and prints one table row per variable of the parsed dump. The
// command-line parser fills these options first; the callback then reads the file, parses it and
// prints.
struct VarsOptions {
  std::string File;
  bool ShowData = false;
};

void PrintStore(const vars::ParsedVariableStore& Store, bool ShowData) {
  if (Store.InNvFv) std::printf("NV-storage volume at 0x%X, ", Store.FvOffset);
  std::printf("variable store at 0x%X: %s format, 0x%X bytes, %zu variables\n", Store.StoreOffset,
              Store.Authenticated ? "authenticated" : "normal", Store.StoreSize, Store.Variables.size());
  std::printf("%-10s  %-21s  %-4s  %-10s  %6s  %-36s  %s\n", "OFFSET", "STATE", "LIVE", "ATTRIBUTES", "SIZE", "GUID",
              "NAME");
  // Rows follow store order and include deleted instances, so a name can appear twice; LIVE marks
  // the one a reader gets.
  for (const auto& V : Store.Variables) {
    // The temporary strings behind each c_str() last until printf returns.
    std::printf("0x%08X  %-21s  %-4s  %-10s  %6zu  %-36s  %s\n", V.Offset, vars::StateName(V.State).c_str(),
                V.Live ? "yes" : "no", vars::AttributeNames(V.Attributes).c_str(), V.Data.size(),
                V.VendorGuid.ToString().c_str(), console::ForTerminal(config::ToUtf8(V.Name)).c_str());
    if (ShowData && !V.Data.empty()) std::printf("            data: %s\n", config::ToHex(V.Data).c_str());
  }
}

}  // namespace

void AddVarsCommand(CLI::App& App) {
  // Shared because the parser keeps references to both fields after this function returns; the
  // callback's copy keeps them alive until parsing.
  auto Options = std::make_shared<VarsOptions>();
  auto* Vars = App.add_subcommand("vars", "List the variables of an NVRAM dump (name, GUID, attributes, size, state)");
  Vars->add_option("FILE", Options->File,
                   "a whole flash image, a region holding the NV-storage volume, or a bare variable store, "
                   "e.g. pei-emu vars nvram.bin")
      ->required();
  Vars->add_flag("--data", Options->ShowData, "also print each variable's data in hex, e.g. pei-emu vars --data nvram.bin");
  Vars->footer("Example: pei-emu vars build/Tests/Tool/nvram-auth.bin");
  Vars->callback([Options] {
    // Parsing finishes before PrintStore starts, so an InputError leaves no half-printed table.
    PrintStore(vars::ParseVariableStoreImage(ReadInputFile(Options->File, InputKind::Firmware), Options->File), Options->ShowData);
  });
}

}  // namespace pei::tool
