#include "CommandLine.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace pei::tool {
namespace {

// The (sub)command the parse reached: the last subcommand selected, level by
// level.
const CLI::App& Reached(const CLI::App& Top) {
  const CLI::App* At = &Top;
  while (!At->get_subcommands().empty()) At = At->get_subcommands().back();
  return *At;
}

std::string SeeHelp(const CLI::App& App) { return "; see " + CommandPath(App) + " --help"; }

std::string SubcommandList(const CLI::App& App) {
  std::string List;
  for (const CLI::App* Sub : VisibleSubcommands(App)) List += (List.empty() ? "" : ", ") + Sub->get_name();
  return List;
}

// CLI11's text with its first letter made small, for a message of a kind
// not rewritten here.
std::string Lowered(std::string Text) {
  if (!Text.empty() && std::isupper(static_cast<unsigned char>(Text[0])) &&
      (Text.size() < 2 || !std::isupper(static_cast<unsigned char>(Text[1]))))
    Text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(Text[0])));
  return Text;
}

// The arguments CLI11 names after "...not expected: ".
std::string FirstExtra(const std::string& Message) {
  const size_t Colon = Message.find(": ");
  if (Colon == std::string::npos) return Message;
  const std::string List = Message.substr(Colon + 2);
  return List.substr(0, List.find(' '));
}

// A word the (sub)command does not take: an option it does not know, or an
// argument too many.
std::string NotTaken(const CLI::App& At, const std::string& Word) {
  if (Word.starts_with("-")) return Word + ": not an option of " + CommandPath(At) + SeeHelp(At);
  return Word + ": an argument " + CommandPath(At) + " does not take" + SeeHelp(At);
}

std::string Unexpected(const CLI::App& At, const std::string& Message) { return NotTaken(At, FirstExtra(Message)); }

// A subcommand is required: the word given instead, if any, is not one.
std::string MissingSubcommand(const CLI::App& At) {
  const std::string Where = At.get_parent() ? At.get_name() + ": " : "";
  const auto Left = At.remaining();
  if (!Left.empty() && Left.front().starts_with("-")) return NotTaken(At, Left.front());
  if (!Left.empty())
    return Left.front() + ": not a subcommand of " + CommandPath(At) + " (" + SubcommandList(At) + ")" + SeeHelp(At);
  return Where + "a subcommand is required (" + SubcommandList(At) + ")" + SeeHelp(At);
}

// Something required is missing. A word the command did not take comes
// first, as what was meant: "--prest 2" is a misspelt --preset, not a
// missing one.
std::string Missing(const CLI::App& At, const std::string& Message) {
  if (const auto Left = At.remaining(); !Left.empty()) return NotTaken(At, Left.front());
  static const std::regex OneOf("^Exactly 1 option from \\[(.*)\\] is required.*$");
  static const std::regex Named("^(\\S+) is required$");
  std::smatch M;
  if (std::regex_match(Message, M, OneOf)) {
    std::string Options = M[1].str();
    for (size_t Comma = Options.find(','); Comma != std::string::npos; Comma = Options.find(',', Comma + 2))
      Options.replace(Comma, 1, ", ");
    return "one of " + Options + " is required" + SeeHelp(At);
  }
  if (std::regex_match(Message, M, Named)) return M[1].str() + ": is required" + SeeHelp(At);
  return Lowered(Message) + SeeHelp(At);
}

// "Could not convert: --gdb = 99999": the value, and what the option takes.
std::string NotConverted(const CLI::App& At, const std::string& Message) {
  static const std::regex Form("^Could not convert: (.+) = (.*)$");
  std::smatch M;
  if (!std::regex_match(Message, M, Form)) return Lowered(Message);
  const CLI::Option* Option = At.get_option_no_throw(M[1].str());
  const std::string Type = Option ? Option->get_type_name() : std::string();
  return M[1].str() + ": '" + M[2].str() + "' is not " + (Type.empty() ? std::string("a value it takes") : "a " + Type);
}

// "--fail: 1 required SERVICE=STATUS missing".
std::string ValueMissing(const CLI::App& At, const std::string& Message) {
  static const std::regex Form("^(.+): ([0-9]+) required (.+) missing$");
  std::smatch M;
  if (!std::regex_match(Message, M, Form)) return Lowered(Message);
  const std::string What = M[2].str() == "1" ? "a value" : M[2].str() + " values";
  return M[1].str() + ": needs " + What + " (" + M[3].str() + ")" + SeeHelp(At);
}

// "--preset: Value x not in range 0 to 255", CLI11's own range check.
std::string NotValid(const std::string& Message) {
  static const std::regex Range("^(.+): Value (.*) not in range (.*) to (.*)$");
  std::smatch M;
  if (!std::regex_match(Message, M, Range)) return Lowered(Message);
  return M[1].str() + ": '" + M[2].str() + "' is not a number from " + M[3].str() + " to " + M[4].str();
}

template <typename Kind>
bool Is(const CLI::ParseError& E) {
  return dynamic_cast<const Kind*>(&E) != nullptr;
}

// "--preset excludes --levels", "--trace-blocks requires --trace".
std::string Between(const std::string& Message, const std::string& Verb) {
  const size_t At = Message.find(" " + Verb + " ");
  if (At == std::string::npos) return Lowered(Message);
  return Message.substr(0, At) + ": " + Message.substr(At + 1);
}

}  // namespace

std::string CommandPath(const CLI::App& App) {
  if (!App.get_parent()) return "pei-emu";
  return CommandPath(*App.get_parent()) + " " + App.get_name();
}

std::vector<const CLI::App*> VisibleSubcommands(const CLI::App& App) {
  return App.get_subcommands([](const CLI::App* Sub) { return !Sub->get_group().empty() && !Sub->get_name().empty(); });
}

std::vector<const CLI::Option*> VisibleOptions(const CLI::App& App) {
  auto Shown = [](const CLI::Option* O) { return !O->get_group().empty() && O->nonpositional(); };
  std::vector<const CLI::Option*> Options = App.get_options(Shown);
  // An option group is a subcommand without a name; its options are the
  // command's.
  for (const CLI::App* Group : App.get_subcommands([](const CLI::App* Sub) { return Sub->get_name().empty(); }))
    for (const CLI::Option* O : Group->get_options(Shown))
      if (O != Group->get_help_ptr() && std::find(Options.begin(), Options.end(), O) == Options.end()) Options.push_back(O);
  return Options;
}

// CLI11 names some errors after the (sub)command that raised them, so they
// are told apart by their class.
std::string DescribeParseError(const CLI::App& Top, const CLI::ParseError& E) {
  const CLI::App& At = Reached(Top);
  const std::string Message = E.what();
  if (Is<CLI::RequiredError>(E) && Message == "A subcommand is required") return MissingSubcommand(At);
  if (Is<CLI::RequiredError>(E)) return Missing(At, Message);
  if (Is<CLI::ExtrasError>(E)) return Unexpected(At, Message);
  if (Is<CLI::ConversionError>(E)) return NotConverted(At, Message);
  if (Is<CLI::ArgumentMismatch>(E)) return ValueMissing(At, Message);
  if (Is<CLI::ExcludesError>(E)) return Between(Message, "excludes");
  if (Is<CLI::RequiresError>(E)) return Between(Message, "requires");
  if (Is<CLI::ValidationError>(E)) return NotValid(Message);
  return Lowered(Message);
}

}  // namespace pei::tool
