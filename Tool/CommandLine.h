// The command line as the tool presents it: its errors in the tool's own one
// line ("<subject>: <problem>", as every input error), and what it is made
// of, walked for the man page and the shell completion.
#pragma once
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace pei::tool {

// The line for an error CLI11 found while parsing, without the leading
// "pei-emu: error: ": an unknown or missing subcommand, an unknown option or
// argument, a missing value or required option, options that exclude or need
// one another, a value that does not convert. Those about the command line's
// shape point to the --help of the (sub)command they concern.
std::string DescribeParseError(const CLI::App& Top, const CLI::ParseError& E);

// The subcommands of App, visible in its help, in the order they were added.
std::vector<const CLI::App*> VisibleSubcommands(const CLI::App& App);

// The options of App shown in its help (its positionals not among them).
std::vector<const CLI::Option*> VisibleOptions(const CLI::App& App);

// "pei-emu run": the names from the top down to App.
std::string CommandPath(const CLI::App& App);

}  // namespace pei::tool
