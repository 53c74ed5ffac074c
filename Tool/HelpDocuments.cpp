// The man page and the bash completion of pei-emu, written from its command
// line definition: the same descriptions, options and examples as --help, so
// the three cannot disagree. The build runs `pei-emu --man-page` and
// `pei-emu --bash-completion` and installs what they print.
#include "HelpDocuments.h"

#include <cstdio>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Version.h"

namespace pei::tool {
namespace {

// --- The man page (troff, man macros) ---------------------------------------------

// Text for troff: backslashes and hyphens spelled out, and no line starting
// with a control character.
std::string Roff(const std::string& Text) {
  std::string Out;
  bool LineStart = true;
  for (char C : Text) {
    if (LineStart && (C == '.' || C == '\'')) Out += "\\&";
    if (C == '\\') Out += "\\e";
    else if (C == '-') Out += "\\-";
    else Out += C;
    LineStart = C == '\n';
  }
  return Out;
}

// An option with a value (a flag has none).
bool TakesValue(const CLI::Option& O) { return O.get_items_expected_max() > 0; }

// "--out FILE" (or the flag alone), in bold with the value's name in italics.
std::string OptionTag(const CLI::Option& O) {
  std::string Tag = "\\fB" + Roff(O.get_name(false, true)) + "\\fR";
  if (TakesValue(O) && !O.get_type_name().empty()) Tag += " \\fI" + Roff(O.get_type_name()) + "\\fR";
  return Tag;
}

// "pei-emu run [OPTIONS] [IMAGE]"
std::string Synopsis(const CLI::App& App) {
  std::string Line = "\\fB" + CommandPath(App) + "\\fR";
  if (!VisibleOptions(App).empty()) Line += " [\\fIOPTIONS\\fR]";
  for (const CLI::Option* P : App.get_options([](const CLI::Option* O) { return O->get_positional(); })) {
    const std::string Name = "\\fI" + Roff(P->get_name(true)) + "\\fR" + (P->get_expected_max() > 1 ? "..." : "");
    Line += P->get_required() ? " " + Name : " [" + Name + "]";
  }
  if (!VisibleSubcommands(App).empty()) Line += " \\fISUBCOMMAND\\fR";
  return Line;
}

// The footer (examples, notes) as written, line for line.
void PrintFooter(std::string& Page, const CLI::App& App) {
  const std::string Footer = App.get_footer();
  if (Footer.empty()) return;
  Page += ".PP\n.nf\n" + Roff(Footer) + "\n.fi\n";
}

void PrintCommand(std::string& Page, const CLI::App& App) {
  if (VisibleSubcommands(App).empty() || !VisibleOptions(App).empty() || App.get_footer().size()) {
    Page += ".SS \"" + Synopsis(App) + "\"\n" + Roff(App.get_description()) + "\n";
    for (const CLI::Option* P : App.get_options([](const CLI::Option* O) { return O->get_positional(); }))
      Page += ".TP\n\\fI" + Roff(P->get_name(true)) + "\\fR\n" + Roff(P->get_description()) + "\n";
    for (const CLI::Option* O : VisibleOptions(App))
      if (O != App.get_help_ptr()) Page += ".TP\n" + OptionTag(*O) + "\n" + Roff(O->get_description()) + "\n";
    PrintFooter(Page, App);
  }
  for (const CLI::App* Sub : VisibleSubcommands(App)) PrintCommand(Page, *Sub);
}

// --- Bash completion ------------------------------------------------------------

// Value names completed with file names; any other value is left to the user.
bool TakesPath(const CLI::Option& O) {
  const std::string Type = O.get_type_name();
  return Type == "FILE" || Type == "DIR" || Type == "TEXT" || Type == "IMAGE";
}

void Collect(const CLI::App& App, std::vector<const CLI::App*>& All) {
  All.push_back(&App);
  for (const CLI::App* Sub : VisibleSubcommands(App)) Collect(*Sub, All);
}

std::string Joined(const std::vector<std::string>& Items, const char* Separator) {
  std::string Text;
  for (const std::string& Item : Items) Text += (Text.empty() ? "" : Separator) + Item;
  return Text;
}

// " run", " config encode": the words after "pei-emu" that select App.
std::string Path(const CLI::App& App) { return CommandPath(App).substr(std::string("pei-emu").size()); }

}  // namespace

std::string ManPage(const CLI::App& Top) {
  std::string Page = ".\\\" Written by `pei-emu --man-page` from its command line; do not edit.\n";
  Page += ".TH PEI\\-EMU 1 \"\" \"" + Roff(VersionLine()) + "\" \"User Commands\"\n";
  Page += ".SH NAME\npei\\-emu \\- " + Roff(Top.get_description().substr(Top.get_description().find(": ") + 2)) + "\n";
  Page += ".SH SYNOPSIS\n\\fBpei\\-emu\\fR [\\fB\\-\\-help\\fR] [\\fB\\-\\-version\\fR] \\fISUBCOMMAND\\fR "
          "[\\fIOPTIONS\\fR]\n";
  Page += ".SH DESCRIPTION\n" + Roff(Top.get_description()) + ". Each subcommand has its own \\fB\\-\\-help\\fR.\n";
  Page += ".SH OPTIONS\n";
  for (const CLI::Option* O : VisibleOptions(Top)) Page += ".TP\n" + OptionTag(*O) + "\n" + Roff(O->get_description()) + "\n";
  PrintFooter(Page, Top);
  Page += ".SH SUBCOMMANDS\n";
  for (const CLI::App* Sub : VisibleSubcommands(Top)) PrintCommand(Page, *Sub);
  return Page;
}

std::string BashCompletion(const CLI::App& Top) {
  std::vector<const CLI::App*> All;
  Collect(Top, All);
  std::string Script = "# bash completion for pei-emu, written by `pei-emu --bash-completion` from its command line.\n";
  Script += "_pei_emu() {\n  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} path= i\n";
  // The subcommands given so far, as far as they name one.
  Script += "  for ((i = 1; i < COMP_CWORD; i++)); do\n    case \"$path ${COMP_WORDS[i]}\" in\n";
  std::vector<std::string> Known;
  for (const CLI::App* A : All)
    if (A != &Top) Known.push_back("\"" + Path(*A) + "\"");
  Script += "      " + Joined(Known, "|") + ") path=\"$path ${COMP_WORDS[i]}\" ;;\n    esac\n  done\n";
  // The value of an option: a path, or nothing to offer.
  std::vector<std::string> PathValues, OtherValues;
  for (const CLI::App* A : All)
    for (const CLI::Option* O : VisibleOptions(*A))
      if (TakesValue(*O))
        for (const std::string& Name : O->get_lnames())
          (TakesPath(*O) ? PathValues : OtherValues).push_back("\"" + Path(*A) + " --" + Name + "\"");
  Script += "  case \"$path $prev\" in\n";
  if (!PathValues.empty())
    Script += "    " + Joined(PathValues, "|") + ") compopt -o filenames; COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
  if (!OtherValues.empty()) Script += "    " + Joined(OtherValues, "|") + ") COMPREPLY=(); return ;;\n";
  Script += "  esac\n  local words= files=\n  case \"$path\" in\n";
  for (const CLI::App* A : All) {
    std::vector<std::string> Words;
    for (const CLI::App* Sub : VisibleSubcommands(*A)) Words.push_back(Sub->get_name());
    for (const CLI::Option* O : VisibleOptions(*A))
      for (const std::string& Name : O->get_lnames()) Words.push_back("--" + Name);
    const bool Files = !A->get_options([](const CLI::Option* O) { return O->get_positional(); }).empty();
    Script += "    \"" + Path(*A) + "\") words=\"" + Joined(Words, " ") + "\"" + (Files ? "; files=1" : "") + " ;;\n";
  }
  Script += "  esac\n  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  Script += "  if [ -n \"$files\" ] && [[ $cur != -* ]]; then\n"
            "    compopt -o filenames\n    COMPREPLY+=($(compgen -f -- \"$cur\"))\n  fi\n}\n";
  Script += "complete -F _pei_emu pei-emu\n";
  return Script;
}

}  // namespace pei::tool
