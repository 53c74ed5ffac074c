// pei-emu: runs the real ErrorLevelPei image in an emulated PEI phase, and
// prepares its input (variables, firmware volumes).
#include <cstdio>
#include <filesystem>

#include "Commands.h"
#include "ConsoleFormatter.h"
#include "Error.h"
#include "JsonOutput.h"

namespace {

// The module image lies beside the tool in the build folder.
std::string DefaultImagePath() {
  std::error_code Ec;
  auto Self = std::filesystem::read_symlink("/proc/self/exe", Ec);
  if (Ec) return "build/ErrorLevelPei.efi";
  return (Self.parent_path() / "ErrorLevelPei.efi").string();
}

// The subcommand that ran (or failed to parse) was given --json.
bool WantsJson(const CLI::App& App) {
  for (const CLI::App* Sub : App.get_subcommands()) {
    const CLI::Option* Json = Sub->get_option_no_throw("--json");
    if ((Json && Json->count() > 0) || WantsJson(*Sub)) return true;
  }
  return false;
}

// The one line on stderr, and with --json a document carrying it on stdout
// unless the command wrote its own.
int Fails(const CLI::App& App, int ExitCode, const char* Prefix, const std::string& Message) {
  // One line whatever the message holds: a user's value may carry a newline or an escape.
  std::fprintf(stderr, "pei-emu: %s: %s\n", Prefix, pei::console::ForTerminal(Message).c_str());
  if (WantsJson(App) && !pei::tool::JsonDocumentWritten()) pei::tool::PrintJson({{"error", pei::tool::ErrorJson(ExitCode, Message)}});
  return ExitCode;
}

}  // namespace

void pei::tool::Warn(const std::string& Text) {
  std::fprintf(stderr, "pei-emu: warning: %s\n", pei::console::ForTerminal(Text).c_str());
}

int main(int Argc, char** Argv) {
  const pei::tool::CommandContext Context{DefaultImagePath()};

  CLI::App App{"pei-emu: the ErrorLevelPei module in an emulated PEI phase"};
  App.require_subcommand(1);
  App.footer(
      "Examples:\n"
      "  pei-emu run                                  dispatch build/ErrorLevelPei.efi with the default variable\n"
      "  pei-emu run --preset 2 build/ErrorLevelPei.fv\n"
      "  pei-emu vars nvram.bin                       list the variables of an NVRAM dump\n"
      "  pei-emu config encode --levels INFO,ERROR --out cfg.bin\n"
      "  pei-emu config decode cfg.bin\n"
      "  pei-emu fv build --out my.fv --base 0xFFF00000 build/ErrorLevelPei.ffs\n"
      "  pei-emu measure --json\n"
      "  pei-emu run --trace run.trace                dispatch and write every instruction executed\n"
      "  pei-emu coverage --lcov all.info --html cov  which source lines the measure scenarios run\n"
      "  pei-emu flash build --out fw.fd --preset 2   a flash image of our firmware for QEMU's PC (-bios fw.fd)\n"
      "Each subcommand has its own --help.");
  pei::tool::AddRunCommand(App, Context);
  pei::tool::AddVarsCommand(App);
  pei::tool::AddConfigCommand(App);
  pei::tool::AddFvCommand(App);
  pei::tool::AddMeasureCommand(App, Context);
  pei::tool::AddCoverageCommand(App, Context);
  pei::tool::AddFlashCommand(App, Context);

  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError& E) {
    if (E.get_exit_code() == 0) return App.exit(E);  // --help
    return Fails(App, 2, "error", E.what());
  } catch (const pei::InputError& E) {
    return Fails(App, 2, "error", E.what());
  } catch (const pei::GuestFault& E) {
    return Fails(App, 3, "guest fault", E.what());
  } catch (const std::exception& E) {
    return Fails(App, 2, "error", E.what());
  }
  return 0;
}
