// `run --gdb`: how to attach gdb with every PEIM's symbols, and the monitor
// commands that show the run.
#include "RunDebugger.h"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "ByteOrder.h"
#include "Emulator/MemoryMap.h"
#include "OutputFile.h"
#include "Symbolizer.h"

namespace pei::tool {
namespace {

// A word of a gdb command as gdb's argument splitter reads it: quoted when
// it holds a blank, a quote or a backslash.
std::string GdbWord(const std::string& Word) {
  if (Word.find_first_of(" \t\"'\\") == std::string::npos) return Word;
  std::string Quoted = "\"";
  for (char C : Word) Quoted += (C == '"' || C == '\\' ? "\\" : "") + std::string(1, C);
  return Quoted + "\"";
}

// A word for the shell: in single quotes.
std::string ShellWord(const std::string& Word) {
  std::string Quoted = "'";
  for (char C : Word) Quoted += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Quoted + "'";
}

// The symbol file of the platform's return point (written by the build
// beside the module's images): the function the emulated PEI Foundation
// calls from, whose frame ends gdb's backtrace. Beside the input, else
// beside the default module image.
constexpr char kPlatformSymbolFile[] = "pei-emu-platform.debug.elf";

std::optional<std::string> PlatformSymbolFile(const std::string& Input, const std::string& DefaultImage) {
  for (const auto& Folder : {std::filesystem::path(Input).parent_path(), std::filesystem::path(DefaultImage).parent_path()}) {
    const auto File = Folder / kPlatformSymbolFile;
    std::error_code Ec;
    if (std::filesystem::is_regular_file(File, Ec)) return File.string();
  }
  return std::nullopt;
}

// Where gdb wants each image's symbols: its debug companion (beside the
// input, else beside the default module image) at an offset of the address
// of its RVA 0 less the companion's image base, as add-symbol-file commands,
// then the platform's symbol file (its addresses are its own). A companion
// whose headers are not a PE32 image's is passed over. Each PEIM's line, and
// the platform's, goes to stderr.
std::vector<std::string> SymbolCommands(const Platform& P, const std::string& Input, const std::string& DefaultImage) {
  std::vector<std::string> Commands;
  for (const LoadedImageInfo& I : P.LoadedImages()) {
    std::string Line = "gdb: " + I.Name + ": RVA 0 at " + Hex32(I.Base) + "; no debug image " + I.Name + ".debug.efi found";
    for (const auto& Folder : {std::filesystem::path(Input).parent_path(), std::filesystem::path(DefaultImage).parent_path()}) {
      if (!coverage::IsPlainFileName(I.Name)) break;
      const auto Companion = Folder / (I.Name + ".debug.efi");
      std::error_code Ec;
      if (!std::filesystem::is_regular_file(Companion, Ec)) continue;
      uint32_t LinkedBase = 0;
      try {
        LinkedBase = coverage::ReadCompanion(Companion.string()).ImageBase;
      } catch (const InputError&) {
        continue;
      }
      const uint32_t Offset = I.Base - LinkedBase;
      Commands.push_back("add-symbol-file " + GdbWord(Companion.string()) + " -o " + Hex32(Offset));
      Line = "gdb: " + I.Name + ": symbols: " + Commands.back();
      break;
    }
    std::fprintf(stderr, "%s\n", Line.c_str());
  }
  if (const auto Platform = PlatformSymbolFile(Input, DefaultImage)) {
    Commands.push_back("add-symbol-file " + GdbWord(*Platform));
    std::fprintf(stderr, "gdb: platform return point %s: symbols: %s\n", Hex32(memmap::kThunkPage).c_str(),
                 Commands.back().c_str());
  } else {
    std::fprintf(stderr, "gdb: platform return point %s: no symbol file %s found\n", Hex32(memmap::kThunkPage).c_str(),
                 kPlatformSymbolFile);
  }
  return Commands;
}

// gdb keeps the registers it read across a monitor command; after `monitor
// reset` they are no longer the guest's, so a hook flushes them after each.
// A command line takes one line per command: there the hook is defined
// through gdb's Python.
constexpr char kMonitorHook[] = "define hookpost-monitor\nmaintenance flush register-cache\nend";
constexpr char kMonitorHookLine[] =
    "python gdb.execute(\"define hookpost-monitor\\nmaintenance flush register-cache\\nend\")";

// The commands that attach gdb with every PEIM's symbols and no question
// asked: add-symbol-file asks unless confirmations are off, so they are off
// only around it. Hook: the monitor hook as the first command.
std::vector<std::string> AttachCommands(const std::vector<std::string>& Symbols, uint16_t Port, const char* Hook) {
  std::vector<std::string> Commands = {Hook, "set architecture i386"};
  if (!Symbols.empty()) {
    Commands.push_back("set confirm off");
    Commands.insert(Commands.end(), Symbols.begin(), Symbols.end());
    Commands.push_back("set confirm on");
  }
  Commands.push_back("target remote 127.0.0.1:" + std::to_string(Port));
  return Commands;
}

// Says on stderr how to attach: each PEIM's symbols, then one command line
// that starts gdb attached; with --gdb-script, the same commands in a file
// for `gdb -x`, written before the run waits.
}  // namespace

void AnnounceDebugger(const Platform& P, const std::string& Input, const std::string& DefaultImage, uint16_t Port,
                      const std::string& Script) {
  const auto Symbols = SymbolCommands(P, Input, DefaultImage);
  std::string Line = "gdb -q";
  for (const std::string& C : AttachCommands(Symbols, Port, kMonitorHookLine)) Line += " -ex " + ShellWord(C);
  std::fprintf(stderr, "gdb: attach: %s\n", Line.c_str());
  if (!Script.empty()) {
    std::string Text;
    for (const std::string& C : AttachCommands(Symbols, Port, kMonitorHook)) Text += C + "\n";
    OutputFile Out("--gdb-script " + Script, Script);
    Out.Write(Text);
    Out.Commit();
    std::fprintf(stderr, "gdb: commands written to %s: gdb -q -x %s\n", Script.c_str(), ShellWord(Script).c_str());
  }
  std::fflush(stderr);
}

void AddMonitorCommands(debug::GdbServer& Gdb, const Platform& P, const std::vector<ReportedCode>& Codes,
                        const uint64_t& NotFormatted) {
  Gdb.AddMonitorCommand("hobs", "the HOB list as it stands, decoded", [&P] { return HobsText(P); });
  Gdb.AddMonitorCommand("status-codes", "the status codes reported so far, as the console shows them",
                        [&P, &Codes, &NotFormatted] { return StatusCodesText(P, Codes, NotFormatted); });
  Gdb.AddMonitorCommand("ppis", "the PPIs installed and the notifications registered", [&P] { return PpisText(P); });
}

}  // namespace pei::tool
