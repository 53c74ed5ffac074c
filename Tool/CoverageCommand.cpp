// `pei-emu coverage`: which code of the images ran. It runs the module as
// `run` does (the same options), or every `measure` scenario when given none,
// or reads the blocks the test suite collected (--from), and writes a drcov
// file for disassembler coverage viewers, an lcov tracefile of source lines
// and branches, and genhtml's HTML report.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <tuple>

#include "Commands.h"
#include "ConsoleFormatter.h"
#include "Coverage.h"
#include "Emulator/Platform.h"
#include "HostFiles.h"
#include "HtmlReport.h"
#include "Lcov.h"
#include "MeasureScenarios.h"
#include "RunSetup.h"
#include "Symbolizer.h"

namespace pei::tool {
namespace {

// Registers the coverage subcommand and carries it out. The parsed options land in shared objects
// that the callback hands to RunCoverage, which fills one CoverageSet from collected files, from a
// single run or from the measure scenarios. The set is then cut down to the PEIMs asked for and
// written out, with source lines looked up just for lcov and HTML output. A guest fault does not
// stop this: the first one is kept and thrown again after the files are written.
struct CoverageOptions {
  std::string Drcov, Lcov, Html;
  std::vector<std::string> From;
  std::vector<std::string> Peims;  // empty: every image
  std::string SourceRoot = coverage::DefaultSourceRoot();
};

// Runs one platform with a block counter attached. A guard that fires ends
// the run; what ran up to it still counts, and the fault is rethrown once the
// files are written.
void CountRun(coverage::CoverageSet& Into, Platform& P, const std::map<std::string, std::string>& Folders,
              std::optional<std::string>& Fault) {
  BlockCounter Counter;
  coverage::EdgeCounter Edges;
  P.AddObserver(Counter);
  P.AddObserver(Edges);
  try {
    P.Dispatch();
  } catch (const GuestFault& F) {
    if (!Fault) Fault = F.what();
  }
  P.RemoveObserver(Edges);
  P.RemoveObserver(Counter);
  coverage::AddRun(Into, P, Counter, Edges, Folders);
}

// Keeps only the PEIMs asked for; each must have run.
void KeepPeims(coverage::CoverageSet& Set, const std::vector<std::string>& Peims) {
  // No names given means that every image is kept.
  if (Peims.empty()) return;
  // The names are checked before anything is removed, so a misspelt one gives an error instead of
  // quietly missing output.
  for (const std::string& Name : Peims)
    if (!Set.count(Name)) throw InputError("--peim " + Name + ": no image of that name ran");
  std::erase_if(Set, [&](const auto& Entry) {
    return std::find(Peims.begin(), Peims.end(), Entry.first) == Peims.end();
  });
}

std::string Counted(size_t Hit, size_t Found, const char* What) {
  return std::to_string(Hit) + " of " + std::to_string(Found) + " " + What;
}

// The tracefile's lines, functions and branches, hit and found.
std::string Summary(const coverage::SourceCoverage& Source) {
  size_t Lines = 0, LinesHit = 0, Functions = 0, FunctionsHit = 0;
  for (const auto& [File, Counts] : Source.Lines)
    for (const auto& [Line, Count] : Counts) ++Lines, LinesHit += Count > 0;
  for (const auto& [File, Counts] : Source.Functions)
    for (const auto& [Function, Count] : Counts) ++Functions, FunctionsHit += Count > 0;
  size_t Branches = 0, BranchesHit = 0;
  for (const auto& [File, ByLine] : Source.Branches)
    for (const auto& [Line, Jumps] : ByLine)
      for (const auto& J : Jumps) Branches += 2, BranchesHit += (J && J->Taken > 0) + (J && J->NotTaken > 0);
  const std::string Ran = Counted(LinesHit, Lines, "lines") + ", " + Counted(FunctionsHit, Functions, "functions") + " ran";
  // Collected blocks tell no way a jump went: no branch figures then.
  if (Source.Branches.empty()) return Ran + " (no branch figures without a run)";
  return Ran + ", " + Counted(BranchesHit, Branches, "branches") + " taken";
}

// Merges the source lines of all images in the set. An image whose companion is missing or
// unusable costs a warning; the command fails when the symbolizer is missing or no image yields
// any lines.
coverage::SourceCoverage SourceLines(const coverage::CoverageSet& Set, const CoverageOptions& O) {
  const auto Symbolizer = coverage::FindSymbolizer();
  if (!Symbolizer) throw InputError("--lcov/--html: llvm-symbolizer is not on PATH (it comes with llvm)");
  coverage::SourceCoverage Source;
  std::string Without;  // PEIMs with no companion at all
  for (const auto& [Name, Image] : Set) {
    if (!Image.DebugImage.empty())
      coverage::AddSourceCoverage(Source, Image, Image.DebugImage, *Symbolizer, O.SourceRoot);
    else if (!Image.DebugProblem.empty())
      Warn(Name + ": " + Image.DebugProblem + ": no source lines");
    else
      Without += (Without.empty() ? "" : ", ") + Name;
  }
  if (!Without.empty()) Warn("no <PEIM>.debug.efi beside the image of " + Without + ": no source lines for them");
  // Without this, the result would be an empty tracefile and a report about nothing.
  if (Source.Lines.empty()) throw InputError("--lcov/--html: no image has a debug companion to take source lines from");
  return Source;
}

// The command's outputs, each checked and begun before anything runs (a path
// that is refused costs no run) and put in place once every one is whole.
struct CoverageOutputs {
  explicit CoverageOutputs(const CoverageOptions& O) {
    RefuseOverlaps(O);
    if (!O.Drcov.empty()) Drcov.emplace("--drcov " + O.Drcov, O.Drcov);
    if (!O.Lcov.empty()) Lcov.emplace("--lcov " + O.Lcov, O.Lcov);
    if (!O.Html.empty()) Html.emplace(O.Html);
  }
  // One output must not take the place of another.
  static void RefuseOverlaps(const CoverageOptions& O) {
    const auto Resolved = [](const std::string& Option, const std::string& Path) {
      return Path.empty() ? std::filesystem::path() : ResolveFully(Path, Option + Path);
    };
    const auto Drcov = Resolved("--drcov ", O.Drcov), Lcov = Resolved("--lcov ", O.Lcov), Html = Resolved("--html ", O.Html);
    if (!Drcov.empty() && Drcov == Lcov) RefuseOutput("--lcov " + O.Lcov, "is the --drcov output too; give each its own file");
    const auto Inside = [&Html](const std::filesystem::path& File) {
      return !Html.empty() && !File.empty() &&
             std::mismatch(Html.begin(), Html.end(), File.begin(), File.end()).first == Html.end();
    };
    for (const auto& [Option, Path, File] : {std::tuple("--drcov ", O.Drcov, Drcov), std::tuple("--lcov ", O.Lcov, Lcov)})
      if (Inside(File))
        RefuseOutput(Option + Path, "lies in the --html folder, which is replaced whole; write it elsewhere");
  }
  std::optional<OutputFile> Drcov, Lcov;
  std::optional<coverage::HtmlReportFolder> Html;
};

// The tracefile and the report made of it (not yet in place).
std::string MakeSourceOutputs(const coverage::CoverageSet& Set, const CoverageOptions& O, CoverageOutputs& Outs) {
  const coverage::SourceCoverage Source = SourceLines(Set, O);
  // genhtml reads the sources: no output of this run may be one of them.
  for (const auto& [File, Lines] : Source.Lines) NoteInputPath(File);
  const std::string Text = coverage::LcovTracefile(Source, "pei_emu");
  if (Outs.Lcov) Outs.Lcov->Write(Text);
  if (Outs.Html) {
    const std::string Tracefile = (std::filesystem::path(Outs.Html->Staging()) / "coverage.info").string();
    OutputFile Info(Outs.Html->Name(), Tracefile);
    Info.Write(Text);
    Info.Commit();
    coverage::WriteHtmlReport(Tracefile, Outs.Html->Staging(), "pei-emu coverage", coverage::CommonSourceFolder(Source),
                              Outs.Html->Name());
  }
  return Summary(Source);
}

void WriteOutputs(const coverage::CoverageSet& Set, const CoverageOptions& O, CoverageOutputs& Outs) {
  size_t Blocks = 0;
  for (const auto& [Name, Image] : Set) Blocks += Image.Blocks.size();
  if (Outs.Drcov) Outs.Drcov->Write(coverage::DrcovFile(Set));
  const std::string Lines = Outs.Lcov || Outs.Html ? MakeSourceOutputs(Set, O, Outs) : std::string();
  if (Outs.Drcov) {
    Outs.Drcov->Commit();
    std::printf("drcov: %s: %zu module%s, %zu blocks\n", O.Drcov.c_str(), Set.size(), Set.size() == 1 ? "" : "s",
                Blocks);
  }
  if (Outs.Lcov) {
    Outs.Lcov->Commit();
    std::printf("lcov: %s: %s\n", O.Lcov.c_str(), Lines.c_str());
  }
  if (Outs.Html) {
    Outs.Html->Commit();
    const std::filesystem::path Html(O.Html);
    if (!Outs.Lcov) std::printf("lcov: %s: %s\n", (Html / "coverage.info").c_str(), Lines.c_str());
    std::printf("html: %s\n", (Html / "index.html").c_str());
  }
}

void AddCollectedFiles(coverage::CoverageSet& Set, const std::vector<std::string>& Files, const std::string& Folder) {
  for (const std::string& File : Files)
    if (coverage::AddCollected(Set, File, Folder) != 0)
      Warn(File + ": its last line has no newline (an append cut short): skipped");
}

// True when any option of run's was given, i.e. any option but the
// command's own outputs (and --help).
bool RunOptionsGiven(const CLI::App& Command, const std::set<const CLI::Option*>& Own) {
  // Goes by what is not in Own, so an option added to the run inputs later counts without a change
  // here. With --lcov a.info alone the answer is false and the scenarios run; adding --preset 2
  // makes it true and leads to a single run.
  for (const CLI::Option* Option : Command.get_options())
    if (!Own.count(Option) && Option != Command.get_help_ptr() && Option->count() > 0) return true;
  return false;
}

void RunCoverage(const CLI::App& Command, const std::set<const CLI::Option*>& Own, const RunInputs& Inputs,
                 const CoverageOptions& O, const CommandContext& Context) {
  if (O.Drcov.empty() && O.Lcov.empty() && O.Html.empty())
    throw InputError("coverage: nothing to write: give --drcov FILE, --lcov FILE or --html DIR");
  const bool RunGiven = RunOptionsGiven(Command, Own);
  if (!O.From.empty() && RunGiven) throw InputError("coverage: --from reads collected blocks and takes no run options");
  const std::string BuildFolder = std::filesystem::path(Context.DefaultImage).parent_path().string();
  CoverageOutputs Outs(O);
  coverage::CoverageSet Set;
  std::optional<std::string> Fault;
  if (!O.From.empty()) {
    AddCollectedFiles(Set, O.From, BuildFolder);
  } else if (RunGiven) {
    PreparedRun Run = PrepareRun(Inputs, Context);
    Platform P(std::move(Run.Flash), Run.Used);
    CountRun(Set, P, Run.Folders, Fault);
  } else {
    const std::string Name = std::filesystem::path(Context.DefaultImage).stem().string();
    for (const NamedScenario& Named : MeasureScenarios()) {
      Scenario S;
      Named.Setup(S);
      Platform P(Context.DefaultImage, S);
      CountRun(Set, P, {{Name, BuildFolder}}, Fault);
    }
  }
  KeepPeims(Set, O.Peims);
  if (!Fault) return WriteOutputs(Set, O, Outs);
  // After a guard an output that fails is one line, and the guard's exit stands.
  try {
    WriteOutputs(Set, O, Outs);
  } catch (const InputError& E) {
    std::fprintf(stderr, "pei-emu: error: %s\n", console::ForTerminal(E.what()).c_str());
  }
  throw GuestFault(*Fault);
}

}  // namespace

void AddCoverageCommand(CLI::App& App, const CommandContext& Context) {
  auto Options = std::make_shared<CoverageOptions>();
  CLI::App* Cmd = App.add_subcommand(
      "coverage",
      "Show which code of the images ran: a drcov file for disassembler coverage viewers, an lcov tracefile of "
      "source lines, an HTML report; from a run with run's options, every measure scenario (no options), or the "
      "blocks the test suite collected");
  const auto Inputs = AddRunInputOptions(*Cmd);
  const std::set<const CLI::Option*> Own = {
      Cmd->add_option("--drcov", Options->Drcov, "write the blocks that ran as a drcov file (version 2), e.g. --drcov run.drcov")
          ->type_name("FILE"),
      Cmd->add_option("--lcov", Options->Lcov,
                      "write an lcov tracefile of the source lines, every line of the debug companion's line table "
                      "with the times it ran (0: never), and of the branches, each conditional jump taken and not "
                      "taken (from a run, not --from), e.g. --lcov run.info")
          ->type_name("FILE"),
      Cmd->add_option("--html", Options->Html,
                      "write genhtml's report of the source lines and branches to DIR: a new or empty folder, or one holding a "
                      "report of this tool's, which is replaced whole; e.g. --html cov")
          ->type_name("DIR"),
      Cmd->add_option("--from", Options->From,
                      "read the blocks that PEI_EMU_COVERAGE collected (repeatable) instead of running, e.g. "
                      "--from build/coverage/blocks.txt")
          ->type_name("FILE"),
      Cmd->add_option("--peim", Options->Peims,
                      "write only this PEIM's coverage (repeatable; default: every image that ran), e.g. --peim "
                      "ErrorLevelPei")
          ->type_name("NAME"),
      Cmd->add_option("--source-root", Options->SourceRoot,
                      "where the relative source file names of the debug information lie (default: the source tree "
                      "the tool was built from)")
          ->type_name("DIR")};
  Cmd->footer(
      "Examples:\n"
      "  pei-emu coverage --lcov all.info --html cov          every measure scenario\n"
      "  pei-emu coverage --preset 2 --drcov preset2.drcov\n"
      "  pei-emu coverage --fail CreateHob=EFI_OUT_OF_RESOURCES --lcov fail.info\n"
      "  pei-emu coverage --from build/coverage/blocks.txt --peim ErrorLevelPei --html build/coverage/html\n"
      "Source lines come from <PEIM>.debug.efi beside the image, through llvm-symbolizer.");
  Cmd->callback([Cmd, Own, Inputs, Options, &Context] { RunCoverage(*Cmd, Own, *Inputs, *Options, Context); });
}

}  // namespace pei::tool
