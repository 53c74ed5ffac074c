// The man page and the bash completion, written from the command line's own
// definition (HelpDocuments.cpp).
#pragma once
#include <CLI/CLI.hpp>

#include <string>

namespace pei::tool {

// pei-emu(1) in troff with the man macros.
std::string ManPage(const CLI::App& Top);

// A bash completion script for the subcommands and their options.
std::string BashCompletion(const CLI::App& Top);

}  // namespace pei::tool
