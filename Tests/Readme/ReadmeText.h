// README.md as the tests read it: its indented blocks (transcripts, command
// lists), its tables, and a line match that lets "…" stand for what a
// transcript leaves out.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace pei::readme {

inline constexpr std::string_view kEllipsis = "…";

inline std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) Out.push_back(Line);
  return Out;
}

inline std::vector<std::string> ReadmeLines() {
  std::ifstream In(PEI_SOURCE_DIR "/README.md");
  std::stringstream S;
  S << In.rdbuf();
  return Lines(S.str());
}

// An indented block: its lines without the four spaces, and the paragraph
// line before it (what introduces it).
struct Block {
  std::vector<std::string> Lines;
  std::string Before;
};

inline std::vector<Block> Blocks(const std::vector<std::string>& Readme) {
  std::vector<Block> Out;
  std::string Paragraph;
  for (size_t I = 0; I < Readme.size(); ++I) {
    const std::string& Line = Readme[I];
    const bool Indented = Line.starts_with("    ");
    const bool Starts = Indented && (I == 0 || Readme[I - 1].empty());
    if (!Starts) {
      if (!Line.empty() && !Indented) Paragraph = Line;
      continue;
    }
    Block B{{}, Paragraph};
    for (; I < Readme.size() && (Readme[I].starts_with("    ") || Readme[I].empty()); ++I)
      B.Lines.push_back(Readme[I].empty() ? "" : Readme[I].substr(4));
    while (!B.Lines.empty() && B.Lines.back().empty()) B.Lines.pop_back();
    Out.push_back(B);
    if (I < Readme.size()) Paragraph = Readme[I];
  }
  return Out;
}

// The block whose first line is First.
inline std::optional<Block> BlockStartingWith(const std::string& First) {
  for (const Block& B : Blocks(ReadmeLines()))
    if (!B.Lines.empty() && B.Lines.front() == First) return B;
  return std::nullopt;
}

// One README line against one line of output: "…" stands for any text.
inline bool LineMatches(std::string_view Expected, std::string_view Actual) {
  const size_t Gap = Expected.find(kEllipsis);
  if (Gap == std::string_view::npos) return Expected == Actual;
  const std::string_view Head = Expected.substr(0, Gap);
  const std::string_view Rest = Expected.substr(Gap + kEllipsis.size());
  if (!Actual.starts_with(Head)) return false;
  for (size_t From = Head.size(); From <= Actual.size(); ++From)
    if (LineMatches(Rest, Actual.substr(From))) return true;
  return false;
}

// A transcript against the output: line for line, where a README line that
// is "…" alone stands for any number of lines.
inline ::testing::AssertionResult Transcribes(const std::vector<std::string>& Expected,
                                              const std::vector<std::string>& Actual, size_t E = 0, size_t A = 0) {
  for (; E < Expected.size(); ++E, ++A) {
    if (Expected[E] == kEllipsis) {
      for (size_t Skip = A; Skip <= Actual.size(); ++Skip)
        if (Transcribes(Expected, Actual, E + 1, Skip)) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "nothing after the lines \"…\" stands for matches README line "
                                           << (E + 2 <= Expected.size() ? Expected[E + 1] : "(end)");
    }
    if (A >= Actual.size())
      return ::testing::AssertionFailure() << "the output ends where the README has: " << Expected[E];
    if (!LineMatches(Expected[E], Actual[A]))
      return ::testing::AssertionFailure() << "README: " << Expected[E] << "\n  tool: " << Actual[A];
  }
  if (A != Actual.size()) return ::testing::AssertionFailure() << "the output goes on where the README ends: " << Actual[A];
  return ::testing::AssertionSuccess();
}

// The cells of the table row whose first cell is First ("| a | b |").
inline std::optional<std::vector<std::string>> TableRow(const std::string& First) {
  for (const std::string& Line : ReadmeLines()) {
    if (!Line.starts_with("|")) continue;
    std::vector<std::string> Cells;
    std::string Cell;
    for (size_t I = 1; I < Line.size(); ++I) {
      if (Line[I] == '|' && Line[I - 1] != '\\') {
        const size_t B = Cell.find_first_not_of(' '), E = Cell.find_last_not_of(' ');
        Cells.push_back(B == std::string::npos ? "" : Cell.substr(B, E - B + 1));
        Cell.clear();
      } else {
        Cell += Line[I];
      }
    }
    if (!Cells.empty() && Cells.front() == First) return Cells;
  }
  return std::nullopt;
}

// README.md as one line, so that a sentence broken over lines reads whole.
inline std::string Prose() {
  std::string Text;
  for (const std::string& Line : ReadmeLines()) Text += Line + " ";
  return Text;
}

// The README line that holds Text, empty when none does.
inline std::string LineWith(const std::string& Text) {
  for (const std::string& Line : ReadmeLines())
    if (Line.find(Text) != std::string::npos) return Line;
  return {};
}

}  // namespace pei::readme
