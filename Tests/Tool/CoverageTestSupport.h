// What the tests of `pei-emu run --trace` and `pei-emu coverage` share: the
// build's and the sources' folders, a traced run, the lines of the sources,
// an independent drcov reader and the counts of an lcov tracefile.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ToolRunner.h"

namespace pei::testing {

inline const std::string kBuild = PEI_BUILD_DIR;
inline const std::string kSource = PEI_SOURCE_DIR;

inline std::string TempPath(const std::string& Name) { return ::testing::TempDir() + Scratch(Name); }

inline std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) Out.push_back(Line);
  return Out;
}

// The instruction (or block) lines of a trace: they start with the address.
inline std::vector<std::string> CodeLines(const std::string& Trace) {
  std::vector<std::string> Code;
  for (const std::string& L : Lines(Trace))
    if (L.starts_with("0x")) Code.push_back(L);
  return Code;
}

struct Traced {
  ToolRun Run;
  std::string Trace;
};

inline Traced TraceRun(std::vector<std::string> Args) {
  const std::string File = TempPath("run.trace");
  Args.insert(Args.begin(), {"run", "--trace", File});
  Traced T{RunTool(Args), ReadText(File)};
  std::filesystem::remove(File);
  return T;
}

// The text of line Line of a source file of the repository.
inline std::string SourceLine(const std::string& File, size_t Line) {
  const auto All = Lines(ReadText(kSource + "/" + File));
  return Line >= 1 && Line <= All.size() ? All[Line - 1] : "";
}

// The drcov format as a coverage viewer reads it, written here from its
// description: text header lines, the module table, then the binary BB table.
struct DrcovFile {
  struct Module {
    uint64_t Base = 0, End = 0;
    std::string Path;
  };
  struct Block {
    uint32_t Start = 0;
    uint16_t Size = 0, Module = 0;
  };
  std::vector<std::string> Header;
  std::vector<Module> Modules;
  std::vector<Block> Blocks;
};

inline ::testing::AssertionResult ReadDrcov(const std::string& Bytes, DrcovFile& D) {
  size_t At = 0;
  auto NextLine = [&](std::string& Line) {
    const size_t End = Bytes.find('\n', At);
    if (End == std::string::npos) return false;
    Line = Bytes.substr(At, End - At);
    At = End + 1;
    return true;
  };
  std::string Line;
  for (int I = 0; I < 4 && NextLine(Line); ++I) D.Header.push_back(Line);
  if (D.Header.size() != 4 || D.Header[0] != "DRCOV VERSION: 2" || !D.Header[1].starts_with("DRCOV FLAVOR: ") ||
      D.Header[3] != "Columns: id, base, end, entry, checksum, timestamp, path")
    return ::testing::AssertionFailure() << "header";
  unsigned Count = 0;
  if (std::sscanf(D.Header[2].c_str(), "Module Table: version 2, count %u", &Count) != 1)
    return ::testing::AssertionFailure() << "module table line: " << D.Header[2];
  for (unsigned I = 0; I < Count && NextLine(Line); ++I) {
    unsigned Id = 0;
    unsigned long long Base = 0, End = 0, Entry = 0;
    unsigned Checksum = 0, Stamp = 0;
    int PathAt = 0;
    if (std::sscanf(Line.c_str(), " %u, %llx, %llx, %llx, %x, %x, %n", &Id, &Base, &End, &Entry, &Checksum, &Stamp,
                    &PathAt) != 6 ||
        Id != I)
      return ::testing::AssertionFailure() << "module line: " << Line;
    D.Modules.push_back({Base, End, Line.substr(PathAt)});
  }
  unsigned Blocks = 0;
  if (!NextLine(Line) || std::sscanf(Line.c_str(), "BB Table: %u bbs", &Blocks) != 1)
    return ::testing::AssertionFailure() << "BB table line: " << Line;
  if (Bytes.size() - At != Blocks * 8ull)
    return ::testing::AssertionFailure() << Bytes.size() - At << " bytes for " << Blocks << " blocks";
  for (unsigned I = 0; I < Blocks; ++I, At += 8) {
    const auto B = reinterpret_cast<const unsigned char*>(Bytes.data() + At);
    D.Blocks.push_back({uint32_t(B[0] | B[1] << 8 | B[2] << 16 | uint32_t(B[3]) << 24), uint16_t(B[4] | B[5] << 8),
                        uint16_t(B[6] | B[7] << 8)});
  }
  return ::testing::AssertionSuccess();
}

// The DA count of a line, or -1 when the tracefile does not list it.
inline long LineCount(const std::string& Tracefile, const std::string& File, unsigned Line) {
  bool InFile = false;
  for (const std::string& L : Lines(Tracefile)) {
    if (L.starts_with("SF:")) InFile = L == "SF:" + kSource + "/" + File;
    if (InFile && L.starts_with("DA:" + std::to_string(Line) + ","))
      return std::stol(L.substr(L.find(',') + 1));
  }
  return -1;
}

// The line of a source file that holds Text.
inline unsigned LineOf(const std::string& File, const std::string& Text) {
  const auto All = Lines(ReadText(kSource + "/" + File));
  for (size_t I = 0; I < All.size(); ++I)
    if (All[I].find(Text) != std::string::npos) return static_cast<unsigned>(I + 1);
  return 0;
}

}  // namespace pei::testing
