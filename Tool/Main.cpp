// pei-emu: runs the real ErrorLevelPei image in an emulated PEI phase, and
// prepares its input (variables, firmware volumes).
#include <cstdio>
#include <filesystem>

#include "Commands.h"
#include "Error.h"

namespace {

// The module image lies beside the tool in the build folder.
std::string DefaultImagePath() {
  std::error_code Ec;
  auto Self = std::filesystem::read_symlink("/proc/self/exe", Ec);
  if (Ec) return "build/ErrorLevelPei.efi";
  return (Self.parent_path() / "ErrorLevelPei.efi").string();
}

}  // namespace

int main(int Argc, char** Argv) {
  const pei::tool::CommandContext Context{DefaultImagePath()};

  CLI::App App{"pei-emu: the ErrorLevelPei module in an emulated PEI phase"};
  App.require_subcommand(1);
  // Option errors are one line, like every other bad input.
  App.failure_message([](const CLI::App*, const CLI::Error& E) { return "pei-emu: error: " + std::string(E.what()) + "\n"; });
  App.footer(
      "Examples:\n"
      "  pei-emu run                                  dispatch build/ErrorLevelPei.efi with the default variable\n"
      "  pei-emu run --preset 2 build/ErrorLevelPei.fv\n"
      "  pei-emu vars nvram.bin                       list the variables of an NVRAM dump\n"
      "  pei-emu config encode --levels INFO,ERROR --out cfg.bin\n"
      "  pei-emu config decode cfg.bin\n"
      "  pei-emu fv build --out my.fv --base 0xFFF00000 build/ErrorLevelPei.ffs\n"
      "  pei-emu measure --json\n"
      "Each subcommand has its own --help.");
  pei::tool::AddRunCommand(App, Context);
  pei::tool::AddVarsCommand(App);
  pei::tool::AddConfigCommand(App);
  pei::tool::AddFvCommand(App);
  pei::tool::AddMeasureCommand(App, Context);

  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError& E) {
    int Code = App.exit(E);
    return Code == 0 ? 0 : 2;
  } catch (const pei::InputError& E) {
    std::fprintf(stderr, "pei-emu: error: %s\n", E.what());
    return 2;
  } catch (const pei::GuestFault& E) {
    std::fprintf(stderr, "pei-emu: guest fault: %s\n", E.what());
    return 3;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "pei-emu: error: %s\n", E.what());
    return 2;
  }
  return 0;
}
