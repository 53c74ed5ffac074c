// The JSON documents of the tool (`run --json`, `measure --json`).
//
// Every string is taken as UTF-8. A byte that is not part of a valid UTF-8
// sequence (in a file name or path, a variable name, a guest's text) is
// written as U+FFFD, so a document is always written, whatever the bytes.
// The document is plain ASCII: control characters and every character beyond
// ASCII are \u escapes ("\u001b", "\u00f6"), safe on any terminal.
#pragma once
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace pei::tool {

using Json = nlohmann::ordered_json;

// Set once a document is on stdout: a command that fails after writing its
// own (with its error) gets no second one from main.
inline bool& JsonDocumentWritten() {
  static bool Written = false;
  return Written;
}

inline void PrintJson(const Json& Document) {
  std::printf("%s\n", Document.dump(2, ' ', true, Json::error_handler_t::replace).c_str());
  JsonDocumentWritten() = true;
}

// What the tool printed on stderr, for a document of a command that failed:
// "kind" is "input" (exit 2, bad input) or "guard" (exit 3, a guard of the
// platform fired).
inline Json ErrorJson(int ExitCode, const std::string& Message) {
  return {{"exitCode", ExitCode}, {"kind", ExitCode == 3 ? "guard" : "input"}, {"message", Message}};
}

}  // namespace pei::tool
