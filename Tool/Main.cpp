// pei-emu: runs the real ErrorLevelPei image in an emulated PEI phase, and
// prepares its input (variables, firmware volumes).
#include <cstdio>
#include <filesystem>

#include "CommandLine.h"
#include "Commands.h"
#include "ConsoleFormatter.h"
#include "Error.h"
#include "HelpDocuments.h"
#include "JsonOutput.h"
#include "Version.h"

#ifndef PEI_EMU_DATA_FROM_BIN
#error "PEI_EMU_DATA_FROM_BIN must name the installed data folder relative to the tool's"
#endif

namespace {

constexpr const char* kModuleImage = "ErrorLevelPei.efi";

// The module image: beside the tool in the build folder, else in the data
// folder of an installed tool (share/errorlevelpei beside its bin), wherever
// the installation lies.
std::string DefaultImagePath() {
  std::error_code Ec;
  const auto Self = std::filesystem::read_symlink("/proc/self/exe", Ec);
  if (Ec) return std::string("build/") + kModuleImage;
  const auto Beside = Self.parent_path() / kModuleImage;
  if (std::filesystem::exists(Beside, Ec)) return Beside.string();
  const auto Installed = (Self.parent_path() / PEI_EMU_DATA_FROM_BIN / kModuleImage).lexically_normal();
  return std::filesystem::exists(Installed, Ec) ? Installed.string() : Beside.string();
}

// Hidden options that print a document written from the command line itself
// (the build installs both) and end the parse.
void AddDocumentFlags(CLI::App& App) {
  App.add_flag_callback("--man-page", [&App] {
    std::fputs(pei::tool::ManPage(App).c_str(), stdout);
    throw CLI::Success();
  })->group("");
  App.add_flag_callback("--bash-completion", [&App] {
    std::fputs(pei::tool::BashCompletion(App).c_str(), stdout);
    throw CLI::Success();
  })->group("");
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
  App.set_version_flag("--version", pei::tool::VersionLine(), "Print the version and the commit it was built from");
  AddDocumentFlags(App);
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
      "Each subcommand has its own --help.\n"
      "\n"
      "Exit status:\n"
      "  0  the command completed (run: whatever the module returned)\n"
      "  1  run --fail-on-assert: the run completed and the module reported an assertion\n"
      "  2  bad input: a file, value or option, named in one line on stderr\n"
      "  3  a guard of the emulated platform stopped the run (the bound or problem, the address, the instruction)");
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
    if (E.get_exit_code() == 0) return App.exit(E);  // --help, --version
    return Fails(App, 2, "error", pei::tool::DescribeParseError(App, E));
  } catch (const pei::tool::CompletedWithStatus& E) {
    std::fprintf(stderr, "pei-emu: %s\n", pei::console::ForTerminal(E.what()).c_str());
    return E.Status;
  } catch (const pei::InputError& E) {
    return Fails(App, 2, "error", E.what());
  } catch (const pei::tool::GuardStop& E) {
    const int Status = Fails(App, 3, "guest fault", E.what());
    for (const std::string& Line : E.Backtrace) std::fprintf(stderr, "%s\n", pei::console::ForTerminal(Line).c_str());
    return Status;
  } catch (const pei::GuestFault& E) {
    return Fails(App, 3, "guest fault", E.what());
  } catch (const std::exception& E) {
    return Fails(App, 2, "error", E.what());
  }
  return 0;
}
